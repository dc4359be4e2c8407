// Controller access of the flash layer (NandDma, WaitNandReady,
// CheckNandStatus) against the simulated controller of a booted box.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/box.h"
#include "host/nand_bus.h"
#include "nand/nand.h"
#include "platform/hw.h"

namespace {

using sim::NandAccess;
using sim::NandController;
using sim::NandPart;

constexpr DWORD kWindow = 0xB1800000u;  // the default controller setup: base 0x10000000, index 3

class NfcTest : public ::testing::Test {
 protected:
  // Each test calls Boot before anything else. A fault list that fails to parse ends only Boot,
  // through the ASSERT, with the error shown. The allocated 512-byte buffer's physical address
  // goes into bufPhys_ for the DMA.
  void Boot(NandPart part, const std::string &faults = "", bool record = false) {
    host::BoxConfig cfg;
    cfg.nand.present = true;
    cfg.nand.part = part;
    cfg.nand.recordAccesses = record;
    std::string error;
    ASSERT_TRUE(sim::ParseNandFaultList(faults, &cfg.nand.faults, &error)) << error;
    host::BootBox(cfg);
    g_pFlashWindow = kWindow;
    // The K9F5616 runs with no flags; the other parts run with the 8-bit and 64 MB flags.
    g_dwNandFlags = part == NandPart::kK9F5616 ? 0 : (NAND_FLAG_8BIT | NAND_FLAG_64MB);
    buf_ = static_cast<BYTE *>(AllocPhysMem(512, 0x204, 0, 0, &bufPhys_));
    ASSERT_NE(buf_, nullptr);
  }
  void TearDown() override {
    if (buf_) FreePhysMem(buf_);
    EXPECT_EQ(host::NandProtocolFaultCount(), 0u) << host::NandProtocolFaults().Text();
    host::ShutdownBox();
  }
  // Masks window plus offset to a 29-bit physical address, for example 0xB1800000 + 0x200 gives
  // 0x11800200, the form the bus records and NandDma is given.
  static DWORD Flash(DWORD address) { return (g_pFlashWindow + address) & 0x1FFFFFFFu; }
  // The count is cumulative since the box booted, so tests either subtract a value taken earlier
  // or read it right after Boot.
  static uint64_t Reads(uint32_t reg) { return host::NandBus().RegisterReads(reg); }
  static size_t CountLines(const std::string &text) {
    size_t n = 0;
    // The bool adds 0 or 1, so only exact line matches are counted.
    for (const std::string &l : host::Debug().Lines()) n += l == text;
    return n;
  }
  // Starts a main-area program of `address` as the page operations do, up to the DMA.
  DWORD ProgramMain(DWORD address) {
    // The steps run in a fixed order: ack clear, pointer command, address load through the window,
    // program command, then the DMA. The status and wait tests rely on this order.
    HwWrite32(NFC_ACK_CLEAR, NFC_ACK_DONE);
    HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_PTR_MAIN));
    // The loaded value is discarded; only the window offset of the load matters.
    HwRead32(g_pFlashWindow + address);
    HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_PROGRAM));
    // The result is 1 when the DMA completes and 0 when polling gives up.
    return NandDma(bufPhys_, Flash(address), 512, NFC_DMA_TO_FLASH);
  }

  BYTE *buf_ = nullptr;
  ULONG bufPhys_ = 0;
};

TEST_F(NfcTest, DmaWritesItsRegistersInOrderAndPollsUntilComplete) {
  Boot(NandPart::kK9F5616, "", true);
  uint8_t *raw = host::NandFlash().RawPage(1);
  for (int i = 0; i < 512; ++i) raw[i] = static_cast<uint8_t>(i ^ 0x3C);
  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_READ_MAIN));
  host::NandBus().ClearAccesses();

  // 512 bytes are written to the count register as 128, a count of 32-bit words, as the expected
  // writes below show.
  ASSERT_EQ(NandDma(bufPhys_, Flash(0x200), 512, NFC_DMA_TO_MEMORY), 1u);
  EXPECT_EQ(0, std::memcmp(buf_, raw, 512));

  const std::vector<NandAccess> &acc = host::NandBus().Accesses();
  const DWORD phys = 0x1FFFFFFFu;
  const std::vector<NandAccess> writes = {
      {NandAccess::kRegWrite, NFC_DMA_COUNT & phys, 128},
      {NandAccess::kRegWrite, NFC_DMA_FLASH_ADDR & phys, Flash(0x200)},
      {NandAccess::kRegWrite, NFC_DMA_MEM_ADDR & phys, bufPhys_},
      {NandAccess::kRegWrite, NFC_DMA_CLEAR & phys, 0x1000},
      {NandAccess::kRegWrite, NFC_DMA_CTRL & phys, 0x296},
  };
  // Besides the five setup writes, there must be at least one status poll.
  ASSERT_GT(acc.size(), writes.size());
  EXPECT_EQ(std::vector<NandAccess>(acc.begin(), acc.begin() + 5), writes);
  for (size_t i = 5; i < acc.size(); ++i) {
    EXPECT_EQ(acc[i].kind, NandAccess::kRegRead);
    EXPECT_EQ(acc[i].phys, NFC_DMA_STATUS & phys);
    EXPECT_EQ(acc[i].value, i + 1 == acc.size() ? 0x1000u : 0u);  // stops at the first complete read
  }
}

