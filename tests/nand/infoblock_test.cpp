// The InfoBlock: finding sessions, rebuilding the directory page from the
// session headers, placing it in the highest good block, and the bounds that
// keep every scan finite and every session block safe.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/nand/nand_fixture.h"

namespace {

using namespace nandtest;

struct SessionSpec {
  DWORD tag;
  DWORD length;
  DWORD gapBlocks = 0;  // free blocks left before this session
};

class InfoBlockTest : public NandFixture {
 protected:
  bool IsMarkedBad(DWORD block) const { return std::find(bad_.begin(), bad_.end(), block) != bad_.end(); }
  void Bad(DWORD block) {
    bad_.push_back(block);
    MarkBad(block);
  }

  // Puts a chain of sessions from block 1 into the raw flash by the layout
  // rule (header page in the first good block, ceil((L + 512) / 16 KB) good
  // blocks in all); returns each session's header address.
  std::vector<DWORD> PutChain(const std::vector<SessionSpec> &chain) {
    std::vector<DWORD> headers;
    DWORD block = NAND_BLOCK_SIZE;
    for (const SessionSpec &s : chain) {
      block += s.gapBlocks * NAND_BLOCK_SIZE;
      while (IsMarkedBad(block)) block += NAND_BLOCK_SIZE;
      PutHeader(block, s.tag, s.length, 0xA0 + static_cast<DWORD>(headers.size()));
      headers.push_back(block);
      DWORD blocks = (s.length + NAND_PAGE_SIZE + NAND_BLOCK_SIZE - 1) / NAND_BLOCK_SIZE;
      for (DWORD n = 0; n < blocks; block += NAND_BLOCK_SIZE) {
        if (IsMarkedBad(block)) continue;
        if (block != headers.back()) Main(block + NAND_PAGE_SIZE)[0] = 0x00;  // data in the block
        ++n;
      }
    }
    return headers;
  }

  static std::vector<DWORD> InfoWords(DWORD address) {
    std::vector<DWORD> w(128);
    memcpy(w.data(), Main(address), NAND_PAGE_SIZE);
    return w;
  }
  static std::vector<DWORD> Page(std::vector<DWORD> head) {
    head.resize(128, 0);
    return head;
  }
  void ExpectInfoBlockAt(DWORD address, const std::vector<DWORD> &words) {
    EXPECT_EQ(InfoWords(address), words);
    std::vector<uint8_t> bytes(NAND_PAGE_SIZE);
    memcpy(bytes.data(), words.data(), NAND_PAGE_SIZE);
    EXPECT_EQ(SpareOf(address), ExpectedSpare(bytes.data()));
    for (DWORD a = address + NAND_PAGE_SIZE; a < address + NAND_BLOCK_SIZE; a += NAND_PAGE_SIZE)
      ASSERT_TRUE(PageErased(a)) << std::hex << a;
  }

