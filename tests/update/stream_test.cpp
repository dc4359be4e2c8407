// Image streaming: one file into one write session through the 1 MB chunk
// buffer, checked on the flash through the independent dump reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/update/flash_run_fixture.h"

namespace {

const wchar_t *const kPath = L"\\Storage Card\\image.nb0";
const uint32_t kAt = 0x4000;

class Stream : public FlashRunFixture {
 protected:
  // Boots the box and brings the flash layer up as the run does before it
  // streams the first image.
  void BootAndInit() {
    Boot();
    ULONG phys = 0;
    page_ = static_cast<BYTE *>(AllocPhysMem(0x200, PAGE_READWRITE | PAGE_NOCACHE, 0, 0, &phys));
    ASSERT_NE(page_, nullptr);
    ASSERT_TRUE(InitNandFlash(page_, phys));
    host::Debug().Clear();
  }
  void TearDown() override {
    if (page_ != nullptr) FreePhysMem(page_);
    FlashRunFixture::TearDown();
  }

  BOOL StreamImage(uint32_t at = kAt) {
    progress_.clear();
    SetLastError(0);
    const BOOL bResult = FlashImageFile(kPath, at, dumpreader::kTagWce0, 0x100000, &OnProgress, this);
    lastError_ = GetLastError();
    return bResult;
  }
  std::vector<std::string> ChunkLines() const {
    std::vector<std::string> chunks;
    for (const auto &l : Lines()) {
      if (l.find("bytes written, ") != std::string::npos) chunks.push_back(l);
    }
    return chunks;
  }

  BYTE *page_ = nullptr;
};

struct SizeCase {
  const char *name;
  size_t size;
  std::vector<DWORD> percents;
  std::vector<uint32_t> chunkBytes;
};

class StreamSizes : public Stream, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(StreamSizes, WholeFileInOneSessionWithProgressPerChunk) {
  const SizeCase &c = GetParam();
  Image("image.nb0", c.size, 3);
  BootAndInit();
  ASSERT_TRUE(StreamImage());
  EXPECT_EQ(progress_, c.percents);