TEST_F(NfcTest, DmaToFlashProgramsThePage) {
  Boot(NandPart::kNand512W3A);
  for (int i = 0; i < 512; ++i) buf_[i] = static_cast<BYTE>(255 - i);
  // Block 9 at 0x4000 bytes per block, offset 0x400 is its page 2, so raw page 9 * 32 + 2 = 290 is
  // checked.
  ASSERT_EQ(ProgramMain(0x4000 * 9 + 0x400), 1u);
  ASSERT_EQ(WaitNandReady(), 1u);
  ASSERT_EQ(CheckNandStatus(), 1u);
  EXPECT_EQ(0, std::memcmp(host::NandFlash().RawPage(9 * 32 + 2), buf_, 512));
}

TEST_F(NfcTest, DmaCompleteAtTheFirstPollReturnsAtOnce) {
  Boot(NandPart::kK9F5616);
  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_READ_MAIN));
  uint64_t before = Reads(NandController::kDmaStatus);
  // Four bytes are a single word, which is why one status read is enough.
  EXPECT_EQ(NandDma(bufPhys_, Flash(0), 4, NFC_DMA_TO_MEMORY),
            1u);  // two bus cycles: done before the first read
  EXPECT_EQ(Reads(NandController::kDmaStatus) - before, 1u);
}

TEST_F(NfcTest, DmaThatNeverCompletesGivesUpAfter65535Reads) {
  Boot(NandPart::kK9F5616, "stuck:dma");
  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_READ_MAIN));
  EXPECT_EQ(NandDma(bufPhys_, Flash(0), 512, NFC_DMA_TO_MEMORY), 0u);
  // The count is taken right after Boot, so it is the whole poll budget: 0xFFFF = 65535 reads.
  // NandDma itself writes no debug line.
  EXPECT_EQ(Reads(NandController::kDmaStatus), 0xFFFFu);
  EXPECT_TRUE(host::Debug().Lines().empty());  // the caller logs
}

struct WaitCase {
  const char *name;
  const char *fault;
  DWORD result;
  uint64_t ackReads;  // 0: not checked
  // The ready case reads the XIO status once after the ack. A stuck ack ends the wait before any
  // XIO read.
  uint64_t xioReads;
  const char *line;
};

// Each stuck case exhausts 0x1000000 = 16,777,216 polls of its status before logging its timeout.
const WaitCase kWaitCases[] = {
    {"Ready", "", 1, 0, 1, nullptr},
    {"AckNeverSet", "stuck:ack", 0, 0x1000000, 0, "ERROR: Timeout (ack done)"},
    {"XioNeverSet", "stuck:xio", 0, 0, 0x1000000, "ERROR: Timeout (xio ack)"},
};

class NfcWaitTest : public NfcTest, public ::testing::WithParamInterface<WaitCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, NfcWaitTest, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_P(NfcWaitTest, WaitsForAckThenXio) {
  const WaitCase &c = GetParam();
  Boot(NandPart::kHynix, c.fault);
  std::memset(buf_, 0xA5, 512);
  ASSERT_EQ(ProgramMain(0x200), 1u);
  // The clock is read after the DMA, so the elapsed time covers only WaitNandReady, with 20 µs of
  // slack.
  uint64_t dmaEnd = host::Clock().NowNs();
  EXPECT_EQ(WaitNandReady(), c.result);
  if (c.ackReads) {
    EXPECT_EQ(Reads(NandController::kAckStatus), c.ackReads);
  }
  EXPECT_EQ(Reads(NandController::kXioStatus), c.xioReads);
  std::vector<std::string> lines = host::Debug().Lines();
  if (c.line) {
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  } else {
    EXPECT_TRUE(lines.empty());
    // The wait lasted the program time of the part, counted in polls.
    EXPECT_GE(host::Clock().NowNs() - dmaEnd, sim::NandTimings::kProgramNs - 20000);
  }
}