  std::vector<DWORD> bad_;
};

INSTANTIATE_TEST_SUITE_P(Parts, InfoBlockTest, NAND_FIXTURE_PARTS);

const DWORD kLen0 = 0x10000;  // five blocks
const DWORD kLen1 = 0x3E00;   // exactly one block
const DWORD kLen2 = 0x8000;   // three blocks
const DWORD kLen3 = 0x5000;   // two blocks

struct DirectoryCase {
  const char *name;
  std::vector<SessionSpec> chain;
  std::vector<DWORD> badBlocks;
  // The expected page head, from the header addresses h[0..]: index of the
  // session whose data start an entry names, -1 for none.
  int wce1, wce2, wce3;
};

TEST_P(InfoBlockTest, DirectoryIsRebuiltFromTheSessionHeaders) {
  static const DirectoryCase kCases[] = {
      {"all four sessions",
       {{TAG_WCE0, kLen0}, {TAG_WCE1, kLen1}, {TAG_WCE2, kLen2}, {TAG_WCE3, kLen3}},
       {},
       1,
       2,
       3},
      {"erased flash", {}, {}, -1, -1, -1},
      {"WCE1 missing", {{TAG_WCE0, kLen0}, {TAG_WCE2, kLen2}, {TAG_WCE3, kLen3}}, {}, -1, -1, -1},
      {"WCE3 missing", {{TAG_WCE0, kLen0}, {TAG_WCE1, kLen1}, {TAG_WCE2, kLen2}}, {}, 1, 2, -1},
      {"bad block between WCE0 and WCE1",
       {{TAG_WCE0, kLen0}, {TAG_WCE1, kLen1}, {TAG_WCE2, kLen2}},
       {6 * NAND_BLOCK_SIZE},
       1,
       2,
       -1},
      {"bad block inside WCE1, free blocks before WCE2",
       {{TAG_WCE0, kLen0}, {TAG_WCE1, 0x4000}, {TAG_WCE2, kLen2, 3}, {TAG_WCE3, kLen3}},
       {7 * NAND_BLOCK_SIZE},
       1,
       2,
       3},
      {"WCE2 found first behind WCE0",
       {{TAG_WCE0, kLen0}, {TAG_WCE2, kLen2}, {TAG_WCE1, kLen1}},
       {},
       -1,
       -1,
       -1},
  };
  for (bool update : {false, true}) {
    for (const DirectoryCase &c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (update ? " (UpdateInfoBlock)" : " (CreateInfoBlock)"));
      Boot();
      bad_.clear();
      for (DWORD b : c.badBlocks) Bad(b);
      std::vector<DWORD> h = PutChain(c.chain);
      auto start = [&](int i) { return i < 0 ? NAND_NO_ADDRESS : h[i] + NAND_PAGE_SIZE; };

      DmaPage buf = Buffer(), verify = Buffer();
      EXPECT_EQ(LoadInfoBlock(buf.p, buf.phys), 0u);
      EXPECT_EQ(g_dwInfoBlockAddress, TopBlock());
      if (update) {
        EXPECT_NE(UpdateInfoBlock(buf.p, buf.phys, verify.p, verify.phys), 0u);
      } else {
        CreateInfoBlock(buf.p, buf.phys);
      }
      std::vector<DWORD> head = {INFOBLOCK_MAGIC, TAG_WCE1, start(c.wce1)};
      if (c.wce2 >= 0) {
        head.insert(head.end(), {TAG_WCE2, start(c.wce2)});
        if (c.wce3 >= 0) head.insert(head.end(), {TAG_WCE3, start(c.wce3)});
      }
      ExpectInfoBlockAt(TopBlock(), Page(head));
      EXPECT_EQ(g_dwImageStart[0], start(c.wce1));
      EXPECT_TRUE(Lines().empty());

      // The next start reads the directory back.
      for (DWORD &d : g_dwImageStart) d = 0x5A5A5A5A;
      EXPECT_NE(LoadInfoBlock(buf.p, buf.phys), 0u);
      EXPECT_EQ(g_dwImageStart[0], start(c.wce1));
      // An entry the page does not carry keeps its value.
      EXPECT_EQ(g_dwImageStart[1], c.wce2 >= 0 ? start(c.wce2) : 0x5A5A5A5Au);
      EXPECT_EQ(g_dwImageStart[2], c.wce2 >= 0 && c.wce3 >= 0 ? start(c.wce3) : 0x5A5A5A5Au);
    }
  }
}

