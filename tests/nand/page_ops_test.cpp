// Page, spare-area and block operations on both bus widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "tests/nand/nand_fixture.h"

namespace {

using namespace nandtest;

class PageOpsTest : public NandFixture {
 protected:
  // A page whose words all differ, so a misplaced word shows.
  static void FillPattern(BYTE *p, DWORD seed) {
    for (DWORD i = 0; i < NAND_PAGE_SIZE; ++i)
      p[i] = static_cast<BYTE>((i * 7u + seed * 13u + (i >> 8)) & 0xFFu);
  }
};

INSTANTIATE_TEST_SUITE_P(Parts, PageOpsTest, NAND_FIXTURE_PARTS);

TEST_P(PageOpsTest, AllFFPageGetsTheSpareImageOfItsBusWidth) {
  DmaPage data = Buffer();
  memset(data.p, 0xFF, NAND_PAGE_SIZE);
  const std::vector<uint8_t> expected =
      Bus8() ? std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0x00, 0x00, 0xC0, 0x00, 0x00, 0xC0, 0xFF, 0xFE}
             : std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x00, 0xC0, 0x00, 0x00, 0xC0,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  ASSERT_TRUE(WritePage(0x8000, data.p, data.phys));
  EXPECT_EQ(SpareOf(0x8000), expected);
  DmaPage verify = Buffer();
  ASSERT_TRUE(WritePageVerified(0x8200, data.p, data.phys, verify.p, verify.phys));
  EXPECT_EQ(SpareOf(0x8200), expected);
  EXPECT_TRUE(Lines().empty());
}

TEST_P(PageOpsTest, VerifiedPageLandsWithItsEccAndReadsBack) {
  DmaPage data = Buffer(), verify = Buffer(), read = Buffer();
  FillPattern(data.p, 1);
  const DWORD address = Size() - NAND_PAGE_SIZE;  // the last page of the device
  ASSERT_TRUE(WritePageVerified(address, data.p, data.phys, verify.p, verify.phys));
  EXPECT_EQ(MainOf(address), std::vector<uint8_t>(data.p, data.p + NAND_PAGE_SIZE));
  EXPECT_EQ(SpareOf(address), ExpectedSpare(data.p));

  memset(read.p, 0, NAND_PAGE_SIZE);
  EXPECT_EQ(ReadNandPage(address, read.p, read.phys, NAND_PAGE_SIZE), NAND_READ_OK);
  EXPECT_EQ(memcmp(read.p, data.p, NAND_PAGE_SIZE), 0);
}

TEST_P(PageOpsTest, ReadNandPageCorrectsOneBitInEachHalfAndFailsOnAStoredEccBit) {
  DmaPage data = Buffer(), read = Buffer();
  FillPattern(data.p, 2);
  ASSERT_TRUE(WritePage(0xC000, data.p, data.phys));

  Main(0xC000)[17] ^= 0x04;   // first half
  Main(0xC000)[300] ^= 0x80;  // second half
  EXPECT_EQ(ReadNandPage(0xC000, read.p, read.phys, NAND_PAGE_SIZE), NAND_READ_CORRECTED);
  EXPECT_EQ(memcmp(read.p, data.p, NAND_PAGE_SIZE), 0);

  Main(0xC000)[17] ^= 0x04;
  Main(0xC000)[300] ^= 0x80;
  Spare(0xC000)[Bus8() ? 12 : 6] ^= 0x10;  // one bit of the second half's stored ECC
  EXPECT_EQ(ReadNandPage(0xC000, read.p, read.phys, NAND_PAGE_SIZE), NAND_READ_FAILED);

  // Both halves are compared: a correctable first half is repaired even
  // though the second half fails.
  Main(0xC000)[3] ^= 0x01;
  EXPECT_EQ(ReadNandPage(0xC000, read.p, read.phys, NAND_PAGE_SIZE), NAND_READ_FAILED);
  EXPECT_EQ(read.p[3], data.p[3]);
}

TEST_P(PageOpsTest, ErasedPageReadsWithoutEccCheck) {
  DmaPage read = Buffer();
  memset(read.p, 0, NAND_PAGE_SIZE);
  EXPECT_EQ(ReadNandPage(0x10000, read.p, read.phys, NAND_PAGE_SIZE), NAND_READ_OK);
  for (DWORD i = 0; i < NAND_PAGE_SIZE; ++i) ASSERT_EQ(read.p[i], 0xFF) << i;
}

