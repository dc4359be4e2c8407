// The flash map: every block classified from a dump built by hand, and drawn
// as one cell per block with its addresses and role on hover.
#include "tools/pictures/flash_map.h"

#include <gtest/gtest.h>

#include "tests/dumpreader/dump_builder.h"
#include "tests/pictures/xml_tree.h"
#include "tools/pictures/svg.h"

namespace {

using dumpreader_test::DumpBuilder;
using dumpreader_test::Pattern;
using pictures::BlockRole;
using namespace dumpreader;

// Block 0 the flash reader, WCE0 from block 1 over a factory bad block 3,
// WCE1 behind it, a written block in no session, the InfoBlock at the top.
struct Layout {
  DumpBuilder b{kPart16Bit32MB};
  uint32_t wce1Block = 0, strayBlock = 0;
  Layout() {
    b.WriteData(0, Pattern(kBlockSize, 1));
    b.MarkBad(3 * kBlockSize);
    const uint32_t after0 = b.WriteSession(1 * kBlockSize, kTagWce0, Pattern(3 * kBlockSize, 2), 0);
    wce1Block = after0 / kBlockSize;
    const uint32_t after1 = b.WriteSession(after0, kTagWce1, Pattern(kBlockSize / 2, 3), 0);
    strayBlock = after1 / kBlockSize + 5;
    b.WriteData(strayBlock * kBlockSize, Pattern(kPageSize, 4));
    b.WriteInfoBlock((b.part().BlockCount() - 1) * kBlockSize, {kInfoMagic, after0 + kPageSize, kNoAddress, kNoAddress});
  }
};

TEST(FlashMap, EveryBlockGetsTheRoleTheReaderFinds) {
  Layout l;
  const Dump dump = l.b.Build();
  const pictures::FlashMap map = pictures::MapFlash(dump, {l.strayBlock + 1});
  ASSERT_EQ(map.blocks.size(), 2048u);
  EXPECT_EQ(map.blocks[0].role, BlockRole::kFlashReader);
  EXPECT_EQ(map.blocks[1].role, BlockRole::kHeader);
  EXPECT_EQ(map.blocks[1].tag, kTagWce0);
  EXPECT_EQ(map.blocks[2].role, BlockRole::kData);
  EXPECT_EQ(map.blocks[3].role, BlockRole::kFactoryBad);
  // Header page plus three blocks of data: blocks 1, 2, 4, 5 (3 is passed over).
  EXPECT_EQ(map.blocks[4].role, BlockRole::kData);
  EXPECT_EQ(map.blocks[5].role, BlockRole::kData);
  EXPECT_EQ(map.blocks[5].tag, kTagWce0);
  EXPECT_EQ(l.wce1Block, 6u);
  EXPECT_EQ(map.blocks[6].role, BlockRole::kHeader);
  EXPECT_EQ(map.blocks[6].tag, kTagWce1);
  EXPECT_EQ(map.blocks[6].session, 1);
  EXPECT_EQ(map.blocks[7].role, BlockRole::kErased);
  EXPECT_EQ(map.blocks[l.strayBlock].role, BlockRole::kStale);
  EXPECT_EQ(map.blocks[l.strayBlock + 1].role, BlockRole::kGrownBad) << "found bad by the run, no mark";
  EXPECT_EQ(map.blocks[2047].role, BlockRole::kInfoBlock);
  EXPECT_EQ(map.blocks[2046].role, BlockRole::kErased);
}

TEST(FlashMap, APageThatFailsItsEccMakesItsBlockUnreadable) {
  Layout l;
  // Two flipped bits in one half page: beyond what the ECC can correct.
  uint8_t *page = l.b.Main(2 * kBlockSize + 3 * kPageSize);
  page[10] ^= 0x01;
  page[20] ^= 0x01;
  const Dump dump = l.b.Build();
  const pictures::FlashMap map = pictures::MapFlash(dump);
  EXPECT_EQ(map.blocks[2].role, BlockRole::kUnreadable);
  EXPECT_EQ(map.blocks[2].under, BlockRole::kData);
  EXPECT_EQ(map.blocks[4].role, BlockRole::kData) << "a single flipped bit elsewhere would be corrected";
}

TEST(FlashMap, OneCellPerBlockWithItsAddressesAndALegendOfEachRoleShown) {
  Layout l;
  const pictures::FlashMap map = pictures::MapFlash(l.b.Build());
  auto doc = xmltest::Parse(pictures::FlashMapSvg(map, "test"));
  ASSERT_NE(doc, nullptr);
  const xmltest::Node *blocks = doc->First("g", "class", "blocks");
  ASSERT_NE(blocks, nullptr);
  auto cells = blocks->All("rect");
  ASSERT_EQ(cells.size(), 2048u);
  std::map<std::string, std::string> fillOfLabel;
  for (size_t i = 0; i < cells.size(); ++i) {
    const xmltest::Node &c = *cells[i];
    EXPECT_EQ(c.Attr("data-block"), std::to_string(i));
    EXPECT_EQ(std::stoi(c.Attr("x")), pictures::FlashMapLayout::kLeft +
                                          static_cast<int>(i % pictures::FlashMapLayout::kColumns) *
                                              pictures::FlashMapLayout::kCell);
    EXPECT_EQ(std::stoi(c.Attr("y")), pictures::FlashMapLayout::kTop +
                                          static_cast<int>(i / pictures::FlashMapLayout::kColumns) *
                                              pictures::FlashMapLayout::kCell);
    const xmltest::Node *title = c.First("title");
    ASSERT_NE(title, nullptr);
    const uint32_t start = static_cast<uint32_t>(i) * kBlockSize;
    EXPECT_NE(title->text.find(pictures::Hex8(start) + "-" + pictures::Hex8(start + kBlockSize - 1)),
              std::string::npos)
        << title->text;
    EXPECT_EQ(c.Attr("data-role"), pictures::BlockRoleName(map.blocks[i].role));
  }
  EXPECT_NE(cells[1]->First("title")->text.find("WCE0 header"), std::string::npos);
  // Each colour in the grid is explained by the legend.
  std::set<std::string> legendFills, gridFills;
  for (const xmltest::Node *r : doc->First("g", "class", "legend")->All("rect")) legendFills.insert(r->Attr("fill"));
  for (const xmltest::Node *c : cells) gridFills.insert(c->Attr("fill"));
  EXPECT_EQ(gridFills, legendFills);
}

}  // namespace