TEST_P(InfoBlockTest, FindSessionEndWalksTheChain) {
  Bad(0x8000);  // inside WCE0
  std::vector<DWORD> h = PutChain({{TAG_WCE0, kLen0}, {TAG_WCE1, kLen1}, {TAG_WCE2, kLen2}});
  DmaPage buf = Buffer();
  // WCE0: five good blocks from block 1 with block 2 bad: ends at block 7.
  EXPECT_EQ(h[1], 7 * NAND_BLOCK_SIZE);
  EXPECT_EQ(FindSessionEnd(TAG_WCE0, buf.p, buf.phys), 7 * NAND_BLOCK_SIZE);
  EXPECT_EQ(FindSessionEnd(TAG_WCE1, buf.p, buf.phys), h[2]);
  EXPECT_EQ(FindSessionEnd(TAG_WCE2, buf.p, buf.phys), h[2] + 3 * NAND_BLOCK_SIZE);
  EXPECT_EQ(FindSessionEnd(TAG_WCE3, buf.p, buf.phys), NAND_NO_ADDRESS);
  // A block marked bad is passed over, whatever its first page holds.
  const DWORD behind = h[2] + 3 * NAND_BLOCK_SIZE;
  PutHeader(behind, TAG_WCE3, kLen3);
  Bad(behind);
  EXPECT_EQ(FindSessionEnd(TAG_WCE3, buf.p, buf.phys), NAND_NO_ADDRESS);

  // A data start finds its own header again, the position unchanged.
  DWORD length = 0, param = 0, exact = 0, position = h[1] + NAND_PAGE_SIZE;
  EXPECT_EQ(FindSessionHeader(buf.p, buf.phys, TAG_WCE1, &length, &param, &position, &exact), kLen1);
  EXPECT_EQ(position, h[1] + NAND_PAGE_SIZE);
  EXPECT_EQ(exact, 1u);
  EXPECT_EQ(param, 0xA1u);
  // Another member of the family is found, but not exactly.
  position = h[1];
  EXPECT_EQ(FindSessionHeader(buf.p, buf.phys, TAG_WCE3, &length, &param, &position, &exact), kLen1);
  EXPECT_EQ(exact, 0u);

  // A first page with only one of its two tag words of the family is no
  // header: the scan passes over its block and finds the header behind it.
  const DWORD odd = behind + NAND_BLOCK_SIZE;
  PutHeader(odd + NAND_BLOCK_SIZE, TAG_WCE3, kLen3);
  const std::vector<DWORD> kHalfTagged[] = {{TAG_WCE3, kLen0, 0, 0}, {0, kLen0, TAG_WCE3, 0}};
  for (const std::vector<DWORD> &words : kHalfTagged) {
    PutPage(odd, words);
    position = odd;
    EXPECT_EQ(FindSessionHeader(buf.p, buf.phys, TAG_WCE3, &length, &param, &position, &exact), kLen3);
    EXPECT_EQ(position, odd + NAND_BLOCK_SIZE + NAND_PAGE_SIZE);
  }
}

TEST_P(InfoBlockTest, ScansEndOnHeadersThatRecordNoDataOrTooMuch) {
  DmaPage buf = Buffer();
  // A header of the family that records no data is passed over.
  PutHeader(0x4000, TAG_WCE0, 0);
  PutHeader(0xC000, TAG_WCE1, 0x200);
  DWORD length = 0, param = 0, exact = 0, position = 0x4000;
  EXPECT_EQ(FindSessionHeader(buf.p, buf.phys, TAG_WCE1, &length, &param, &position, &exact), 0x200u);
  EXPECT_EQ(position, 0xC200u);
  EXPECT_EQ(FindSessionEnd(TAG_WCE0, buf.p, buf.phys), NAND_NO_ADDRESS);
  EXPECT_EQ(FindSessionEnd(TAG_WCE1, buf.p, buf.phys), 0x10000u);

  // Lengths that reach beyond the device, including those where length +
  // 0x200 wraps in 32 bits: no end, and the walk stops.
  for (DWORD len : {0xFFFFFFFFu, 0xFFFFFE00u, 0xFFFFFF00u, Size() - 0x4000u}) {
    SCOPED_TRACE(len);
    PutHeader(0x4000, TAG_WCE0, len);
    EXPECT_EQ(FindSessionEnd(TAG_WCE0, buf.p, buf.phys), NAND_NO_ADDRESS);
    EXPECT_EQ(FindSessionEnd(TAG_WCE1, buf.p, buf.phys), NAND_NO_ADDRESS);
  }
  // One that just fits ends at the device end.
  PutHeader(0x4000, TAG_WCE0, Size() - 0x4000u - 0x200u);
  EXPECT_EQ(FindSessionEnd(TAG_WCE0, buf.p, buf.phys), Size());
}

