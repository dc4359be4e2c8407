// qfu flash diff A B: two dumps of one part, held side by side: which blocks
// differ (and what each holds in A and in B), then the session chains and the
// InfoBlocks as the independent dump reader finds them. The dumps are only read.
#include <cstdio>
#include <cstring>

#include "tools/pictures/flash_map.h"
#include "tools/qfu/card.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/commands.h"
#include "tools/qfu/flash_report.h"
#include "tools/qfu/json.h"
#include "tools/qfu/part.h"
#include "tools/qfu/version.h"

namespace qfu {

namespace {

using dumpreader::kBlockSize;
using dumpreader::kPageSize;
using dumpreader::kPagesPerBlock;

// Two dumps' blocks are equal only when every page of the block matches in both the main and the
// spare area. The check stops at the first page that differs. For block 3, page 2 the page sits at
// 3 * kBlockSize + 2 * kPageSize.
bool BlocksEqual(const dumpreader::Dump &a, const dumpreader::Dump &b, uint32_t block) {
  for (uint32_t p = 0; p < kPagesPerBlock; ++p) {
    const uint32_t at = block * kBlockSize + p * kPageSize;
    if (std::memcmp(a.MainArea(at), b.MainArea(at), kPageSize) != 0 ||
        std::memcmp(a.SpareArea(at), b.SpareArea(at), dumpreader::kSpareSize) != 0)
      return false;
  }
  return true;
}

// "WCE0 data", "InfoBlock", "erased".
std::string RoleText(const pictures::BlockCell &cell) {
  // Only header and data blocks get their tag in front, as in "WCE0 data". Every other role is the
  // bare role name.
  std::string role = pictures::BlockRoleName(cell.role);
  if (cell.role == pictures::BlockRole::kHeader || cell.role == pictures::BlockRole::kData)
    role = TagName(cell.tag) + " " + role;
  return role;
}

std::string SessionText(const dumpreader::Session *s) {
  // A null session is a row past the end of the shorter chain, and it shows as "-".
  if (s == nullptr) return "-";
  char line[128];
  std::snprintf(line, sizeof line, "%s at %s, %u bytes, word %s%s", TagName(s->tag).c_str(),
                Hex32(s->headerAddress).c_str(), s->length, Hex32(s->headerWord).c_str(), s->exact ? "" : " (not exact)");
  return line;
}

bool SameSession(const dumpreader::Session *a, const dumpreader::Session *b) {
  // Two missing sessions count as the same. One missing and one present count as different.
  if (a == nullptr || b == nullptr) return a == b;
  return a->tag == b->tag && a->headerAddress == b->headerAddress && a->length == b->length &&
         a->headerWord == b->headerWord && a->exact == b->exact;
}

std::string InfoText(const dumpreader::InfoBlock &info) {
  // The three texts are compared as strings below. So two InfoBlocks that read the same but sit at
  // different addresses are reported as different.
  if (!info.found) return "no good block to hold it";
  if (!info.magicOk) return "at " + Hex32(info.address) + ": none (erased or unreadable)";
  return "at " + Hex32(info.address) + ": " + DescribeInfoWords(info.words) +
         (info.agrees ? " (agrees with the sessions)" : " (does NOT agree with the sessions)");
}

struct BlockDifference {
  uint32_t block;
  std::string a, b;  // what the block holds in each dump
};

}  // namespace

// Exits with kExitDone only when no block differs. Otherwise it exits with kExitFailed, in both
// the JSON and the text output.
int CmdFlashDiff(const Args &args) {
  if (args.positionals().size() != 2) throw UsageError("expected two dump files, A and B");
  const std::string pathA = args.positionals()[0], pathB = args.positionals()[1];
  // Both dumps are read with the one part given, nand512 by default. This keeps their block
  // numbers and addresses comparable.
  const PartInfo &part = PartByName(args.get("part", "nand512"));
  const dumpreader::Dump a = LoadDump(pathA, part), b = LoadDump(pathB, part);
  const pictures::FlashMap mapA = pictures::MapFlash(a), mapB = pictures::MapFlash(b);
  std::vector<BlockDifference> blocks;
  for (uint32_t block = 0; block < part.geometry.BlockCount(); ++block) {
    // The roles come from each dump's own map, so one block can show different roles in A and in
    // B.
    if (!BlocksEqual(a, b, block)) blocks.push_back({block, RoleText(mapA.blocks[block]), RoleText(mapB.blocks[block])});
  }
  const FlashReport reportA = InspectFlash(a, false), reportB = InspectFlash(b, false);
  const std::vector<dumpreader::Session> &chainA = reportA.chain.sessions, &chainB = reportB.chain.sessions;
  // The chains are walked row by row up to the longer one, and `at` pads the shorter one with
  // null. For example, if A has 3 sessions and B has 2, row 2 pairs A's third session with "-" and
  // counts as different.
  const size_t rows = std::max(chainA.size(), chainB.size());
  auto at = [](const std::vector<dumpreader::Session> &chain, size_t i) {
    return i < chain.size() ? &chain[i] : nullptr;
  };
  bool sessionsSame = true;
  // Any row that differs makes sessionsSame false, and so does a difference in chain length.
  for (size_t i = 0; i < rows; ++i) sessionsSame = sessionsSame && SameSession(at(chainA, i), at(chainB, i));
  const std::string infoA = InfoText(reportA.info), infoB = InfoText(reportB.info);
  // Only the block comparison decides "same". The sessions and the InfoBlock are reported but do
  // not change the exit status.
  const bool same = blocks.empty();

  if (args.has("json")) {
    JsonWriter j;
    j.BeginObject();
    WriteVersionField(&j);
    j.Field("a", pathA).Field("b", pathB).Field("part", std::string(part.name)).Field("same", same);
    j.Key("blocks").BeginArray();
    for (const BlockDifference &d : blocks)
      j.BeginObject().Field("block", d.block).Field("address", d.block * kBlockSize).Field("a", d.a).Field("b", d.b).EndObject();
    j.EndArray();
    j.Field("sessionsSame", sessionsSame).Key("sessions").BeginArray();
    for (size_t i = 0; i < rows; ++i) {
      j.BeginObject().Field("a", SessionText(at(chainA, i))).Field("b", SessionText(at(chainB, i)));
      j.Field("same", SameSession(at(chainA, i), at(chainB, i))).EndObject();
    }
    j.EndArray();
    j.Key("infoBlock").BeginObject().Key("a");
    WriteInfoBlockJson(j, reportA.info);
    j.Key("b");
    WriteInfoBlockJson(j, reportB.info);
    // The InfoBlock "same" flag compares the text forms from InfoText, not the raw words.
    j.Field("same", infoA == infoB).EndObject();
    j.EndObject();
    PrintJsonDocument(j.str());
    return same ? kExitDone : kExitFailed;
  }
  std::printf("A: %s\nB: %s\n%s\n", pathA.c_str(), pathB.c_str(), part.description);
  // For identical dumps, the block, session and InfoBlock listings are skipped.
  if (same) {
    std::printf("The dumps are the same, byte for byte.\n");
    return kExitDone;
  }
  std::printf("Blocks that differ: %zu of %u\n", blocks.size(), part.geometry.BlockCount());
  for (const BlockDifference &d : blocks)
    std::printf("  block %4u at %s  A: %-16s B: %s\n", d.block, Hex32(d.block * kBlockSize).c_str(), d.a.c_str(),
                d.b.c_str());
  std::printf("Sessions%s:\n", sessionsSame ? " (the same in both)" : "");
  for (size_t i = 0; i < rows; ++i) {
    // A '*' marks a row whose sessions differ. A space marks one that is the same in both.
    std::printf("  %c A: %-46s B: %s\n", SameSession(at(chainA, i), at(chainB, i)) ? ' ' : '*',
                SessionText(at(chainA, i)).c_str(), SessionText(at(chainB, i)).c_str());
  }
  // With no rows, neither dump has a session chain.
  if (rows == 0) std::printf("  (none in either)\n");
  std::printf("InfoBlock%s:\n  A: %s\n  B: %s\n", infoA == infoB ? " (the same in both)" : "", infoA.c_str(),
              infoB.c_str());
  // Reaching this line means at least one block differs.
  return kExitFailed;
}

}  // namespace qfu
