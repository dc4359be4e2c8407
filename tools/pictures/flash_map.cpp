/*
 * Turns a NAND dump into a block map and draws it as SVG. MapFlash classifies blocks in passes
 * where a later pass overrides an earlier one: factory marks, erased or stale content, grown-bad
 * blocks, block 0, the session chain, the InfoBlock, and finally blocks with a failed page. Body
 * lays the cells out in a grid of FlashMapLayout::kColumns columns with hex row labels and a
 * legend of the roles present. It reports the picture's size through out-parameters, which
 * FlashMapSvgElement uses to size the outer <svg>.
 */
#include "tools/pictures/flash_map.h"

#include <algorithm>
#include <cstring>

#include "tools/pictures/svg.h"

namespace pictures {
namespace {

using dumpreader::kBlockSize;
using dumpreader::kPageSize;
using dumpreader::kPagesPerBlock;

struct Style {
  const char *fill;
  const char *label;
};

// Each non-session role has one fixed colour. Headers and data fall through to a palette indexed
// by the tag's distance from kTagWce0, a dark shade for the header and a light one for the data,
// so a session's blocks share one hue.
std::string Fill(const BlockCell &c) {
  switch (c.role) {
    case BlockRole::kErased: return "#e6e6e6";
    case BlockRole::kFlashReader: return "#7b3fa0";
    case BlockRole::kInfoBlock: return "#f2c500";
    case BlockRole::kFactoryBad: return "#000000";
    case BlockRole::kGrownBad: return "#d50000";
    case BlockRole::kUnreadable: return "#ff40ff";
    case BlockRole::kStale: return "#a0a0a0";
    case BlockRole::kHeader:
    case BlockRole::kData: break;
  }
  static const char *const kHeaders[] = {"#1a4f8f", "#1e6b24", "#b34700", "#8a1050", "#4e342e"};
  static const char *const kDatas[] = {"#79aee0", "#8cc663", "#ffb061", "#f08cb6", "#a1887f"};
  // The subtraction is unsigned, so a tag below kTagWce0 wraps to a huge value. Such a tag, like
  // any tag more than four past kTagWce0, takes the fifth colour: kTagWce0 + 2 picks entry 2, and
  // kTagWce0 + 9 picks entry 4.
  const uint32_t n = c.tag - dumpreader::kTagWce0;
  const size_t i = n < 4 ? n : 4;
  return c.role == BlockRole::kHeader ? kHeaders[i] : kDatas[i];
}

// Session cells are named by tag text plus " header" or " data", so each tag gets its own legend
// entries; every other role uses its BlockRoleName.
std::string Label(const BlockCell &c) {
  if (c.role == BlockRole::kHeader || c.role == BlockRole::kData) {
    const std::string tag = dumpreader::TagText(c.tag);
    return tag + (c.role == BlockRole::kHeader ? " header" : " data");
  }
  return BlockRoleName(c.role);
}

// A block counts as erased only if every byte of every page reads 0xFF, in the main and spare
// areas alike; the first other byte ends the scan.
bool Erased(const dumpreader::Dump &dump, uint32_t block) {
  for (uint32_t p = 0; p < kPagesPerBlock; ++p) {
    const uint32_t a = block * kBlockSize + p * kPageSize;
    const uint8_t *m = dump.MainArea(a);
    const uint8_t *s = dump.SpareArea(a);
    for (uint32_t i = 0; i < kPageSize; ++i)
      if (m[i] != 0xFF) return false;
    for (uint32_t i = 0; i < dumpreader::kSpareSize; ++i)
      if (s[i] != 0xFF) return false;
  }
  return true;
}

bool HasFailedPage(const dumpreader::Dump &dump, uint32_t block) {
  for (uint32_t p = 0; p < kPagesPerBlock; ++p)
    if (dump.ReadPage(block * kBlockSize + p * kPageSize).status == dumpreader::PageStatus::kFailed) return true;
  return false;
}

// Builds everything inside the outer <svg> and writes the total size to *w and *h, which depend on
// the grid height and on the number of legend rows.
std::string Body(const FlashMap &map, const std::string &title, int *w, int *h) {
  const int cols = FlashMapLayout::kColumns, cell = FlashMapLayout::kCell;
  const int n = static_cast<int>(map.blocks.size());
  // Rounds up so a partial last row is still drawn: 1000 blocks at 64 columns give 16 rows.
  const int rows = (n + cols - 1) / cols;
  const int gridW = cols * cell, gridH = rows * cell;
  const int left = FlashMapLayout::kLeft, top = FlashMapLayout::kTop;
  // Legend: the roles that occur, in a fixed order.
  std::vector<std::pair<std::string, std::string>> legend;
  // Keeps the first fill seen for a label and drops later duplicates, so the legend holds one
  // swatch per distinct label. One representative cell per role is enough because Label and Fill
  // depend only on role and tag.
  auto addLegend = [&legend](const std::string &label, const std::string &fill) {
    for (const auto &e : legend)
      if (e.first == label) return;
    legend.emplace_back(label, fill);
  };
  std::vector<BlockCell> order;
  for (BlockRole r : {BlockRole::kFlashReader, BlockRole::kHeader, BlockRole::kData, BlockRole::kInfoBlock,
                      BlockRole::kErased, BlockRole::kStale, BlockRole::kFactoryBad, BlockRole::kGrownBad,
                      BlockRole::kUnreadable}) {
    if (r == BlockRole::kData) continue;  // paired with each tag's header below
    // Tags are sorted and deduplicated. Each tag then adds its header cell followed by its data
    // cell, so a session's two swatches sit side by side in ascending tag order.
    if (r == BlockRole::kHeader) {
      std::vector<uint32_t> tags;
      for (const BlockCell &c : map.blocks)
        if (c.role == BlockRole::kHeader || c.role == BlockRole::kData) tags.push_back(c.tag);
      std::sort(tags.begin(), tags.end());
      tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
      for (uint32_t t : tags)
        for (BlockRole part : {BlockRole::kHeader, BlockRole::kData})
          for (const BlockCell &c : map.blocks)
            if (c.role == part && c.tag == t) {
              order.push_back(c);
              break;
            }
      continue;
    }
    for (const BlockCell &c : map.blocks)
      if (c.role == r) {
        order.push_back(c);
        break;
      }
  }
  for (const BlockCell &c : order) addLegend(Label(c), Fill(c));
  const int legendRows = static_cast<int>((legend.size() + 3) / 4);
  *w = left + gridW + 16;
  *h = top + gridH + 16 + legendRows * 20 + 8;
  std::string s = "<rect width=\"" + std::to_string(*w) + "\" height=\"" + std::to_string(*h) + "\" fill=\"#ffffff\"/>";
  s += "<text x=\"" + std::to_string(left) + "\" y=\"22\" font-family=\"sans-serif\" font-size=\"14\" font-weight=\"bold\">" +
       XmlEscape(title) + "</text>";
  // Row labels: the address of each eighth row's first block.
  for (int r = 0; r < rows; r += 8)
    s += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(top + r * cell + cell - 1) +
         "\" text-anchor=\"end\" font-family=\"monospace\" font-size=\"10\">" +
         Hex8(static_cast<uint32_t>(r * cols) * kBlockSize) + "</text>";
  s += "<g class=\"blocks\">";
  for (int i = 0; i < n; ++i) {
    const BlockCell &c = map.blocks[static_cast<size_t>(i)];
    const uint32_t start = static_cast<uint32_t>(i) * kBlockSize;
    std::string label = Label(c);
    // The hover title of an unreadable cell also names the role the block would otherwise have,
    // which is kept in under.
    if (c.role == BlockRole::kUnreadable) label += " (" + std::string(BlockRoleName(c.under)) + ")";
    // Session indices are zero-based in the map and shown counting from 1.
    if (c.session >= 0) label += ", session " + std::to_string(c.session + 1);
    s += "<rect x=\"" + std::to_string(left + (i % cols) * cell) + "\" y=\"" + std::to_string(top + (i / cols) * cell) +
         "\" width=\"" + std::to_string(cell - 1) + "\" height=\"" + std::to_string(cell - 1) + "\" fill=\"" + Fill(c) +
         "\" data-block=\"" + std::to_string(i) + "\" data-role=\"" + BlockRoleName(c.role) + "\"><title>block " +
         std::to_string(i) + ": " + Hex8(start) + "-" + Hex8(start + kBlockSize - 1) + ", " + XmlEscape(label) +
         "</title></rect>";
  }
  s += "</g><g class=\"legend\" font-family=\"sans-serif\" font-size=\"11\">";
  const int ly = top + gridH + 16;
  for (size_t i = 0; i < legend.size(); ++i) {
    // Entries fill rows of four below the grid, 160 px apart across and 20 px apart down; six
    // entries take two rows.
    const int x = left + static_cast<int>(i % 4) * 160, y = ly + static_cast<int>(i / 4) * 20;
    s += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"12\" height=\"12\" fill=\"" +
         legend[i].second + "\" stroke=\"#606060\" stroke-width=\"0.5\"/><text x=\"" + std::to_string(x + 18) +
         "\" y=\"" + std::to_string(y + 10) + "\">" + XmlEscape(legend[i].first) + "</text>";
  }
  s += "</g>";
  return s;
}

}  // namespace

const char *BlockRoleName(BlockRole role) {
  switch (role) {
    case BlockRole::kErased: return "erased";
    case BlockRole::kFlashReader: return "flash reader";
    case BlockRole::kHeader: return "session header";
    case BlockRole::kData: return "session data";
    case BlockRole::kInfoBlock: return "InfoBlock";
    case BlockRole::kFactoryBad: return "factory bad";
    case BlockRole::kGrownBad: return "grown bad";
    case BlockRole::kUnreadable: return "unreadable";
    case BlockRole::kStale: return "written, in no session";
  }
  return "?";
}

// The order of the passes sets precedence. The erased and bad flags are computed once and read by
// the later passes. A bad block therefore never becomes a session, InfoBlock or unreadable cell,
// and an erased block never becomes the InfoBlock or unreadable.
FlashMap MapFlash(const dumpreader::Dump &dump, const std::vector<uint32_t> &grownBad) {
  FlashMap map;
  map.part = dump.part();
  const uint32_t blocks = dump.part().BlockCount();
  map.blocks.assign(blocks, BlockCell());
  std::vector<bool> erased(blocks), bad(blocks);
  for (uint32_t b = 0; b < blocks; ++b) {
    erased[b] = Erased(dump, b);
    bad[b] = dump.IsBadBlock(b * kBlockSize);
    if (bad[b]) map.blocks[b].role = BlockRole::kFactoryBad;
    else if (!erased[b]) map.blocks[b].role = BlockRole::kStale;
  }
  // Out-of-range numbers are ignored, and a block with a factory mark keeps that role. Every later
  // pass treats a grown-bad block as bad.
  for (uint32_t b : grownBad)
    if (b < blocks && !bad[b]) {
      map.blocks[b].role = BlockRole::kGrownBad;
      bad[b] = true;
    }
  if (!bad[0] && !erased[0]) map.blocks[0].role = BlockRole::kFlashReader;
  const dumpreader::Chain chain = dump.Sessions();
  for (size_t i = 0; i < chain.sessions.size(); ++i) {
    const dumpreader::Session &s = chain.sessions[i];
    const uint32_t first = s.headerAddress / kBlockSize;
    // endAddress is an exclusive bound in blocks. A session with no end address runs to the last
    // block, and the bound is clamped to the block count.
    const uint32_t end = std::min<uint32_t>(s.endAddress == dumpreader::kNoAddress ? blocks : s.endAddress / kBlockSize,
                                            blocks);
    // The first non-bad block of the range becomes the header. Bad blocks inside a session are
    // skipped and keep their bad role.
    bool header = true;
    for (uint32_t b = first; b < end; ++b) {
      if (bad[b]) continue;
      BlockCell &c = map.blocks[b];
      c.role = header ? BlockRole::kHeader : BlockRole::kData;
      c.tag = s.tag;
      c.session = static_cast<int>(i);
      header = false;
    }
  }
  const dumpreader::InfoBlock info = dump.ReadInfoBlock();
  if (info.found && info.address != dumpreader::kNoAddress) {
    const uint32_t b = info.address / kBlockSize;
    // The InfoBlock role overrides a session or stale role, but only on a block that holds data
    // and is not bad.
    if (b < blocks && !bad[b] && !erased[b]) map.blocks[b].role = BlockRole::kInfoBlock;
  }
  // Runs last so an unreadable block can record in under whatever role the earlier passes gave it.
  // Erased and bad blocks are not read back.
  for (uint32_t b = 0; b < blocks; ++b) {
    BlockCell &c = map.blocks[b];
    if (bad[b] || erased[b]) continue;
    if (HasFailedPage(dump, b)) {
      c.under = c.role;
      c.role = BlockRole::kUnreadable;
    }
  }
  return map;
}

std::string FlashMapSvgElement(const FlashMap &map, const std::string &title) {
  int w = 0, h = 0;
  // Body must run first, since only it knows the width and height. The viewBox reuses them, so one
  // user unit is one pixel.
  const std::string body = Body(map, title, &w, &h);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"flash-map\" width=\"" + std::to_string(w) +
         "\" height=\"" + std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(w) + " " + std::to_string(h) +
         "\">" + body + "</svg>";
}

std::string FlashMapSvg(const FlashMap &map, const std::string &title) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + FlashMapSvgElement(map, title) + "\n";
}

}  // namespace pictures