TEST_P(InfoBlockTest, UnreadableHeaderEndsTheScan) {
  DmaPage page = Buffer(), buf = Buffer();
  memset(page.p, 0, NAND_PAGE_SIZE);
  const DWORD header[4] = {TAG_WCE0, kLen0, TAG_WCE0, 0};
  memcpy(page.p, header, sizeof(header));
  ASSERT_TRUE(WritePage(0x4000, page.p, page.phys));
  Main(0x4000)[40] ^= 0x01;
  Main(0x4000)[41] ^= 0x01;  // two bit errors: uncorrectable
  DWORD length = 0, param = 0, exact = 0, position = 0x4000;
  EXPECT_EQ(FindSessionHeader(buf.p, buf.phys, TAG_WCE0, &length, &param, &position, &exact), 0u);
  EXPECT_EQ(position, 0x4000u);
  EXPECT_EQ(FindSessionEnd(TAG_WCE0, buf.p, buf.phys), NAND_NO_ADDRESS);
}

TEST_P(InfoBlockTest, TopBlockBadPutsTheInfoBlockBelowAndLoadFindsIt) {
  Bad(TopBlock());
  std::vector<DWORD> h = PutChain({{TAG_WCE0, kLen0}, {TAG_WCE1, kLen1}});
  DmaPage buf = Buffer(), verify = Buffer();
  EXPECT_EQ(LoadInfoBlock(buf.p, buf.phys), 0u);
  EXPECT_EQ(g_dwInfoBlockAddress, TopBlock() - NAND_BLOCK_SIZE);
  ASSERT_NE(UpdateInfoBlock(buf.p, buf.phys, verify.p, verify.phys), 0u);
  ExpectInfoBlockAt(TopBlock() - NAND_BLOCK_SIZE, Page({INFOBLOCK_MAGIC, TAG_WCE1, h[1] + NAND_PAGE_SIZE}));

  ResetFlashLayer();
  g_pFlashWindow = kDefaultWindow;
  g_dwNandFlags = Bus8() ? (NAND_FLAG_8BIT | NAND_FLAG_64MB) : 0;
  EXPECT_NE(LoadInfoBlock(buf.p, buf.phys), 0u);
  EXPECT_EQ(g_dwInfoBlockAddress, TopBlock() - NAND_BLOCK_SIZE);
  EXPECT_EQ(g_dwImageStart[0], h[1] + NAND_PAGE_SIZE);

  EXPECT_NE(EraseInfoBlock(), 0u);
  EXPECT_TRUE(BlockErased(TopBlock() - NAND_BLOCK_SIZE));
}

TEST_P(InfoBlockTest, InfoBlockThatFailsToEraseMovesDown) {
  BootWithFaults(Fmt("erase-fail:block=%u", TopBlock() / NAND_BLOCK_SIZE).c_str());
  std::vector<DWORD> h = PutChain({{TAG_WCE0, kLen0}});
  DmaPage buf = Buffer(), verify = Buffer();
  ASSERT_NE(UpdateInfoBlock(buf.p, buf.phys, verify.p, verify.phys), 0u);
  EXPECT_EQ(g_dwInfoBlockAddress, TopBlock() - NAND_BLOCK_SIZE);
  ExpectInfoBlockAt(TopBlock() - NAND_BLOCK_SIZE, Page({INFOBLOCK_MAGIC, TAG_WCE1, NAND_NO_ADDRESS}));
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"ERROR: Erase failed",
                                      Fmt("WARNING: InfoBlock bad - try another: 0x%08X", TopBlock())}));
}