struct StatusCase {
  const char *name;
  const char *fault;
  DWORD status;  // the device status byte the check sees
  DWORD result;
  const char *line;
};

// By the access count checked below, a status with NAND_STATUS_NOT_WP set takes two window loads,
// and the write-protected one takes one.
const StatusCase kStatusCases[] = {
    {"ReadyNotProtected", "", 0xC0, 1, nullptr},
    {"WriteProtectedThoughReady", "wp", 0x40, 0, "ERROR: write protected"},
    {"ProgramFailed", "program-fail:block=0", 0xC1, 0, "ERROR: programming failed"},
};

class NfcStatusTest : public NfcTest, public ::testing::WithParamInterface<StatusCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, NfcStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_P(NfcStatusTest, ReportsTheDeviceStatus) {
  const StatusCase &c = GetParam();
  // Both bus widths boot in turn, with the same fault, inside one test.
  for (NandPart part : {NandPart::kK9F5616, NandPart::kNand512W3A}) {
    SCOPED_TRACE(sim::GetNandPartInfo(part).name);
    Boot(part, c.fault, true);
    std::memset(buf_, 0x00, 512);
    ASSERT_EQ(ProgramMain(0x200), 1u);
    ASSERT_EQ(WaitNandReady(), 1u);
    host::NandBus().ClearAccesses();
    EXPECT_EQ(CheckNandStatus(), c.result);
    // One STATUS command, then loads at window offset 0 whose low byte is the status.
    const std::vector<NandAccess> &acc = host::NandBus().Accesses();
    ASSERT_GE(acc.size(), 2u);
    EXPECT_EQ(acc[0],
              (NandAccess{NandAccess::kRegWrite, NFC_COMMAND & 0x1FFFFFFFu, NandCommand(NFC_CMD_STATUS)}));
    for (size_t i = 1; i < acc.size(); ++i) {
      EXPECT_EQ(acc[i].kind, NandAccess::kWinRead);
      EXPECT_EQ(acc[i].phys, Flash(0));
      EXPECT_EQ(acc[i].value & 0xFF, c.status);
    }
    EXPECT_EQ(acc.size(), c.status & NAND_STATUS_NOT_WP ? 3u : 2u);
    std::vector<std::string> lines = host::Debug().Lines();
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // Ends each boot by hand. Clearing buf_ keeps the fixture's own TearDown from freeing the
    // buffer a second time; that TearDown only checks faults and shuts down again.
    TearDown();
    buf_ = nullptr;
  }
}

// An erase of block 1 (0x4000) is started with no wait for the controller, so the chip is still
// busy when the status check begins.
TEST_F(NfcTest, BusyDeviceIsPolledWithoutANewCommandUntilReady) {
  Boot(NandPart::kK9F5616, "", true);
  HwWrite32(NFC_ACK_CLEAR, NFC_ACK_DONE);
  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_ERASE));
  HwRead32(g_pFlashWindow + 0x4000);
  host::NandBus().ClearAccesses();
  EXPECT_EQ(CheckNandStatus(), 1u);  // the erase is still running: polled until ready
  // One STATUS command, then only status loads at window offset 0.
  const std::vector<NandAccess> &acc = host::NandBus().Accesses();
  ASSERT_GT(acc.size(), 2u);
  EXPECT_EQ(acc[0],
            (NandAccess{NandAccess::kRegWrite, NFC_COMMAND & 0x1FFFFFFFu, NandCommand(NFC_CMD_STATUS)}));
  for (size_t i = 1; i < acc.size(); ++i) {
    ASSERT_EQ(acc[i].kind, NandAccess::kWinRead) << "access " << i;
    ASSERT_EQ(acc[i].phys, Flash(0)) << "access " << i;
  }
  size_t busy = CountLines("NAND busy, waiting...");
  // Every debug line must be a busy line, and there must be more than 100 of them, one per poll.
  EXPECT_GT(busy, 100u);
  EXPECT_EQ(host::Debug().Lines().size(), busy);
  // Raw page 32 is the first page of block 1. All 528 bytes, the 512-byte main area plus the
  // 16-byte spare area, must read as erased.
  for (uint32_t i = 0; i < 528; ++i) ASSERT_EQ(host::NandFlash().RawPage(32)[i], 0xFF);
}

}  // namespace