TEST_P(PageOpsTest, ReadRangeChecks) {
  DmaPage read = Buffer();
  const uint64_t dmaBefore = host::NandBus().DmaTransfers();
  EXPECT_EQ(ReadMainArea(0x3, read.p, read.phys, 0), 1u);  // nothing to read: no check, no transfer
  EXPECT_EQ(host::NandBus().DmaTransfers(), dmaBefore);
  EXPECT_EQ(ReadMainArea(Size() - 0x200, read.p, read.phys, 512), 1u);  // ends exactly at the device end
  EXPECT_EQ(ReadMainArea(Size() - 0x200, read.p, read.phys, 516), 0u);
  EXPECT_EQ(ReadMainArea(0x202, read.p, read.phys, 4), 0u);
  EXPECT_EQ(ReadMainArea(Size(), read.p, read.phys, 4), 0u);
  // A length near 4 GB must not wrap into a short transfer.
  EXPECT_EQ(ReadMainArea(0x200, read.p, read.phys, 0xFFFFFFFEu), 0u);
  EXPECT_EQ(host::NandBus().DmaTransfers(), dmaBefore + 1);

  alignas(4) BYTE spare[20];
  memset(Spare(0x4600), 0x5A, 16);
  memset(spare, 0, sizeof(spare));
  EXPECT_EQ(ReadSpareArea(0x4600 + 0x123, spare), 1u);  // inside the page: that page's spare area
  EXPECT_EQ(std::vector<uint8_t>(spare, spare + 16), std::vector<uint8_t>(16, 0x5A));
  memset(spare, 0, sizeof(spare));
  EXPECT_EQ(ReadSpareArea(0x4600, spare + 1), 0u);  // unaligned destination: nothing read
  EXPECT_EQ(spare[1], 0);
  EXPECT_EQ(ReadSpareArea(Size(), spare), 0u);
  EXPECT_TRUE(Lines().empty());
}

TEST_P(PageOpsTest, BadBlockMarksAreReadFromTheFirstPageOnly) {
  const DWORD block = 0x20000;
  EXPECT_EQ(IsBadBlock(block), 0u);
  // A mark-like byte in a later page does not count.
  Spare(block + 0x200)[Bus8() ? 5 : 0] = 0x00;
  Spare(block + 0x200)[10] = 0x00;
  EXPECT_EQ(IsBadBlock(block), 0u);

  if (Bus8()) {
    Spare(block)[5] = 0x00;
  } else {
    Spare(block)[10] = 0x7F;  // the second mark alone
  }
  EXPECT_EQ(IsBadBlock(block + 0x1234), 1u);  // any address inside the block

  if (!Bus8()) {
    // Each byte of the two mark words counts alone.
    for (int mark : {0, 1, 10, 11}) {
      for (int b : {0, 1, 10, 11}) Spare(block)[b] = 0xFF;
      Spare(block)[mark] = 0x7F;
      EXPECT_EQ(IsBadBlock(block), 1u) << "mark byte " << mark;
    }
  }
  // Bytes outside the marks do not matter.
  const DWORD other = 0x24000;
  Spare(other)[Bus8() ? 0 : 5] = 0x00;
  Spare(other)[15] = 0x00;
  EXPECT_EQ(IsBadBlock(other), 0u);
}

TEST_P(PageOpsTest, WithBadBlockCheckOffEveryBlockIsGoodAndErased) {
  MarkBad(0x8000);
  Main(0x8000 + 0x400)[0] = 0x00;
  ASSERT_EQ(IsBadBlock(0x8000), 1u);
  g_dwNandFlags |= NAND_FLAG_NO_BADBLOCK;
  EXPECT_EQ(IsBadBlock(0x8000), 0u);
  EXPECT_EQ(EraseBlock(0x8000), 1u);
  EXPECT_TRUE(BlockErased(0x8000));
}

TEST_P(PageOpsTest, EraseBlockSetsTheBlockAndRefusesBadAddresses) {
  Main(0x14000)[5] = 0x00;
  Spare(0x14000 + 31 * 0x200)[3] = 0x00;
  Main(0x18000)[0] = 0x00;  // the next block is left alone
  EXPECT_EQ(EraseBlock(0x14000), 1u);
  EXPECT_TRUE(BlockErased(0x14000));
  EXPECT_EQ(Main(0x18000)[0], 0x00);

  MarkBad(0x1C000);
  EXPECT_EQ(EraseBlock(0x4001), 0u);
  EXPECT_EQ(EraseBlock(Size()), 0u);
  EXPECT_EQ(EraseBlock(0x1C000), 0u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ERROR: Erase address not at start of block",
                                               "ERROR: Erase address exceeds device size",
                                               "ERROR: Block at 0x0001C000 is bad, cannot erase"}));
  // 0x2000000 is the end of the 32 MB part but inside the 64 MB parts.
  EXPECT_EQ(EraseBlock(0x2000000), Bus8() ? 1u : 0u);
}