// The rebuild moves down after a program failure as after an erase failure;
// UpdateInfoBlock also reads its page back and moves down when it differs,
// CreateInfoBlock does not read it back. A page whose write failed only
// because its ECC marker reads unprogrammed (a bit that reads inverted, a
// cell that takes no charge) reads whole to every reader as a page without
// ECC: both take it where it is. Any other difference in its spare area
// (here a bit of its stored ECC reading inverted) would fail the boot
// loader's read of it, and a data bit that reads inverted too would go
// uncorrected: the rebuild moves down.
TEST_P(InfoBlockTest, RebuildRetriesAfterAProgramFailureAndAReadBackMismatch) {
  const DWORD topPage = TopBlock() / NAND_PAGE_SIZE;
  const DWORD spareBit = 512 * 8;  // bit 0 of spare byte 0, counted from the main area's first bit
  const DWORD markerBit = spareBit + 15 * 8;
  const DWORD eccBit = spareBit + (Bus8() ? 8 : 2) * 8;  // bit 0 of the first stored ECC byte
  const std::string movesDown = Fmt("WARNING: InfoBlock bad - try another: 0x%08X", TopBlock());
  const std::string readsBack = Fmt("WARNING: InfoBlock at 0x%08X reads back without its ECC", TopBlock());
  struct Case {
    std::string faults;
    bool update;
    DWORD address;     // where the InfoBlock ends up
    std::string line;  // the failure before the retry, "" for none
    std::string last;  // the last line, when there is a failure
  };
  const Case kCases[] = {
      {Fmt("program-fail:block=%u", TopBlock() / NAND_BLOCK_SIZE), true, TopBlock() - NAND_BLOCK_SIZE,
       "ERROR: programming failed", movesDown},
      {Fmt("program-fail:block=%u", TopBlock() / NAND_BLOCK_SIZE), false, TopBlock() - NAND_BLOCK_SIZE,
       "ERROR: programming failed", movesDown},
      // Every read of the InfoBlock page returns bit 0 of byte 0 inverted.
      {Fmt("bitflip:page=%u,bit=0", topPage), true, TopBlock() - NAND_BLOCK_SIZE,
       Fmt("ERROR: Byte 0x%08X not stored correctly, 4E <> 4F", TopBlock()), movesDown},
      {Fmt("bitflip:page=%u,bit=0", topPage), false, TopBlock(), "", ""},
      {Fmt("bitflip:page=%u,bit=%u", topPage, markerBit), true, TopBlock(), "", readsBack},
      {Fmt("bitflip:page=%u,bit=%u", topPage, markerBit), false, TopBlock(), "", readsBack},
      {Fmt("weak-program:page=%u,bit=%u", topPage, markerBit), true, TopBlock(), "", readsBack},
      {Fmt("bitflip:page=%u,bit=%u", topPage, eccBit), true, TopBlock() - NAND_BLOCK_SIZE, "", movesDown},
      {Fmt("bitflip:page=%u,bit=%u;bitflip:page=%u,bit=%u", topPage, markerBit, topPage, eccBit), false,
       TopBlock() - NAND_BLOCK_SIZE, "", movesDown},
      // Without its ECC nothing corrects a data bit that reads inverted.
      {Fmt("bitflip:page=%u,bit=%u;bitflip:page=%u,bit=0", topPage, markerBit, topPage), false,
       TopBlock() - NAND_BLOCK_SIZE, "", movesDown},
      // Nor is a spare byte that reads otherwise than written taken (byte 0:
      // on the 16-bit part the bad-block mark, which makes the block bad).
      {Fmt("bitflip:page=%u,bit=%u;bitflip:page=%u,bit=%u", topPage, markerBit, topPage, spareBit), false,
       TopBlock() - NAND_BLOCK_SIZE, "", movesDown},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.faults + (c.update ? " UpdateInfoBlock" : " CreateInfoBlock"));
    BootWithFaults(c.faults.c_str());
    // A whole chain ends each of the rebuild's walks at its session.
    const std::vector<DWORD> h =
        PutChain({{TAG_WCE0, kLen0}, {TAG_WCE1, kLen1}, {TAG_WCE2, kLen2}, {TAG_WCE3, kLen3}});
    DmaPage buf = Buffer(), verify = Buffer();
    if (c.update) {
      EXPECT_NE(UpdateInfoBlock(buf.p, buf.phys, verify.p, verify.phys), 0u);
    } else {
      CreateInfoBlock(buf.p, buf.phys);
    }
    EXPECT_EQ(g_dwInfoBlockAddress, c.address);
    EXPECT_EQ(InfoWords(c.address), Page({INFOBLOCK_MAGIC, TAG_WCE1, h[1] + NAND_PAGE_SIZE, TAG_WCE2,
                                          h[2] + NAND_PAGE_SIZE, TAG_WCE3, h[3] + NAND_PAGE_SIZE}));
    const std::vector<std::string> lines = Lines();
    if (c.last.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      if (!c.line.empty()) {
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), c.line) != lines.end()) << c.line;
      }
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.last);
    }
  }

  // A read-back that never comes (the DMA stuck from the spare area's
  // program, the third operation, on) is no read-back: nothing is taken.
  BootWithFaults(Fmt("bitflip:page=%u,bit=%u;stuck:dma,op=3,count=1", topPage, markerBit).c_str());
  DmaPage buf = Buffer(), verify = Buffer();
  EXPECT_EQ(UpdateInfoBlock(buf.p, buf.phys, verify.p, verify.phys), 0u);
  EXPECT_EQ(Lines().back(), Fmt("ERROR: NAND not answering - InfoBlock not written at 0x%08X", TopBlock()));
}

