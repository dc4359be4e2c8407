// Write sessions: placement of the data pages and the header page over good
// and bad blocks, the header-less session in block 0, and every failure path
// releasing what it obtained.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/nand/nand_fixture.h"

namespace {

using namespace nandtest;

class SessionTest : public NandFixture {
 protected:
  // Content of data page k of an image: every page distinct.
  static void FillData(BYTE *p, DWORD k) {
    for (DWORD i = 0; i < NAND_PAGE_SIZE; ++i)
      p[i] = static_cast<BYTE>((k * 31u + i * 3u + (i >> 7)) & 0xFFu);
  }

  // Writes `length` bytes as pages through an open session; returns how many
  // WriteNandPage calls succeeded.
  DWORD WriteImagePages(DWORD length) {
    DmaPage data = Buffer();
    DWORD written = 0;
    for (DWORD k = 0; k * NAND_PAGE_SIZE < length; ++k) {
      FillData(data.p, k);
      DWORD size = length - k * NAND_PAGE_SIZE;
      if (size > NAND_PAGE_SIZE) size = NAND_PAGE_SIZE;
      if (!WriteNandPage(data.p, data.phys, size)) break;
      ++written;
    }
    return written;
  }

  // Where data page k of a session starting at `start` has to be, passing
  // over the blocks in `bad`: worked out here, independently of the session.
  static std::vector<DWORD> ExpectedPages(DWORD start, DWORD pages, const std::vector<DWORD> &bad,
                                          bool header) {
    auto isBad = [&](DWORD block) { return std::find(bad.begin(), bad.end(), block) != bad.end(); };
    std::vector<DWORD> out;
    DWORD block = start;
    while (isBad(block)) block += NAND_BLOCK_SIZE;
    DWORD page = header ? 1 : 0;
    while (out.size() < pages) {
      if (page == NAND_PAGES_PER_BLOCK) {
        page = 0;
        do block += NAND_BLOCK_SIZE;
        while (isBad(block));
      }
      out.push_back(block + page * NAND_PAGE_SIZE);
      ++page;
    }
    return out;
  }

  void ExpectDataPages(const std::vector<DWORD> &pages) {
    std::vector<uint8_t> expected(NAND_PAGE_SIZE);
    for (DWORD k = 0; k < pages.size(); ++k) {
      FillData(expected.data(), k);
      ASSERT_EQ(MainOf(pages[k]), expected) << "data page " << k << " at " << std::hex << pages[k];
      ASSERT_EQ(SpareOf(pages[k]), ExpectedSpare(expected.data())) << "data page " << k;
    }
  }

  void ExpectHeader(DWORD address, DWORD tag, DWORD length, DWORD param) {
    std::vector<DWORD> words(128, 0);
    words[0] = tag;
    words[1] = length;
    words[2] = tag;
    words[3] = param;
    std::vector<uint8_t> bytes(NAND_PAGE_SIZE);
    memcpy(bytes.data(), words.data(), NAND_PAGE_SIZE);
    EXPECT_EQ(MainOf(address), bytes);
    EXPECT_EQ(SpareOf(address), ExpectedSpare(bytes.data()));
  }