  const std::vector<std::string> chunks = ChunkLines();
  ASSERT_EQ(chunks.size(), c.chunkBytes.size());
  // Each chunk's rate is its bytes over its time (a chunk under a
  // millisecond counts one); the whole time is given to the nearest tenth.
  unsigned totalMs = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    unsigned bytes = 0, ms = 0, rate = 0, percent = 0;
    ASSERT_EQ(std::sscanf(chunks[i].c_str(), "0x%X bytes written, %ums (%u Bytes/s), %u%%", &bytes, &ms, &rate,
                          &percent),
              4)
        << chunks[i];
    EXPECT_EQ(bytes, c.chunkBytes[i]) << chunks[i];
    EXPECT_EQ(percent, c.percents[i]) << chunks[i];
    EXPECT_EQ(rate, uint64_t{bytes} * 1000 / std::max(ms, 1u)) << chunks[i];
    totalMs += ms;
  }
  const long tenths = std::lround(totalMs / 100.0);
  char last[64];
  std::snprintf(last, sizeof last, "0x%08zX bytes written OK, %ld.%lds", c.size, tenths / 10, tenths % 10);
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(), last) << totalMs << " ms";
  EXPECT_EQ(host::LiveHandles(), 0u) << "the image file is closed";
  EXPECT_EQ(host::Phys().LiveBlocks(), 1u) << "the chunk buffer is freed; the test's page buffer stays";

  const dumpreader::Dump dump = Flash();
  ExpectSessionHolds(dump, dumpreader::kTagWce0, "image.nb0", 0x100000);
  const dumpreader::Chain chain = dump.Sessions();
  ASSERT_EQ(chain.sessions.size(), 1u);
  EXPECT_EQ(chain.sessions[0].headerAddress, kAt);
  EXPECT_EQ(chain.sessions[0].length, c.size);
  // The tail of the last page is erased-flash 0xFF.
  const uint32_t tail = static_cast<uint32_t>(c.size % 512);
  if (tail != 0) {
    const dumpreader::Extract pages =
        dump.ExtractPages(chain.sessions[0].dataStart, static_cast<uint32_t>(c.size));
    const dumpreader::Page lastPage = dump.ReadPage(pages.pages.back().address);
    EXPECT_EQ(lastPage.status, dumpreader::PageStatus::kOk);
    for (uint32_t i = tail; i < 512; ++i) ASSERT_EQ(lastPage.data[i], 0xFF) << i;
  }
  EXPECT_EQ(host::NandProtocolFaultCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StreamSizes,
    ::testing::Values(SizeCase{"OnePage", 512, {100}, {0x200}},  // under a millisecond
                      // 93 pages take 49 ms of the simulated part: "0.0s", rounded down
                      SizeCase{"NinetyThreePages", 0xBA00, {100}, {0xBA00}},
                      SizeCase{"OneByteOverABlock", 16385, {100}, {0x4001}},
                      SizeCase{"TwoMegabytes", 0x200000, {50, 100, 100}, {0x100000, 0x100000, 0}},
                      SizeCase{"OneAndAHalfMegabytes", 0x180000, {66, 100}, {0x100000, 0x80000}}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_F(Stream, PageWriteFailingInTheSecondChunkEndsTheSessionWithoutHeader) {
  Image("image.nb0", 0x280000, 4);
  // The data of the second megabyte starts in block 1 + 64: a page there fails.
  AddFault("program-fail:block=70");
  BootAndInit();
  EXPECT_FALSE(StreamImage());
  EXPECT_EQ(lastError_, ERR_UPD_WRITE);
  EXPECT_EQ(progress_, (std::vector<DWORD>{40, 80}));  // the failing chunk still reports
  EXPECT_EQ(ChunkLines().size(), 2u);                  // and no third chunk is read
  EXPECT_TRUE(Traced("ERROR writing NAND page (512 bytes)"));
  EXPECT_TRUE(Flash().Sessions().sessions.empty()) << "a header claims the broken image";
}

struct FailureCase {
  const char *name;
  uint32_t physAllocFailAt;  // 1: the test's page buffer, 2: chunk buffer, 3: the session's, 4: header
  uint32_t failReadAfter;    // read fault after this many bytes, or none
  const char *line;
  const char *fault = nullptr;  // a fault of the part, if any
};

class StreamFailures : public Stream, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StreamFailures, FailedImageIsReportedAndHasNoHeader) {
  const FailureCase &c = GetParam();
  Image("image.nb0", 0x14000, 5);
  cfg_.physAllocFailAt = c.physAllocFailAt;
  if (c.failReadAfter != dumpreader::kNoAddress) {
    cfg_.fs.failReadPath = "\\Storage Card\\image.nb0";
    cfg_.fs.failReadAfterBytes = c.failReadAfter;
  }
  if (c.fault != nullptr) AddFault(c.fault);
  BootAndInit();
  EXPECT_FALSE(StreamImage());
  EXPECT_EQ(lastError_, ERR_UPD_WRITE);
  EXPECT_TRUE(Traced(c.line)) << c.line;
  EXPECT_TRUE(Flash().Sessions().sessions.empty());
  EXPECT_EQ(host::NandProtocolFaultCount(), 0u);
  // Whatever failed, no session stays open and its page buffer is released.
  EXPECT_EQ(g_NandWriteSession.dwCurrentAddress, NAND_NO_ADDRESS);
  EXPECT_EQ(g_NandWriteSession.pPageBuffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamFailures,
                         ::testing::Values(FailureCase{"NoChunkBuffer", 2, dumpreader::kNoAddress,
                                                       "ERROR AllocPhysMem()"},
                                           FailureCase{"ReadFails", 0, 0, "ERROR reading from file"},
                                           // The whole file was read: the write's own failure counts.
                                           FailureCase{"PageWriteFails", 0, dumpreader::kNoAddress,
                                                       "ERROR writing NAND page (512 bytes)", "program-fail:block=2"},
                                           // The header page cannot be obtained: the close fails.
                                           FailureCase{"CloseFails", 4, dumpreader::kNoAddress,
                                                       "ERROR: Cannot close write session at 0x00004000"}),
                         [](const auto &param) { return std::string(param.param.name); });

// The close fails after the header page was programmed, when one of its
// buffers cannot be released: the image is whole in the flash under its
// header, but the run reports it failed, and the log says just that.
TEST_F(Stream, CloseThatFailsAfterTheHeaderPageSaysTheSessionIsComplete) {
  for (uint32_t freeCall : {1u, 2u}) {  // the header buffer, then the session's page buffer
    SCOPED_TRACE(freeCall);
    Image("image.nb0", 0x14000, 9);
    cfg_.physFreeFailAt = freeCall;
    BootAndInit();
    EXPECT_FALSE(StreamImage());
    EXPECT_EQ(lastError_, ERR_UPD_WRITE);
    EXPECT_TRUE(Traced("ERROR: Cannot close write session at 0x00004000"));
    EXPECT_TRUE(
        Traced("Session at 0x00004000 is complete in the flash but reported failed: its buffers could "
               "not be released"));
    EXPECT_FALSE(Traced("Session at 0x00004000 ended without header page"));
    ExpectSessionHolds(Flash(), dumpreader::kTagWce0, "image.nb0", 0x100000);
    EXPECT_EQ(g_NandWriteSession.pPageBuffer, nullptr);
  }
}

// The chunk buffer that cannot be freed (the third release, after the
// session's two) fails the image, whole in the flash under its header.
TEST_F(Stream, ChunkBufferThatCannotBeFreedFailsTheImage) {
  Image("image.nb0", 0x14000, 11);
  cfg_.physFreeFailAt = 3;
  BootAndInit();
  EXPECT_FALSE(StreamImage());
  EXPECT_EQ(lastError_, ERR_UPD_FREE_MEM);
  EXPECT_TRUE(Traced("ERROR FreePhysMem()"));
  ExpectSessionHolds(Flash(), dumpreader::kTagWce0, "image.nb0", 0x100000);
}

// A file that shrinks while it is streamed (the card changed under the run):
// the bytes read differ from the size the header would record, so the
// session ends without its header page.
struct Shrink {
  std::filesystem::path file;
  bool done;
};
void ShrinkAfterTheFirstChunk(void *pvContext, DWORD) {
  Shrink *s = static_cast<Shrink *>(pvContext);
  if (!s->done) std::filesystem::resize_file(s->file, 0x180000);
  s->done = true;
}

TEST_F(Stream, FileThatShrinksWhileStreamedGetsNoHeaderPage) {
  Image("image.nb0", 0x280000, 10);
  BootAndInit();
  Shrink shrink{Dir(kCard) / "image.nb0", false};
  SetLastError(0);
  EXPECT_FALSE(
      FlashImageFile(kPath, kAt, dumpreader::kTagWce0, 0x100000, &ShrinkAfterTheFirstChunk, &shrink));
  EXPECT_EQ(GetLastError(), ERR_UPD_WRITE);
  EXPECT_TRUE(Traced("0x00180000 bytes written <> 0x00280000 file size"));
  EXPECT_TRUE(Traced("Session at 0x00004000 ended without header page"));
  EXPECT_TRUE(Flash().Sessions().sessions.empty()) << "a header claims bytes the file did not give";
}

TEST_F(Stream, MissingFileAndRefusedSessionOpenNothing) {
  BootAndInit();
  EXPECT_FALSE(StreamImage());
  EXPECT_EQ(lastError_, ERR_UPD_FILE);
  EXPECT_TRUE(Traced("ERROR opening file \\Storage Card\\image.nb0"));

  Image("image.nb0", 0x4000, 6);
  EXPECT_FALSE(StreamImage(0x4100));  // not on a block boundary
  EXPECT_EQ(lastError_, ERR_UPD_WRITE);
  EXPECT_TRUE(Traced("ERROR: Cannot write to page at 0x00004100"));
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(host::LiveHandles(), 0u) << "the image file is closed";
}

// An image where the bytes written times 100 no longer fit in 32 bits (past
// 42.9 MB), as a 64 MB part holds them: each chunk's percentage is still that
// of the bytes written, its rate that of its own chunk, and the whole time the
// sum of the chunks'. A sparse file (its bytes read as zeros) keeps it cheap.
TEST_F(Stream, ProgressFiguresOfAnImagePastFortyThreeMegabytes) {
  const uint32_t size = 0x2B40000 + 0x1234;
  std::filesystem::path file = Dir(kCard) / "image.nb0";
  std::ofstream(file, std::ios::binary).close();
  std::filesystem::resize_file(file, size);
  BootAndInit();
  ASSERT_TRUE(StreamImage());
  const std::vector<std::string> chunks = ChunkLines();
  ASSERT_EQ(chunks.size(), size / 0x100000 + 1);
  ASSERT_EQ(progress_.size(), chunks.size());
  uint64_t total = 0, totalMs = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    unsigned bytes = 0, ms = 0, rate = 0, percent = 0;
    ASSERT_EQ(std::sscanf(chunks[i].c_str(), "0x%X bytes written, %ums (%u Bytes/s), %u%%", &bytes, &ms, &rate,
                          &percent),
              4)
        << chunks[i];
    total += bytes;
    totalMs += ms;
    const uint64_t expected = (total >> 1) * 100 / (size >> 1);
    EXPECT_EQ(percent, expected) << chunks[i];
    EXPECT_EQ(progress_[i], expected) << i;
    EXPECT_EQ(rate, uint64_t{bytes} * 1000 / std::max(ms, 1u)) << chunks[i];
  }
  EXPECT_EQ(total, size);
  EXPECT_EQ(progress_.back(), 100u);
  char last[64];
  const uint64_t tenths = (totalMs + 50) / 100;
  std::snprintf(last, sizeof last, "0x%08X bytes written OK, %u.%us", size, unsigned(tenths / 10),
                unsigned(tenths % 10));
  EXPECT_EQ(Lines().back(), last);
  const dumpreader::Chain chain = Flash().Sessions();
  ASSERT_EQ(chain.sessions.size(), 1u);
  EXPECT_EQ(chain.sessions[0].length, size);
}

// The chunk buffer is obtained before the session opens: an image that cannot
// be streamed leaves the session already at its place as it was.
TEST_F(Stream, ChunkBufferThatCannotBeObtainedErasesNothing) {
  cfg_.nand.flashFile = (tmp_ / "flash.bin").string();
  Image("image.nb0", 0x14000, 12);
  BootAndInit();
  ASSERT_TRUE(StreamImage());
  const std::vector<uint8_t> before = RawFlash();
  Image("image.nb0", 0x18000, 13);
  cfg_.physAllocFailAt = 2;
  BootAndInit();
  EXPECT_FALSE(StreamImage());
  EXPECT_EQ(lastError_, ERR_UPD_WRITE);
  EXPECT_TRUE(Traced("ERROR AllocPhysMem()"));
  EXPECT_TRUE(RawFlash() == before) << "the flash was changed";
  EXPECT_EQ(host::LiveHandles(), 0u) << "the image file is closed";
}

// A file cut to a single byte after the needed-file check: no division by
// zero in the percentage, and the byte reaches the flash; 0% if it cannot be read.
TEST_F(Stream, FileShrunkBelowTwoBytesReportsAHundredPercent) {
  Image("image.nb0", 1, 7);
  BootAndInit();
  ASSERT_TRUE(StreamImage());
  EXPECT_EQ(progress_, (std::vector<DWORD>{100}));
  ExpectSessionHolds(Flash(), dumpreader::kTagWce0, "image.nb0", 0x100000);

  cfg_.fs.failReadPath = "\\Storage Card\\image.nb0";
  cfg_.fs.failReadAfterBytes = 0;
  BootAndInit();
  EXPECT_FALSE(StreamImage());
  EXPECT_EQ(progress_, (std::vector<DWORD>{0}));
}

// The last pass of a whole-megabyte file reads nothing and takes no virtual
// time: its throughput figure must not divide by zero.
TEST_F(Stream, ChunkUnderOneMillisecondDoesNotStopTheRun) {
  Image("image.nb0", 0x100000, 8);
  BootAndInit();
  ASSERT_TRUE(StreamImage());
  const std::vector<std::string> chunks = ChunkLines();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1], "0x00000000 bytes written, 0ms (0 Bytes/s), 100%");
}

}  // namespace