TEST_P(InfoBlockTest, RetryNeverErasesABlockHoldingSessionData) {
  // WCE0 fills every block from block 1 up to the two below the top one.
  const DWORD blocks = Size() / NAND_BLOCK_SIZE - 3;
  BootWithFaults(Fmt("erase-fail:block=%u;erase-fail:block=%u", blocks + 2, blocks + 1).c_str());
  PutChain({{TAG_WCE0, blocks * NAND_BLOCK_SIZE - NAND_PAGE_SIZE}});
  const DWORD lastSessionBlock = blocks * NAND_BLOCK_SIZE;
  ASSERT_EQ(Main(lastSessionBlock + NAND_PAGE_SIZE)[0], 0x00);

  DmaPage buf = Buffer(), verify = Buffer();
  EXPECT_EQ(UpdateInfoBlock(buf.p, buf.phys, verify.p, verify.phys), 0u);
  EXPECT_EQ(g_dwInfoBlockAddress, 0u);
  EXPECT_EQ(Chip().Counters(blocks).erases, 0u);
  EXPECT_EQ(Main(lastSessionBlock + NAND_PAGE_SIZE)[0], 0x00);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "ERROR: Erase failed", Fmt("WARNING: InfoBlock bad - try another: 0x%08X", TopBlock()),
                "ERROR: Erase failed",
                Fmt("WARNING: InfoBlock bad - try another: 0x%08X", TopBlock() - NAND_BLOCK_SIZE)}));
  // With no InfoBlock left, nothing is erased in its name either.
  EXPECT_EQ(EraseInfoBlock(), 0u);
}