TEST_P(PageOpsTest, ProgramAddressChecks) {
  DmaPage data = Buffer();
  memset(data.p, 0, NAND_PAGE_SIZE);
  alignas(4) BYTE spare[16] = {};
  EXPECT_EQ(WriteMainArea(0x100, data.p, data.phys), 0u);
  EXPECT_EQ(WriteSpareArea(0x4004, spare), 0u);
  EXPECT_EQ(WriteMainArea(Size(), data.p, data.phys), 0u);
  EXPECT_EQ(WriteSpareArea(Size(), spare), 0u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ERROR: ulAddress not aligned", "ERROR: ulAddress not aligned",
                                               "ERROR: ulAddress exceeds device size",
                                               "ERROR: ulAddress exceeds device size"}));
  EXPECT_EQ(Chip().TotalPrograms(), 0u);
}

TEST_P(PageOpsTest, VerifyNamesTheFirstDifferingByteAndLeavesTheSpareArea) {
  DmaPage data = Buffer(), verify = Buffer();
  FillPattern(data.p, 3);
  data.p[4] = 0x11;
  data.p[5] = 0x22;
  data.p[6] = 0x33;
  Main(0x8400)[5] = 0x00;  // a stuck cell in the second word: 0x22 reads back as 0x00
  Main(0x8400)[6] = 0x00;
  EXPECT_EQ(WritePageVerified(0x8400, data.p, data.phys, verify.p, verify.phys), 0u);
  EXPECT_EQ(Lines(), std::vector<std::string>{"ERROR: Byte 0x00008400 not stored correctly, 00 <> 22"});
  EXPECT_EQ(SpareOf(0x8400), std::vector<uint8_t>(16, 0xFF));  // reads later as a page without ECC

  // The page's last byte is compared too.
  data.p[NAND_PAGE_SIZE - 1] = 0x5A;
  Main(0x8800)[NAND_PAGE_SIZE - 1] = 0x00;
  EXPECT_EQ(WritePageVerified(0x8800, data.p, data.phys, verify.p, verify.phys), 0u);
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Lines()[1], "ERROR: Byte 0x00008800 not stored correctly, 00 <> 5A");
}

TEST_P(PageOpsTest, SpareReadBackDifferenceNamesTheWord) {
  DmaPage data = Buffer();
  memset(data.p, 0xFF, NAND_PAGE_SIZE);
  const std::vector<uint8_t> s = ExpectedSpare(data.p);
  std::vector<std::string> expected;
  // A byte of the spare area's last word, and one of its first, that cannot
  // hold their 0xFF.
  for (const auto &c : {std::pair<DWORD, DWORD>{0x8600, 14}, {0x8A00, 0}}) {
    Spare(c.first)[c.second] = 0x00;
    EXPECT_EQ(WritePage(c.first, data.p, data.phys), 0u);
    const DWORD w = c.second / 4 * 4;
    const DWORD written = s[w] | (s[w + 1] << 8) | (s[w + 2] << 16) | (static_cast<DWORD>(s[w + 3]) << 24);
    const DWORD read = written & ~(0xFFu << (8 * (c.second % 4)));
    expected.push_back(Fmt("ERROR: DWORD 0x%08X not stored correctly, %08X <> %08X", c.first, written, read));
  }
  EXPECT_EQ(Lines(), expected);
}

struct ProgramFaultCase {
  const char *name;
  const char *faults;
  std::vector<std::string> lines;
};

class PageOpsFaultTest : public NandFixture {};
INSTANTIATE_TEST_SUITE_P(Parts, PageOpsFaultTest, NAND_FIXTURE_PARTS);

TEST_P(PageOpsFaultTest, ProgramAndEraseFailuresAreReported) {
  static const ProgramFaultCase kCases[] = {
      {"main program fails", "program-fail:op=1", {"ERROR: programming failed"}},
      {"spare program fails",
       "program-fail:op=2",
       {"ERROR: programming failed", "Failed to write spare area"}},
      {"write protected", "wp", {"ERROR: write protected"}},
      {"DMA never completes", "stuck:dma", {"ERROR: DMA failed in WriteMainArea()"}},
  };
  for (bool verified : {true, false}) {
    for (const ProgramFaultCase &c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (verified ? ", WritePageVerified" : ", WritePage"));
      BootWithFaults(c.faults);
      DmaPage data = Buffer(), verify = Buffer();
      memset(data.p, 0x5A, NAND_PAGE_SIZE);
      EXPECT_EQ(verified ? WritePageVerified(0x4000, data.p, data.phys, verify.p, verify.phys)
                         : WritePage(0x4000, data.p, data.phys),
                0u);
      EXPECT_EQ(Lines(), c.lines);
      EXPECT_EQ(host::NandProtocolFaultCount(), 0u) << host::NandProtocolFaults().Text();
    }
  }
}

