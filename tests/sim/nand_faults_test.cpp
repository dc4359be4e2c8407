// The fault plan: its text form, each fault's effect on the models, the flash
// file, and the power cut in a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sim/nand_rig.h"

namespace {

using namespace nandtest;
using sim::NandConfig;
using sim::NandFault;
using sim::NandFaultKind;
using sim::NandPart;

// ---- text form -----------------------------------------------------------------------------

struct ParseCase {
  const char *text;
  NandFaultKind kind;
  uint32_t block, op, page, bit;
  double rate;
  uint32_t seed;
};

const ParseCase kParseCases[] = {
    {"bad:block=7", NandFaultKind::kFactoryBad, 7, 0, 0, 0, 0, 1},
    {"program-fail:block=12", NandFaultKind::kProgramFail, 12, 0, 0, 0, 0, 1},
    {"program-fail:op=0x10", NandFaultKind::kProgramFail, NandFault::kAny, 16, 0, 0, 0, 1},
    {"erase-fail:block=3", NandFaultKind::kEraseFail, 3, 0, 0, 0, 0, 1},
    {"erase-fail:op=3", NandFaultKind::kEraseFail, NandFault::kAny, 3, 0, 0, 0, 1},
    {"bitflip:page=100,bit=7", NandFaultKind::kBitFlip, NandFault::kAny, 0, 100, 7, 0, 1},
    {" bitflip: rate=0.25 , seed=9 ", NandFaultKind::kRandomBitFlips, NandFault::kAny, 0, 0, 0, 0.25, 9},
    {"bitflip:rate=1", NandFaultKind::kRandomBitFlips, NandFault::kAny, 0, 0, 0, 1.0, 1},
    {"stuck:ack", NandFaultKind::kStuckAck, NandFault::kAny, 0, 0, 0, 0, 1},
    {"stuck:xio", NandFaultKind::kStuckXio, NandFault::kAny, 0, 0, 0, 0, 1},
    {"stuck:dma", NandFaultKind::kStuckDma, NandFault::kAny, 0, 0, 0, 0, 1},
    {"stuck:busy", NandFaultKind::kStuckBusy, NandFault::kAny, 0, 0, 0, 0, 1},
    {"late-ready:reads=3", NandFaultKind::kLateReady, NandFault::kAny, 0, 0, 0, 0, 1},
    {"status-fail:read=6", NandFaultKind::kStatusFail, NandFault::kAny, 0, 0, 0, 0, 1},
    {"wp", NandFaultKind::kWriteProtect, NandFault::kAny, 0, 0, 0, 0, 1},
    {"powercut:op=40", NandFaultKind::kPowerCut, NandFault::kAny, 40, 0, 0, 0, 1},
    {"powercut:op=40,seed=7", NandFaultKind::kPowerCut, NandFault::kAny, 40, 0, 0, 0, 7},
    {"powercut-clean:op=9", NandFaultKind::kPowerCut, NandFault::kAny, 9, 0, 0, 0, 1},
    {"stuck:busy,op=5", NandFaultKind::kStuckBusy, NandFault::kAny, 5, 0, 0, 0, 1},
    {"stuck:dma, op=2, count=1", NandFaultKind::kStuckDma, NandFault::kAny, 2, 0, 0, 0, 1},
    {"erase-noop:block=4", NandFaultKind::kEraseNoop, 4, 0, 0, 0, 0, 1},
    {"erase-noop:block=4,count=2,pages=3", NandFaultKind::kEraseNoop, 4, 0, 0, 0, 0, 1},
    {"weak-program:page=9,bit=4216", NandFaultKind::kWeakProgram, NandFault::kAny, 0, 9, 4216, 0, 1},
    {"weak-program:page=9,bit=4,bits=2", NandFaultKind::kWeakProgram, NandFault::kAny, 0, 9, 4, 0, 1},
    {"erase-noop:op=5,pages=16", NandFaultKind::kEraseNoop, NandFault::kAny, 5, 0, 0, 0, 1},
    {"weak-program:op=7,bits=2", NandFaultKind::kWeakProgram, NandFault::kAny, 7, 0, 0, 0, 1},
    {"grown-bad:op=0x20", NandFaultKind::kGrownBad, NandFault::kAny, 32, 0, 0, 0, 1},
    {"bitflip:read=12,bits=2", NandFaultKind::kBitFlip, NandFault::kAny, 0, 0, 0, 0, 1},
    {"bitflip:read=3,bit=4216", NandFaultKind::kBitFlip, NandFault::kAny, 0, 0, 4216, 0, 1},
};

TEST(NandFaultText, ParsesEachKindAndFormatsBack) {
  for (const ParseCase &c : kParseCases) {
    SCOPED_TRACE(c.text);
    NandFault f;
    std::string error;
    ASSERT_TRUE(sim::ParseNandFault(c.text, &f, &error)) << error;
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.block, c.block);
    EXPECT_EQ(f.op, c.op);
    EXPECT_EQ(f.page, c.page);
    EXPECT_EQ(f.bit, c.bit);
    EXPECT_EQ(f.rate, c.rate);
    EXPECT_EQ(f.seed, c.seed);
    NandFault again;
    ASSERT_TRUE(sim::ParseNandFault(sim::FormatNandFault(f), &again, &error)) << sim::FormatNandFault(f);
    EXPECT_EQ(sim::FormatNandFault(again), sim::FormatNandFault(f));
    EXPECT_EQ(again.kind, f.kind);
  }
}