// The retry's floor counts the sessions behind a first page that cannot be
// read (a header torn by a power cut): WCE0 in block 1, a torn header in
// block 2, then WCE2 up to the block below the two InfoBlock candidates that
// fail to erase. The retry must not erase WCE2's last block.
TEST_P(InfoBlockTest, RetryFloorCountsSessionsBehindAnUnreadableFirstPage) {
  const DWORD top = TopBlock() / NAND_BLOCK_SIZE;
  BootWithFaults(Fmt("erase-fail:block=%u;erase-fail:block=%u", top, top - 1).c_str());
  DmaPage page = Buffer(), buf = Buffer(), verify = Buffer();
  PutHeader(0x4000, TAG_WCE0, NAND_BLOCK_SIZE - NAND_PAGE_SIZE);
  memset(page.p, 0, NAND_PAGE_SIZE);
  const DWORD torn[4] = {TAG_WCE1, 0x8000, TAG_WCE1, 0};
  memcpy(page.p, torn, sizeof(torn));
  ASSERT_TRUE(WritePage(0x8000, page.p, page.phys));
  Main(0x8000)[40] ^= 0x01;
  Main(0x8000)[41] ^= 0x01;              // two bit errors: uncorrectable
  const DWORD wce2Blocks = top - 1 - 3;  // blocks 3 .. top - 2
  PutHeader(0xC000, TAG_WCE2, wce2Blocks * NAND_BLOCK_SIZE - NAND_PAGE_SIZE);
  const DWORD lastBlock = (top - 2) * NAND_BLOCK_SIZE;
  Main(lastBlock + NAND_PAGE_SIZE)[0] = 0x00;
  ClearTrace();

  EXPECT_EQ(UpdateInfoBlock(buf.p, buf.phys, verify.p, verify.phys), 0u);
  EXPECT_EQ(g_dwInfoBlockAddress, 0u);
  EXPECT_EQ(Chip().Counters(top - 2).erases, 0u) << "WCE2's last block was erased for the InfoBlock";
  EXPECT_EQ(MainWord(0xC000, 0), TAG_WCE2);
  EXPECT_EQ(Main(lastBlock + NAND_PAGE_SIZE)[0], 0x00);
}

// A directory left in a good block above the InfoBlock (here two blocks up,
// where an earlier rebuild failed and moved down) is what the boot loader
// reads: clearing before the images erases it, whether it reads cleanly or
// only its magic word survives its ECC, and puts the InfoBlock back in the top
// block. A block whose erase reports success and changes nothing keeps it,
// and then nothing may be written.
TEST_P(InfoBlockTest, ClearingErasesADirectoryAboveTheInfoBlock) {
  const DWORD top = TopBlock();
  const DWORD loaded = top - 2 * NAND_BLOCK_SIZE;
  struct Case {
    const char *name;
    std::string faults;
    bool eccFails;  // the planted page fails its ECC (stored ECC bytes cleared)
    bool cleared;
  } const kCases[] = {
      {"no ECC", "", false, true},
      {"ECC fails", "", true, true},
      {"erase does nothing", Fmt("erase-noop:block=%u", top / NAND_BLOCK_SIZE), true, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    BootWithFaults(c.faults.c_str());
    PutChain({{TAG_WCE0, kLen0}});
    PutPage(top, {INFOBLOCK_MAGIC, TAG_WCE1, 0x4200});
    if (c.eccFails) {
      uint8_t *spare = Spare(top);
      spare[15] = 0xFE;
      memset(spare + (Bus8() ? 8 : 2), 0x00, 6);
    }
    g_dwInfoBlockAddress = loaded;
    DmaPage buf = Buffer();
    ASSERT_NE(EraseInfoBlock(), 0u);
    ClearTrace();
    EXPECT_EQ(ClearInfoBlock(buf.p, buf.phys) != 0, c.cleared);
    EXPECT_EQ(BlockErased(top), c.cleared);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().front(), Fmt("WARNING: InfoBlock found at 0x%08X - erasing it", top));
    if (c.cleared) {
      EXPECT_EQ(g_dwInfoBlockAddress, top);
      EXPECT_EQ(Lines().size(), 1u);
    } else {
      EXPECT_EQ(Lines().back(), Fmt("ERROR: InfoBlock at 0x%08X not erased", top));
    }
  }
}