TEST_P(PageOpsFaultTest, EraseFailures) {
  BootWithFaults("erase-fail:block=3");
  EXPECT_EQ(EraseBlock(3 * NAND_BLOCK_SIZE), 0u);
  EXPECT_EQ(EraseBlock(4 * NAND_BLOCK_SIZE), 1u);
  EXPECT_EQ(Lines(), std::vector<std::string>{"ERROR: Erase failed"});

  BootWithFaults("wp");
  Main(0x4000)[0] = 0;
  EXPECT_EQ(EraseBlock(0x4000), 0u);
  EXPECT_EQ(Lines(), std::vector<std::string>{"ERROR: Erase - write protected"});
  EXPECT_EQ(Main(0x4000)[0], 0);
}

// The device status read once more after the spare area decides the write:
// a page write reads the status twice after the main area, twice after the
// spare area and twice at the end, so the sixth read is the final one.
TEST_P(PageOpsFaultTest, FinalStatusAfterTheSpareAreaDecidesThePageWrite) {
  for (bool verified : {false, true}) {
    SCOPED_TRACE(verified ? "WritePageVerified" : "WritePage");
    BootWithFaults("status-fail:read=6");
    DmaPage data = Buffer(), verify = Buffer();
    memset(data.p, 0x5A, NAND_PAGE_SIZE);
    const DWORD written = verified ? WritePageVerified(0x4000, data.p, data.phys, verify.p, verify.phys)
                                   : WritePage(0x4000, data.p, data.phys);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(Lines(), std::vector<std::string>{"ERROR: programming failed"});
    EXPECT_EQ(SpareOf(0x4000), ExpectedSpare(data.p)) << "both areas were programmed before";
  }
}

// A chip whose status reads busy after the controller's ack: the status check
// of a program and the erase poll it (at window offset 0, without a new
// command) and log each busy read, as long as the slowest erase of the
// datasheets lasts (about 20,000 reads of 100 ns), and give up on a chip that
// stays busy after 65,536 reads, with a timeout.
TEST_P(PageOpsFaultTest, BusyChipIsPolledForItsBoundOfReads) {
  struct Case {
    const char *fault;
    bool erase;  // EraseBlock, else WriteMainArea and its status check
    DWORD result;
    size_t busyLines;
    const char *last;  // the line after them, when the wait gives up
  } const kCases[] = {
      {"late-ready:reads=20000", false, 1, 20000, nullptr},
      {"late-ready:reads=20000", true, 1, 20000, nullptr},
      {"stuck:busy", false, 0, 65535, "ERROR: Timeout (NAND busy)"},
      {"stuck:busy", true, 0, 65535, "ERROR: Erase - timeout (NAND busy)"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.fault) + (c.erase ? ", erase" : ", program"));
    BootWithFaults(c.fault);
    DmaPage data = Buffer();
    memset(data.p, 0, NAND_PAGE_SIZE);
    ClearTrace();
    EXPECT_EQ(c.erase ? EraseBlock(0x8000) : WriteMainArea(0x8000, data.p, data.phys), c.result);
    const std::vector<std::string> lines = Lines();
    const char *busy = c.erase ? "Erase; NAND busy, waiting..." : "NAND busy, waiting...";
    EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), busy)), c.busyLines);
    ASSERT_EQ(lines.size(), c.busyLines + (c.last != nullptr ? 1u : 0u));
    if (c.last != nullptr) {
      EXPECT_EQ(lines.back(), c.last);
    }
  }
}

// A controller whose ack never comes: each program and the erase give up
// after the one wait that timed out, naming it, without going on to the
// chip's status (a second full wait on a dead controller).
TEST_P(PageOpsFaultTest, ControllerWaitThatTimesOutEndsTheOperation) {
  enum Op { kErase, kMain, kSpare };
  struct Case {
    Op op;
    const char *line;
  } const kCases[] = {
      {kErase, "ERROR: Timeout in EraseBlock"},
      {kMain, "ERROR: Timeout in WriteMainArea"},
      {kSpare, "ERROR: Timeout in WriteSpareArea"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.line);
    BootWithFaults("stuck:ack");
    DmaPage data = Buffer();
    memset(data.p, 0, NAND_PAGE_SIZE);
    const DWORD timeouts = g_dwNandTimeouts;
    ClearTrace();
    const DWORD result = c.op == kErase  ? EraseBlock(0x8000)
                         : c.op == kMain ? WriteMainArea(0x8000, data.p, data.phys)
                                         : WriteSpareArea(0x8000, data.p);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(g_dwNandTimeouts - timeouts, 1u);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"ERROR: Timeout (ack done)", c.line}));
  }
}

}  // namespace