  static bool SessionClosed() {
    return g_NandWriteSession.dwCurrentAddress == NAND_NO_ADDRESS &&
           g_NandWriteSession.pPageBuffer == nullptr;
  }
};

INSTANTIATE_TEST_SUITE_P(Parts, SessionTest, NAND_FIXTURE_PARTS);

struct LayoutCase {
  const char *name;
  DWORD length;
  std::vector<DWORD> bad;  // bad blocks (addresses)
  DWORD firstBlock;        // where the header page lands
  DWORD blocksUsed;        // good blocks the session spans
};

TEST_P(SessionTest, PagesAndHeaderLandInTheGoodBlocks) {
  const DWORD kParam = 0x12345678u;
  static const LayoutCase kCases[] = {
      {"63 pages fill two blocks", 63 * 512, {}, 0x4000, 2},
      {"one byte more needs three", 63 * 512 + 1, {}, 0x4000, 3},
      {"bad first block moves the start", 63 * 512, {0x4000}, 0x8000, 2},
      {"bad block inside the session", 63 * 512 + 1, {0x8000}, 0x4000, 3},
      {"bad blocks at the start and inside", 40 * 512, {0x4000, 0x8000, 0x10000}, 0xC000, 2},
  };
  for (const LayoutCase &c : kCases) {
    SCOPED_TRACE(c.name);
    Boot();
    for (DWORD b : c.bad) MarkBad(b);
    // Old contents everywhere the session may go: each block is erased before use.
    for (DWORD a = 0x4000; a < 0x20000; a += NAND_PAGE_SIZE) Main(a)[7] = 0x00;

    ASSERT_EQ(OpenNandWriteSession(0x4000, TAG_WCE0, c.length, kParam), 1u);
    DWORD pages = (c.length + NAND_PAGE_SIZE - 1) / NAND_PAGE_SIZE;
    ASSERT_EQ(WriteImagePages(c.length), pages);
    ASSERT_EQ(CloseNandWriteSession(), 1u);
    EXPECT_TRUE(SessionClosed());

    std::vector<DWORD> expected = ExpectedPages(0x4000, pages, c.bad, true);
    ExpectDataPages(expected);
    ExpectHeader(c.firstBlock, TAG_WCE0, c.length, kParam);
    // Blocks used: from the first block up to the one holding the last page,
    // bad ones not counted; nothing beyond it was touched.
    DWORD lastBlock = expected.back() & ~(NAND_BLOCK_SIZE - 1);
    DWORD used = 0;
    for (DWORD b = c.firstBlock; b <= lastBlock; b += NAND_BLOCK_SIZE)
      if (std::find(c.bad.begin(), c.bad.end(), b) == c.bad.end()) ++used;
    EXPECT_EQ(used, c.blocksUsed);
    EXPECT_EQ(Main(lastBlock + NAND_BLOCK_SIZE)[7], 0x00);
    EXPECT_EQ(Chip().Counters((lastBlock + NAND_BLOCK_SIZE) / NAND_BLOCK_SIZE).erases, 0u);

    std::vector<std::string> lines = {"Opening session 'WCE0'"};
    for (DWORD b : c.bad) {
      if (b <= lastBlock) lines.push_back(Fmt("WARNING: Block at 0x%08X is bad", b));
    }
    lines.push_back(Fmt("Closing session at 0x%08X", c.firstBlock));
    EXPECT_EQ(Lines(), lines);
  }
}

TEST_P(SessionTest, EmptyAndShortWrites) {
  ASSERT_EQ(OpenNandWriteSession(0x8000, TAG_WCE1, 100, 0), 1u);
  DmaPage data = Buffer();
  memset(data.p, 0xA5, NAND_PAGE_SIZE);
  const uint64_t programs = Chip().TotalPrograms();
  EXPECT_EQ(WriteNandPage(data.p, data.phys, 0), 1u);
  EXPECT_EQ(Chip().TotalPrograms(), programs);
  EXPECT_EQ(g_NandWriteSession.dwCurrentAddress, 0x8200u);
  EXPECT_EQ(WriteNandPage(data.p, data.phys, 100), 1u);  // a whole page all the same
  EXPECT_EQ(g_NandWriteSession.dwCurrentAddress, 0x8400u);
  EXPECT_EQ(MainOf(0x8200), std::vector<uint8_t>(NAND_PAGE_SIZE, 0xA5));
  ASSERT_EQ(CloseNandWriteSession(), 1u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Opening session 'WCE1'", "Nothing to write at 0x00008200",
                                               "Closing session at 0x00008000"}));
}