TEST(NandFaultText, RefusesMalformedFaultsWithAReason) {
  const char *const bad[] = {
      "",
      "melt",
      "program-fail",
      "program-fail:block=x",
      "program-fail:block=1,op=2",
      "bad",
      "bitflip:page=1",
      "bitflip:page=1,bit=4224",
      "bitflip:rate=2",
      "stuck:foo",
      "stuck",
      "stuck:busy,count=2",
      "stuck:dma,block=1",
      "erase-noop",
      "erase-noop:block=1,pages=32",
      "weak-program:page=1",
      "weak-program:page=1,bit=4223,bits=2",
      "weak-program:page=1,bit=1,bits=0",
      "weak-program:op=0",
      "weak-program:op=1,bit=3",
      "erase-noop:op=1,count=2",
      "erase-noop:op=1,block=2",
      "grown-bad",
      "grown-bad:op=0",
      "grown-bad:block=3",
      "bitflip:read=0",
      "bitflip:read=1,page=3",
      "bitflip:read=1,bit=4223,bits=2",
      "powercut:op=0",
      "wp:block=1",
      "erase-fail:op=-1",
      "bad:block=99999999999",
      "bad:block=",
      "bad:=3",
  };
  for (const char *text : bad) {
    NandFault f;
    std::string error;
    EXPECT_FALSE(sim::ParseNandFault(text, &f, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(NandFaultText, ParsesAListAndKeepsThePlanOnError) {
  sim::NandFaultPlan plan;
  std::string error;
  ASSERT_TRUE(sim::ParseNandFaultList("bad:block=1; wp;;stuck:ack", &plan, &error)) << error;
  ASSERT_EQ(plan.faults.size(), 3u);
  EXPECT_EQ(plan.FactoryBadBlocks(), std::vector<uint32_t>{1});
  EXPECT_FALSE(sim::ParseNandFaultList("bad:block=2;nonsense", &plan, &error));
  EXPECT_NE(error.find("nonsense"), std::string::npos) << error;
  EXPECT_EQ(plan.faults.size(), 3u);
}

// ---- effects on the models ------------------------------------------------------------------

NandConfig WithFaults(NandPart part, const char *faults) {
  NandConfig cfg;
  cfg.present = true;
  cfg.part = part;
  std::string error;
  EXPECT_TRUE(sim::ParseNandFaultList(faults, &cfg.faults, &error)) << error;
  return cfg;
}

void Pattern(uint8_t *data, uint32_t seed) {
  for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>((i * 37 + seed * 11) ^ (i >> 3));
}

// Every bit of `data` that is set is still set in `cells`: only clearing happened.
bool OnlyCleared(const uint8_t *cells, const uint8_t *data) {
  for (int i = 0; i < 512; ++i)
    if ((cells[i] & data[i]) != data[i]) return false;
  return true;
}

TEST(NandFaults, ProgramFailAtABlockLeavesSomeBitsClearedAndSetsFail) {
  Rig rig(WithFaults(NandPart::kNand512W3A, "program-fail:block=3"));
  uint8_t data[512];
  Pattern(data, 1);
  EXPECT_FALSE(rig.ProgramMain(3 * 0x4000 + 0x200, data));
  EXPECT_EQ(rig.Status(), 0xC1);
  const uint8_t *cells = rig.Chip().RawPage(3 * 32 + 1);
  EXPECT_TRUE(OnlyCleared(cells, data));
  EXPECT_NE(0, std::memcmp(cells, data, 512));
  bool anyCleared = false;
  for (int i = 0; i < 512; ++i) anyCleared |= cells[i] != 0xFF;
  EXPECT_TRUE(anyCleared);
  // Other blocks program normally, and the fail bit goes with the next operation.
  EXPECT_TRUE(rig.ProgramMain(4 * 0x4000, data));
  EXPECT_EQ(0, std::memcmp(rig.Chip().RawPage(4 * 32), data, 512));
  EXPECT_EQ(rig.log.Count(), 0u) << rig.log.Text();
}

TEST(NandFaults, NthProgramAndNthEraseFail) {
  Rig rig(WithFaults(NandPart::kK9F5616, "program-fail:op=2;erase-fail:op=2"));
  uint8_t data[512];
  Pattern(data, 2);
  EXPECT_TRUE(rig.ProgramMain(0x4000, data));
  EXPECT_FALSE(rig.ProgramMain(0x4200, data));
  EXPECT_TRUE(rig.ProgramMain(0x4400, data));
  EXPECT_TRUE(rig.ProgramMain(0x4000 + 20 * 0x200, data));
  EXPECT_TRUE(rig.Erase(0x8000));
  EXPECT_FALSE(rig.Erase(0x4000));  // the second erase: the block is left partly erased
  EXPECT_EQ(rig.Status(), 0xC1);
  // A torn erase only sets bits.
  for (uint32_t page : {32u, 33u, 34u, 52u}) {
    const uint8_t *cells = rig.Chip().RawPage(page);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(cells[i] & data[i], data[i]) << "page " << page << " byte " << i;
  }
  EXPECT_TRUE(rig.Erase(0x4000));
  EXPECT_EQ(rig.Chip().RawPage(32 + 20)[0], 0xFF);
  EXPECT_EQ(rig.Chip().TotalPrograms(), 4u);
  EXPECT_EQ(rig.Chip().TotalErases(), 3u);
  EXPECT_EQ(rig.Chip().Counters(1).erases, 2u);
  EXPECT_EQ(rig.log.Count(), 0u) << rig.log.Text();
}

TEST(NandFaults, EraseFailAtABlock) {
  Rig rig(WithFaults(NandPart::kHynix, "erase-fail:block=6"));
  EXPECT_FALSE(rig.Erase(6 * 0x4000));
  EXPECT_TRUE(rig.Erase(7 * 0x4000));
  EXPECT_FALSE(rig.Erase(6 * 0x4000));
}

TEST(NandFaults, BitFlipOnReadLeavesTheArrayAlone) {
  // Bit 7 of main byte 1 and bit 0 of spare byte 15 (bit 4216) of page 100.
  Rig rig(WithFaults(NandPart::kK9F5616, "bitflip:page=100,bit=15;bitflip:page=100,bit=4216"));
  uint8_t out[512], spare[16];
  ASSERT_TRUE(rig.ReadMain(100 * 0x200, out));
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x7F);
  rig.ReadSpare(100 * 0x200, spare);
  EXPECT_EQ(spare[15], 0xFE);
  EXPECT_EQ(rig.Chip().RawPage(100)[1], 0xFF);
  EXPECT_EQ(rig.Chip().RawPage(100)[527], 0xFF);
  ASSERT_TRUE(rig.ReadMain(101 * 0x200, out));
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(rig.Chip().Counters(3).reads, 3u);
}

TEST(NandFaults, RandomBitFlipsAreReproducibleFromTheSeed) {
  // With rate 1 every page load flips one of the page's 4224 bits; a main-area
  // read shows it unless it fell into the spare area.
  auto flips = [](const char *faults) {
    Rig rig(WithFaults(NandPart::kHynix, faults));
    std::vector<int> where;
    uint8_t out[512];
    for (uint32_t p = 0; p < 40; ++p) {
      EXPECT_TRUE(rig.ReadMain(p * 0x200, out));
      int count = 0, at = -1;
      for (int i = 0; i < 512; ++i)
        for (int b = 0; b < 8; ++b)
          if (!(out[i] >> b & 1)) ++count, at = i * 8 + b;
      EXPECT_LE(count, 1);
      where.push_back(at);
    }
    for (uint32_t i = 0; i < rig.Chip().RawSize(); i += 4099) EXPECT_EQ(rig.Chip().Raw()[i], 0xFF);
    return where;
  };
  std::vector<int> a = flips("bitflip:rate=1,seed=7");
  EXPECT_EQ(a, flips("bitflip:rate=1,seed=7"));
  EXPECT_NE(a, flips("bitflip:rate=1,seed=8"));
  EXPECT_LE(std::count(a.begin(), a.end(), -1), 5);
  std::vector<int> none = flips("bitflip:rate=0");
  EXPECT_EQ(std::count(none.begin(), none.end(), -1), 40);
}

TEST(NandFaults, WriteProtectionRefusesProgramAndErase) {
  Rig rig(WithFaults(NandPart::kK9F5616, "wp"));
  rig.Chip().RawPage(32)[0] = 0x12;
  uint8_t data[512] = {};
  EXPECT_FALSE(rig.ProgramMain(0x200, data));
  EXPECT_EQ(rig.Status(), 0x40);
  EXPECT_EQ(rig.Chip().RawPage(1)[0], 0xFF);
  EXPECT_FALSE(rig.Erase(0x4000));
  EXPECT_EQ(rig.Chip().RawPage(32)[0], 0x12);
  EXPECT_EQ(rig.log.Count(), 0u) << rig.log.Text();
}

TEST(NandFaults, StuckBitsNeverSet) {
  for (const char *f : {"stuck:ack", "stuck:xio", "stuck:dma"}) {
    Rig rig(WithFaults(NandPart::kK9F5616, f));
    uint8_t data[512] = {};
    rig.Command(kReadMain);
    bool dma = rig.Dma(rig.bufPhys, 0, 512, 6);
    rig.W(NandController::kAckClear, 0x4000);
    rig.Command(kErase);
    rig.Load(0x4000);
    rig.clock.AdvanceMs(10);
    uint32_t ack = rig.R(NandController::kAckStatus), xio = rig.R(NandController::kXioStatus);
    EXPECT_EQ(dma, std::strcmp(f, "stuck:dma") != 0) << f;
    EXPECT_EQ(ack, std::strcmp(f, "stuck:ack") ? 0x4000u : 0u) << f;
    EXPECT_EQ(xio, std::strcmp(f, "stuck:xio") ? 0x2u : 0u) << f;
    (void)data;
  }
}

// The chip's ready bit against the controller's ack: with late-ready it comes
// only some status reads after the ack, with stuck:busy never (or only for the
// operations the fault names); the status is read at offset 0 only.
TEST(NandFaults, ReadyBitAfterTheAck) {
  struct Case {
    const char *fault;
    int busyReads[2];  // after the first and the second erase; -1: never ready
  };
  for (const Case &c : {Case{"", {0, 0}}, Case{"late-ready:reads=3", {3, 3}}, Case{"stuck:busy", {-1, -1}},
                        Case{"stuck:busy,op=2", {0, -1}}, Case{"stuck:busy,op=1,count=1", {-1, 0}}}) {
    SCOPED_TRACE(c.fault);
    Rig rig(WithFaults(NandPart::kNand512W3A, c.fault));
    EXPECT_EQ(rig.Status() & 0x40, 0x40) << "ready before any operation";
    for (int op = 0; op < 2; ++op) {
      rig.W(NandController::kAckClear, 0x4000);
      rig.Command(kErase);
      rig.Load(0x4000 * (op + 1));
      ASSERT_TRUE(rig.Wait());
      rig.Command(kStatus);
      int busy = 0;
      while (busy < 10 && !(rig.Load(0) & 0x40)) ++busy;
      EXPECT_EQ(busy, c.busyReads[op] < 0 ? 10 : c.busyReads[op]) << "erase " << op + 1;
    }
    EXPECT_EQ(rig.log.Count(), 0u) << rig.log.Text();
    rig.Load(4);
    EXPECT_EQ(rig.log.Count(), 1u) << "a status load away from offset 0";
  }
}

// A DMA stuck from an operation on fails the transfers after it, reads
// included, until the operation after the last one the fault names.
TEST(NandFaults, StuckDmaFromAnOperationForACount) {
  Rig rig(WithFaults(NandPart::kK9F5616, "stuck:dma,op=2,count=1"));
  uint8_t out[512];
  EXPECT_TRUE(rig.ReadMain(0, out)) << "before any operation";
  EXPECT_TRUE(rig.Erase(0x4000));
  EXPECT_TRUE(rig.ReadMain(0, out)) << "after the first operation";
  EXPECT_TRUE(rig.Erase(0x8000));
  EXPECT_FALSE(rig.ReadMain(0, out)) << "after the second";
  EXPECT_FALSE(rig.ReadMain(0x200, out));
  EXPECT_TRUE(rig.Erase(0xC000));
  EXPECT_TRUE(rig.ReadMain(0, out)) << "after the third";
}

// An erase that reports success and erases only the first pages of its block,
// for the first erases of that block; a program that reports success and
// leaves some bits as they were.
TEST(NandFaults, EraseNoopAndWeakProgramReportSuccess) {
  Rig rig(WithFaults(NandPart::kNand512W3A,
                     "erase-noop:block=1,count=1,pages=2;weak-program:page=40,bit=4,bits=2"));
  uint8_t data[512];
  Pattern(data, 3);
  for (uint32_t page = 32; page < 35; ++page) ASSERT_TRUE(rig.ProgramMain(page * 0x200, data));
  EXPECT_TRUE(rig.Erase(0x4000));
  EXPECT_EQ(rig.Chip().RawPage(32)[0], 0xFF);
  EXPECT_EQ(rig.Chip().RawPage(33)[0], 0xFF);
  EXPECT_EQ(0, std::memcmp(rig.Chip().RawPage(34), data, 512)) << "page 2 kept";
  EXPECT_TRUE(rig.Erase(0x4000));
  EXPECT_EQ(rig.Chip().RawPage(34)[0], 0xFF) << "the second erase erases";

  uint8_t zeros[512] = {};
  EXPECT_TRUE(rig.ProgramMain(40 * 0x200, zeros));
  EXPECT_EQ(rig.Chip().RawPage(40)[0], 0x30);
  EXPECT_EQ(rig.Chip().RawPage(40)[1], 0x00);
  EXPECT_EQ(rig.log.Count(), 0u) << rig.log.Text();
}

// The op-counted forms strike the Nth program or erase (counted together) or
// the Nth page read, and only that one; a grown bad block stays bad.
TEST(NandFaults, OpCountedFaultsStrikeTheirOperationOrRead) {
  uint8_t data[512], out[512];
  Pattern(data, 4);
  auto differing = [&](const uint8_t *cells) {
    int bits = 0;
    for (int i = 0; i < 512; ++i) bits += __builtin_popcount(static_cast<unsigned>(cells[i] ^ data[i]));
    return bits;
  };
  {
    // op 1 erase, op 2 program (weak), op 3 program.
    Rig rig(WithFaults(NandPart::kK9F5616, "weak-program:op=2,bits=2;weak-program:op=1"));
    EXPECT_TRUE(rig.Erase(0x4000));
    EXPECT_TRUE(rig.ProgramMain(0x4000, data));
    EXPECT_TRUE(rig.ProgramMain(0x4200, data));
    EXPECT_EQ(differing(rig.Chip().RawPage(32)), 2) << "two bits left unprogrammed";
    EXPECT_TRUE(OnlyCleared(rig.Chip().RawPage(32), data));
    int first = 0;
    while (data[first / 8] & (1u << (first % 8))) ++first;  // the first bit the program clears
    EXPECT_NE(rig.Chip().RawPage(32)[first / 8] & (1u << (first % 8)), 0) << "from the first bit it clears";
    EXPECT_EQ(differing(rig.Chip().RawPage(33)), 0) << "the next program is whole";
  }
  {
    // op 1, 2 programs; op 3 erase (only its first page); op 4 a whole erase.
    Rig rig(WithFaults(NandPart::kNand512W3A, "erase-noop:op=3,pages=1;erase-noop:op=1"));
    EXPECT_TRUE(rig.ProgramMain(0x4000, data));
    EXPECT_TRUE(rig.ProgramMain(0x4400, data));
    EXPECT_TRUE(rig.Erase(0x4000));
    EXPECT_EQ(rig.Chip().RawPage(32)[0], 0xFF);
    EXPECT_EQ(differing(rig.Chip().RawPage(34)), 0) << "page 2 kept";
    EXPECT_TRUE(rig.Erase(0x4000));
    EXPECT_EQ(rig.Chip().RawPage(34)[0], 0xFF);
  }
  {
    // op 2 (a program in block 1) fails, and block 1 fails from then on.
    Rig rig(WithFaults(NandPart::kK9F5616, "grown-bad:op=2"));
    EXPECT_TRUE(rig.ProgramMain(0x4000, data));
    EXPECT_FALSE(rig.ProgramMain(0x4200, data));
    EXPECT_FALSE(rig.Erase(0x4000));
    EXPECT_FALSE(rig.ProgramMain(0x4400, data));
    EXPECT_TRUE(rig.Erase(0x8000)) << "other blocks are whole";
    EXPECT_TRUE(rig.ProgramMain(0x8000, data));
  }
  {
    // The second and third page reads, one and two bits from bit 9.
    Rig rig(WithFaults(NandPart::kHynix, "bitflip:read=2;bitflip:read=3,bit=9,bits=2"));
    const uint8_t expect[4][2] = {{0xFF, 0xFF}, {0xFE, 0xFF}, {0xFF, 0xF9}, {0xFF, 0xFF}};
    for (const auto &e : expect) {
      ASSERT_TRUE(rig.ReadMain(0x200, out));
      EXPECT_EQ(out[0], e[0]);
      EXPECT_EQ(out[1], e[1]);
    }
    EXPECT_EQ(rig.Chip().RawPage(1)[0], 0xFF);
  }
}

// ---- the flash file -------------------------------------------------------------------------

class NandFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfu-nand-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/flash.bin";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  NandConfig FileConfig(NandPart part, const char *faults = "") {
    NandConfig cfg = WithFaults(part, faults);
    cfg.flashFile = path_;
    return cfg;
  }
  // Runs `body` in a child process and returns its exit status (-1: no normal exit).
  template <typename F>
  int InChild(F body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string dir_, path_;
};

TEST_F(NandFileTest, CreatedErasedWithFactoryBadBlocksInDumpFormat) {
  { Rig rig(FileConfig(NandPart::kNand512W3A, "bad:block=9")); }
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 69206016);
  FILE *f = std::fopen(path_.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> page(528);
  std::fseek(f, 9L * 32 * 528, SEEK_SET);
  ASSERT_EQ(std::fread(page.data(), 1, 528, f), 528u);
  std::fclose(f);
  for (int i = 0; i < 528; ++i) EXPECT_EQ(page[i], i == 512 + 5 ? 0x00 : 0xFF) << i;
}

TEST_F(NandFileTest, ProgramsReachTheFileAndSurviveANewProcess) {
  uint8_t data[512];
  Pattern(data, 3);
  int status = InChild([&] {
    Rig rig(FileConfig(NandPart::kK9F5616));
    uint8_t spare[16];
    std::memset(spare, 0xA0, sizeof spare);
    if (!rig.ProgramMain(5 * 0x4000 + 0x600, data) || !rig.ProgramSpare(5 * 0x4000 + 0x600, spare)) _exit(3);
    _exit(0);  // ends without closing anything, like a process that is killed
  });
  ASSERT_EQ(status, 0);
  // The factory bad blocks of a new plan do not touch an existing flash.
  Rig rig(FileConfig(NandPart::kK9F5616, "bad:block=5"));
  EXPECT_EQ(0, std::memcmp(rig.Chip().RawPage(5 * 32 + 3), data, 512));
  EXPECT_EQ(rig.Chip().RawPage(5 * 32 + 3)[512], 0xA0);
  EXPECT_EQ(rig.Chip().RawPage(5 * 32)[512], 0xFF);
  uint8_t out[512];
  ASSERT_TRUE(rig.ReadMain(5 * 0x4000 + 0x600, out));
  EXPECT_EQ(0, std::memcmp(out, data, 512));
}

TEST_F(NandFileTest, FileOfTheWrongSizeIsRefused) {
  sim::NandChip::CreateDumpFile(path_, NandPart::kK9F5616, {});
  sim::ProtocolLog log;
  sim::NandChip chip;
  try {
    chip.Open(FileConfig(NandPart::kHynix), &log);
    FAIL() << "a 32 MB dump opened as a 64 MB part";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("34603008 bytes"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("69206016 bytes"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(chip.IsOpen());
  chip.Open(FileConfig(NandPart::kK9F5616), &log);
  EXPECT_TRUE(chip.IsOpen());
}

TEST_F(NandFileTest, PowerCutDuringAProgramTearsThePageAndEndsTheProcess) {
  uint8_t data[512];
  Pattern(data, 4);
  int status = InChild([&] {
    Rig rig(FileConfig(NandPart::kNand512W3A, "powercut:op=3"));
    rig.ProgramMain(0x4000, data);  // op 1
    rig.Erase(0x8000);              // op 2
    rig.ProgramMain(0x4200, data);  // op 3: the power fails
    _exit(0);
  });
  EXPECT_EQ(status, sim::kPowerCutExitStatus);
  Rig rig(FileConfig(NandPart::kNand512W3A));
  EXPECT_EQ(0, std::memcmp(rig.Chip().RawPage(32), data, 512));
  const uint8_t *torn = rig.Chip().RawPage(33);
  EXPECT_TRUE(OnlyCleared(torn, data));
  EXPECT_NE(0, std::memcmp(torn, data, 512));
  bool anyCleared = false;
  for (int i = 0; i < 512; ++i) anyCleared |= torn[i] != 0xFF;
  EXPECT_TRUE(anyCleared);
}

TEST_F(NandFileTest, PowerCutDuringAnEraseLeavesTheBlockPartlyErased) {
  uint8_t data[512] = {};
  int status = InChild([&] {
    Rig rig(FileConfig(NandPart::kK9F5616, "powercut:op=3"));
    rig.ProgramMain(0x8000, data);               // op 1: page 0 of block 2
    rig.ProgramMain(0x8000 + 20 * 0x200, data);  // op 2: page 20
    rig.Erase(0x8000);                           // op 3: the power fails
    _exit(0);
  });
  EXPECT_EQ(status, sim::kPowerCutExitStatus);
  Rig rig(FileConfig(NandPart::kK9F5616));
  // Every cell moved part of the way: bits only set, the untouched pages erased.
  for (uint32_t page = 64; page < 96; ++page) {
    const uint8_t *cells = rig.Chip().RawPage(page);
    if (page == 64 || page == 84) continue;
    for (uint32_t i = 0; i < 528; ++i) ASSERT_EQ(cells[i], 0xFF) << "page " << page;
  }
}

// One chance per torn erase, set by how far it got: over many tears a page
// survives intact, survives with one flipped bit (ECC-correctable), or is
// damaged beyond its ECC; some tears leave a few flips in the whole block,
// others a block almost erased. Flips only ever set bits.
TEST(NandFaults, TornEraseRangesFromAFewFlipsToAlmostErased) {
  Rig rig(WithFaults(NandPart::kK9F5616, "erase-fail:block=5"));
  const size_t blockBytes = 32u * sim::NandChip::kRawPageSize;
  const uint32_t bitsPerPage = sim::NandChip::kRawPageSize * 8;
  uint8_t *block = rig.Chip().RawPage(5 * 32);
  bool pageIntact = false, pageOneFlip = false, pageDamaged = false;
  double fewest = 1.0, most = 0.0;
  for (int tear = 0; tear < 128; ++tear) {
    std::memset(block, 0x00, blockBytes);  // every bit programmed
    ASSERT_FALSE(rig.Erase(5 * 0x4000));
    uint64_t blockFlips = 0;
    for (uint32_t page = 0; page < 32; ++page) {
      uint32_t flips = 0;
      for (uint32_t i = 0; i < sim::NandChip::kRawPageSize; ++i)
        flips += static_cast<uint32_t>(__builtin_popcount(block[page * sim::NandChip::kRawPageSize + i]));
      pageIntact |= flips == 0;
      pageOneFlip |= flips == 1;
      pageDamaged |= flips >= 2 && flips < bitsPerPage / 2;
      blockFlips += flips;
    }
    const double share = static_cast<double>(blockFlips) / (32.0 * bitsPerPage);
    fewest = std::min(fewest, share);
    most = std::max(most, share);
  }
  EXPECT_TRUE(pageIntact);
  EXPECT_TRUE(pageOneFlip);
  EXPECT_TRUE(pageDamaged);
  EXPECT_LT(fewest, 0.001) << "some erases were cut early";
  EXPECT_GT(most, 0.999) << "some were cut when almost done";
  EXPECT_EQ(rig.log.Count(), 0u) << rig.log.Text();
}

// The share of a block's bits that read erased.
double ErasedShare(const uint8_t *block) {
  uint64_t ones = 0;
  for (size_t i = 0; i < 32u * sim::NandChip::kRawPageSize; ++i)
    ones += static_cast<uint64_t>(__builtin_popcount(block[i]));
  return static_cast<double>(ones) / (32.0 * sim::NandChip::kRawPageSize * 8);
}

// In the child of a power cut: the cut's seed and ErasedShare of the torn
// block to the parent.
struct TornShare {
  uint32_t seed;
  double share;
};
int g_tearPipe = -1;
const uint8_t *g_tornBlock = nullptr;
uint32_t g_tearSeed = 0;
void ReportTornShare() {
  const TornShare t = {g_tearSeed, ErasedShare(g_tornBlock)};
  if (write(g_tearPipe, &t, sizeof t) != sizeof t) _exit(5);
}
bool ForkTear(void *, const NandFault &cut) {
  std::fflush(nullptr);
  g_tearSeed = cut.seed;
  return fork() == 0;
}
void FinishTear(void *, const sim::NandChip &, const char *, uint32_t) {
  ReportTornShare();
  _exit(0);
}

// A power cut tears an erase as far as the cut (operation and seed) says:
// over the seeds of one cut, from a few flipped bits in the whole block to a
// block almost erased, and in between pages that fail their ECC. The seeds
// are swept with the sweep's snapshots of one erase; a plain run with the
// power-cut fault tears as its snapshot does.
TEST(NandFaults, TornEraseCutsSpreadOverTheirSeeds) {
  constexpr uint32_t kSeeds = 40;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto programmedBlock = [&](Rig &rig) {
    uint8_t *block = rig.Chip().RawPage(5 * 32);
    std::memset(block, 0x00, 32u * sim::NandChip::kRawPageSize);  // every bit programmed
    g_tearPipe = fds[1];
    g_tornBlock = block;
  };
  std::vector<double> shares(kSeeds, -1.0);
  {
    Rig rig(WithFaults(NandPart::kK9F5616, ""));
    programmedBlock(rig);
    sim::NandChip::CutSnapshots snapshots;
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
      snapshots.cuts.push_back(sim::PowerCutAt(1, false));
      snapshots.cuts.back().seed = seed;
    }
    snapshots.fork = &ForkTear;
    snapshots.done = &FinishTear;
    rig.Chip().SetCutSnapshots(&snapshots);
    ASSERT_TRUE(rig.Erase(5 * 0x4000));
    rig.Chip().SetCutSnapshots(nullptr);
    for (uint32_t i = 0; i < kSeeds; ++i) {
      TornShare t{};
      ASSERT_EQ(read(fds[0], &t, sizeof t), static_cast<ssize_t>(sizeof t));
      ASSERT_TRUE(t.seed >= 1 && t.seed <= kSeeds);
      shares[t.seed - 1] = t.share;
    }
    while (wait(nullptr) > 0) {
    }
  }
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stderr);  // the chip names the cut there
      const std::string fault = "powercut:op=1,seed=" + std::to_string(seed);
      Rig rig(WithFaults(NandPart::kK9F5616, fault.c_str()));
      programmedBlock(rig);
      g_tearSeed = seed;
      sim::NandChip::SetPowerCutHook(&ReportTornShare);
      rig.Erase(5 * 0x4000);
      _exit(0);
    }
    TornShare t{};
    EXPECT_EQ(read(fds[0], &t, sizeof t), static_cast<ssize_t>(sizeof t));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == sim::kPowerCutExitStatus);
    EXPECT_EQ(t.share, shares[seed - 1]) << "seed " << seed << ": a plain run's cut tears as its snapshot";
  }
  close(fds[0]);
  close(fds[1]);
  std::sort(shares.begin(), shares.end());
  EXPECT_LT(shares.front(), 0.001) << "some cuts came early in the erase";
  EXPECT_GT(shares.back(), 0.999) << "some came when it was almost done";
  const size_t between = static_cast<size_t>(
      std::count_if(shares.begin(), shares.end(), [](double s) { return s > 0.01 && s < 0.99; }));
  EXPECT_GE(between, 4u) << "some left the block half erased";
}