// A block marked bad is neither read for a directory nor erased, whatever its
// first page holds: the boot loader passes over it too.
TEST_P(InfoBlockTest, ClearingLeavesABadBlockAlone) {
  const DWORD top = TopBlock();
  const DWORD bad = top - NAND_BLOCK_SIZE;
  PutChain({{TAG_WCE0, kLen0}});
  PutPage(bad, {INFOBLOCK_MAGIC, TAG_WCE1, 0x4200});
  Bad(bad);
  g_dwInfoBlockAddress = top - 2 * NAND_BLOCK_SIZE;
  DmaPage buf = Buffer();
  ClearTrace();
  EXPECT_NE(ClearInfoBlock(buf.p, buf.phys), 0u);
  EXPECT_EQ(g_dwInfoBlockAddress, top);
  EXPECT_EQ(MainWord(bad, 0), INFOBLOCK_MAGIC);
  EXPECT_EQ(Chip().Counters(bad / NAND_BLOCK_SIZE).erases, 0u);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

// After the rebuild: a directory above the one it wrote is erased, and one
// the rebuild had to write below the top good block does not count, as the
// boot loader reads only the top one.
TEST_P(InfoBlockTest, RebuiltInfoBlockCountsOnlyInTheTopGoodBlock) {
  const DWORD top = TopBlock();
  PutChain({{TAG_WCE0, kLen0}});
  DmaPage buf = Buffer();
  g_dwInfoBlockAddress = top;
  EXPECT_NE(InfoBlockWhereRead(buf.p, buf.phys), 0u);

  g_dwInfoBlockAddress = top - NAND_BLOCK_SIZE;
  PutPage(top, {INFOBLOCK_MAGIC, TAG_WCE1, 0x4200});
  ClearTrace();
  EXPECT_EQ(InfoBlockWhereRead(buf.p, buf.phys), 0u);
  EXPECT_TRUE(BlockErased(top));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         Fmt("WARNING: InfoBlock found at 0x%08X - erasing it", top),
                         Fmt("ERROR: InfoBlock at 0x%08X is below the highest good block 0x%08X",
                             top - NAND_BLOCK_SIZE, top)}));

  // A directory above that cannot be erased fails it before that check.
  BootWithFaults(Fmt("erase-noop:block=%u", top / NAND_BLOCK_SIZE).c_str());
  PutChain({{TAG_WCE0, kLen0}});
  PutPage(top, {INFOBLOCK_MAGIC, TAG_WCE1, 0x4200});
  g_dwInfoBlockAddress = top - NAND_BLOCK_SIZE;
  DmaPage stuck = Buffer();
  ClearTrace();
  EXPECT_EQ(InfoBlockWhereRead(stuck.p, stuck.phys), 0u);
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(), Fmt("ERROR: InfoBlock at 0x%08X not erased", top));
}

TEST_P(InfoBlockTest, NoGoodBlockAboveBlockZero) {
  for (DWORD b = NAND_BLOCK_SIZE; b < Size(); b += NAND_BLOCK_SIZE) MarkBad(b);
  // The flash reader in block 0, its first page looking like a directory:
  // block 0 is never taken for the InfoBlock.
  PutPage(0, {INFOBLOCK_MAGIC, TAG_WCE1, 0x4200});
  Main(0x200)[0] = 0x00;
  DmaPage buf = Buffer(), verify = Buffer();
  EXPECT_EQ(LoadInfoBlock(buf.p, buf.phys), 0u);
  EXPECT_EQ(g_dwInfoBlockAddress, 0u);
  CreateInfoBlock(buf.p, buf.phys);
  EXPECT_EQ(UpdateInfoBlock(buf.p, buf.phys, verify.p, verify.phys), 0u);
  EXPECT_EQ(EraseInfoBlock(), 0u);
  EXPECT_EQ(Chip().TotalErases(), 0u);
  EXPECT_EQ(Chip().TotalPrograms(), 0u);
  EXPECT_EQ(Main(0x200)[0], 0x00);
  EXPECT_EQ(MainWord(0, 0), INFOBLOCK_MAGIC);
  EXPECT_EQ(Lines(), std::vector<std::string>{"ERROR: No InfoBlock to erase"});

  // Block 0 reading bad too (a chip whose every block reads bad): the walk
  // down stops at block 0 rather than wrapping below it.
  MarkBad(0);
  EXPECT_EQ(LoadInfoBlock(buf.p, buf.phys), 0u);
  EXPECT_EQ(g_dwInfoBlockAddress, 0u);
  EXPECT_EQ(EraseInfoBlock(), 0u);
  EXPECT_EQ(Chip().TotalErases(), 0u);
}

}  // namespace