TEST_P(SessionTest, HeaderlessSessionStaysInBlockZero) {
  // Old contents in block 0; a WCE0 session right behind it.
  Main(0x0)[0] = 0x00;
  Main(0x3E00)[0] = 0x00;
  PutHeader(0x4000, TAG_WCE0, 0x8000);
  const std::vector<uint8_t> wce0 = MainOf(0x4000);

  ASSERT_EQ(OpenNandWriteSession(0, TAG_WCE3, 0x12345, 7), 1u);
  EXPECT_EQ(g_NandWriteSession.dwTag, 0u);
  EXPECT_EQ(g_NandWriteSession.dwImageLength, 0u);
  EXPECT_EQ(g_NandWriteSession.dwImageParam, 0u);
  EXPECT_EQ(WriteImagePages(32 * 512), 32u);  // block 0 is erased by the first page and then full
  EXPECT_EQ(WriteImagePages(512), 0u);        // the next page would go into block 1
  EXPECT_EQ(MainOf(0x4000), wce0);
  EXPECT_EQ(Chip().Counters(1).erases, 0u);
  ASSERT_EQ(CloseNandWriteSession(), 1u);  // no header page

  ExpectDataPages(ExpectedPages(0, 32, {}, false));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Opening session in first flash block => no header page",
                                               "Failed to write 0x00000200 bytes at 0x00004000"}));
}

TEST_P(SessionTest, HeaderlessSessionFailsOnABadBlockZero) {
  MarkBad(0);
  PutHeader(0x4000, TAG_WCE0, 0x8000);
  const std::vector<uint8_t> wce0 = MainOf(0x4000);
  ASSERT_EQ(OpenNandWriteSession(0, 0, 0, 0), 1u);
  EXPECT_EQ(WriteImagePages(3 * 512), 0u);
  ASSERT_EQ(CloseNandWriteSession(), 1u);
  EXPECT_EQ(MainOf(0x4000), wce0);
  EXPECT_TRUE(BlockErased(0x8000));
  EXPECT_EQ(Chip().TotalPrograms(), 0u);
  EXPECT_EQ(Chip().TotalErases(), 0u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Opening session in first flash block => no header page",
                                               "WARNING: Block at 0x00000000 is bad",
                                               "Failed to write 0x00000200 bytes at 0x00000000"}));
}

struct OpenFailCase {
  const char *name;
  DWORD address;  // relative to the InfoBlock address when `fromInfoBlock`
  bool fromInfoBlock;
  std::vector<std::string> lines;  // with %08X for the address
};

TEST_P(SessionTest, FailedOpenReleasesItsBufferAndErasesNothing) {
  g_dwInfoBlockAddress = 0x40000;
  static const OpenFailCase kCases[] = {
      {"inside a block", 0x4200, false, {"ERROR: OpenNandWriteSession(0x%08X) not block aligned"}},
      {"above the InfoBlock", 0x4000, true, {"ERROR: OpenNandWriteSession(0x%08X) exceeds device size"}},
      {"at the InfoBlock",
       0,
       true,
       {"ERROR: Erase address exceeds maximum", "ERROR: Failed to erase first block of session at 0x%08X"}},
  };
  for (const OpenFailCase &c : kCases) {
    SCOPED_TRACE(c.name);
    ClearTrace();
    DWORD address = c.fromInfoBlock ? g_dwInfoBlockAddress + c.address : c.address;
    EXPECT_EQ(OpenNandWriteSession(address, TAG_WCE0, 0x10000, 0), 0u);
    EXPECT_TRUE(SessionClosed());
    EXPECT_EQ(host::Phys().LiveBlocks(), 0u);
    std::vector<std::string> lines;
    for (const std::string &l : c.lines) lines.push_back(Fmt(l.c_str(), address));
    if (c.fromInfoBlock && c.address == 0) lines.insert(lines.begin(), "Opening session 'WCE0'");
    EXPECT_EQ(Lines(), lines);
  }
  EXPECT_EQ(Chip().TotalErases(), 0u);

  // Bad blocks up to the InfoBlock: the open passes over them and runs out.
  ClearTrace();
  MarkBad(0x38000);
  MarkBad(0x3C000);
  EXPECT_EQ(OpenNandWriteSession(0x38000, TAG_WCE2, 0x10000, 0), 0u);
  EXPECT_TRUE(SessionClosed());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Opening session 'WCE2'", "WARNING: Block at 0x00038000 is bad",
                         "WARNING: Block at 0x0003C000 is bad", "ERROR: Erase address exceeds maximum",
                         "ERROR: Failed to erase first block of session at 0x00038000"}));
}