// A clean cut ends the process before the operation touches the array; a
// torn program's leftover bits come from the operation number and the seed,
// so a cut reproduces exactly and two cuts do not tear alike.
TEST_F(NandFileTest, CleanCutLeavesTheOperationUndoneAndTornCutsFollowTheirSeed) {
  uint8_t data[512];
  Pattern(data, 4);
  auto cutAt = [&](const std::string &fault, uint32_t erasedBlockOp) {
    std::remove(path_.c_str());
    int status = InChild([&] {
      Rig rig(FileConfig(NandPart::kNand512W3A, fault.c_str()));
      rig.ProgramMain(0x4000, data);  // op 1
      rig.Erase(0x8000);              // op 2
      if (erasedBlockOp == 3) rig.Erase(0xC000);
      rig.ProgramMain(0x4200, data);  // op 3 or 4
      _exit(0);
    });
    EXPECT_EQ(status, sim::kPowerCutExitStatus) << fault;
    Rig rig(FileConfig(NandPart::kNand512W3A));
    const uint8_t *page = rig.Chip().RawPage(33);
    return std::vector<uint8_t>(page, page + 528);
  };
  const std::vector<uint8_t> clean = cutAt("powercut-clean:op=3", 0);
  EXPECT_TRUE(std::all_of(clean.begin(), clean.end(), [](uint8_t b) { return b == 0xFF; }))
      << "not programmed";
  const std::vector<uint8_t> torn = cutAt("powercut:op=3", 0);
  EXPECT_EQ(cutAt("powercut:op=3", 0), torn) << "the same cut tears the same way";
  EXPECT_NE(cutAt("powercut:op=3,seed=2", 0), torn) << "another seed tears another way";
  EXPECT_NE(cutAt("powercut:op=4", 3), torn) << "another operation tears another way";
  EXPECT_TRUE(OnlyCleared(torn.data(), data));
  EXPECT_NE(0, std::memcmp(torn.data(), data, 512));

  // A clean cut of an erase leaves the block's data whole.
  std::remove(path_.c_str());
  int status = InChild([&] {
    Rig rig(FileConfig(NandPart::kNand512W3A, "powercut-clean:op=2"));
    rig.ProgramMain(0x8000 + 20 * 0x200, data);  // op 1: page 20 of block 2
    rig.Erase(0x8000);                           // op 2: the power fails before it
    _exit(0);
  });
  EXPECT_EQ(status, sim::kPowerCutExitStatus);
  Rig rig(FileConfig(NandPart::kNand512W3A));
  EXPECT_EQ(0, std::memcmp(rig.Chip().RawPage(64 + 20), data, 512));
}

}  // namespace