TEST_P(SessionTest, SessionRunningIntoTheInfoBlockFails) {
  g_dwInfoBlockAddress = 0x10000;
  ASSERT_EQ(OpenNandWriteSession(0xC000, TAG_WCE1, 40 * 512, 0), 1u);
  EXPECT_EQ(WriteImagePages(40 * 512), 31u);  // block 3 holds the header page and 31 data pages
  EXPECT_TRUE(BlockErased(0x10000));
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "ERROR: Erase address exceeds maximum");
  EXPECT_EQ(lines.back(), "Failed to write 0x00000200 bytes at 0x00010000");
  AbortNandWriteSession();
}

TEST_P(SessionTest, AbortLeavesNoHeaderAndReleasesTheBuffer) {
  ASSERT_EQ(OpenNandWriteSession(0x4000, TAG_WCE0, 10 * 512, 0), 1u);
  ASSERT_EQ(WriteImagePages(5 * 512), 5u);
  AbortNandWriteSession();
  EXPECT_TRUE(SessionClosed());
  EXPECT_TRUE(PageErased(0x4000));  // no header claims the image
  ExpectDataPages(ExpectedPages(0x4000, 5, {}, true));
  EXPECT_EQ(host::Phys().LiveBlocks(), 1u);  // only the test's own data buffer
  DmaPage data = Buffer();
  EXPECT_EQ(WriteNandPage(data.p, data.phys, 512), 0u);
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(), "ERROR no page buffer for WriteNandPage()");
}

TEST_P(SessionTest, FailedCloseReleasesTheHeaderBuffer) {
  // Open erases, each page is two programs (main, spare): program 7 is the
  // header page's main area.
  BootWithFaults("program-fail:op=7");
  ASSERT_EQ(OpenNandWriteSession(0x4000, TAG_WCE0, 3 * 512, 0), 1u);
  ASSERT_EQ(WriteImagePages(3 * 512), 3u);
  const size_t live = host::Phys().LiveBlocks();  // test buffer + session page buffer
  EXPECT_EQ(CloseNandWriteSession(), 0u);
  EXPECT_EQ(host::Phys().LiveBlocks(), live);  // the header buffer went back
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"ERROR: programming failed", "Failed to write main area",
                                      "ERROR writing header page"}));
  // The session is still open with its page buffer; the abort ends it.
  EXPECT_NE(g_NandWriteSession.pPageBuffer, nullptr);
  AbortNandWriteSession();
  EXPECT_TRUE(SessionClosed());
}

// An open while a session is still open (after a failure the caller did not
// end) starts afresh and releases the first session's page buffer.
TEST_P(SessionTest, OpeningWhileASessionIsOpenReleasesItsPageBuffer) {
  const size_t live = host::Phys().LiveBlocks();
  ASSERT_EQ(OpenNandWriteSession(0x4000, TAG_WCE0, 512, 0), 1u);
  EXPECT_EQ(host::Phys().LiveBlocks(), live + 1);
  ASSERT_EQ(OpenNandWriteSession(0x8000, TAG_WCE1, 512, 0), 1u);
  EXPECT_EQ(host::Phys().LiveBlocks(), live + 1) << "the first page buffer is still held";
  AbortNandWriteSession();
  EXPECT_EQ(host::Phys().LiveBlocks(), live);
}

TEST_P(SessionTest, OutOfMemoryAtOpenAndClose) {
  host::BoxConfig cfg;
  cfg.physAllocFailAt = 1;
  Boot(cfg);
  EXPECT_EQ(OpenNandWriteSession(0x4000, TAG_WCE0, 512, 0), 0u);
  EXPECT_TRUE(SessionClosed());
  EXPECT_EQ(Lines(), std::vector<std::string>{"ERROR no memory for OpenNandWriteSession()"});

  cfg.physAllocFailAt = 3;  // 1: session page buffer, 2: test data buffer, 3: header buffer
  Boot(cfg);
  ASSERT_EQ(OpenNandWriteSession(0x4000, TAG_WCE0, 512, 0), 1u);
  ASSERT_EQ(WriteImagePages(512), 1u);
  EXPECT_EQ(CloseNandWriteSession(), 0u);
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(), "ERROR no memory for CloseNandWriteSession()");
  EXPECT_TRUE(PageErased(0x4000));
  AbortNandWriteSession();
}

}  // namespace
