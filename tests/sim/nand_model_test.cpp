// The NAND chip and controller models driven through their registers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/sim/nand_rig.h"

namespace {

using namespace nandtest;
using sim::NandChip;
using sim::NandConfig;
using sim::NandPart;

// Builds a present chip of the given part with an empty fault plan and every other setting left at
// its default, so the tests below see a fault-free model.
NandConfig Config(NandPart part) {
  NandConfig cfg;
  cfg.present = true;
  cfg.part = part;
  return cfg;
}

// Each TEST_P of this fixture runs once for every part listed in the instantiation below.
class NandModelTest : public ::testing::TestWithParam<NandPart> {};

// kUnknown is included so the ID test can check that an unlisted part matches none of the known ID
// words. The name generator turns each part's info name into the test suffix, so these names must
// be distinct valid test-name characters.
INSTANTIATE_TEST_SUITE_P(Parts, NandModelTest,
                         ::testing::Values(NandPart::kK9F5616, NandPart::kNand512W3A, NandPart::kHynix,
                                           NandPart::kUnknown),
                         [](const ::testing::TestParamInfo<NandPart> &i) {
                           return std::string(sim::GetNandPartInfo(i.param).name);
                         });

TEST_P(NandModelTest, IdWordAsTheBusPresentsIt) {
  Rig rig(Config(GetParam()));
  rig.Command(kReadId);
  // After READ ID, one load at offset 0 returns a whole 32-bit bus word with the ID bytes packed
  // into it.
  uint32_t id = rig.Load(0);
  switch (GetParam()) {
    case NandPart::kK9F5616:
      // The mask keeps bytes 0 and 2 of the word, so only those two ID bytes are compared for this
      // part.
      EXPECT_EQ(id & 0x00FF00FFu, 0x005500ECu);  // one ID byte per bus word, low byte first
      EXPECT_EQ(rig.Chip().DeviceSize(), 0x2000000u);
      break;
    case NandPart::kNand512W3A:
      EXPECT_EQ(id & 0xFFFFu, 0x7620u);
      break;
    case NandPart::kHynix:
      EXPECT_EQ(id & 0xFFFFu, 0x76ADu);
      break;
    // No expected value exists for an unknown part, so the test only requires that its word
    // matches none of the three known patterns.
    case NandPart::kUnknown:
      EXPECT_NE(id & 0xFFFFu, 0x7620u);
      EXPECT_NE(id & 0xFFFFu, 0x76ADu);
      EXPECT_NE(id & 0x00FF00FFu, 0x005500ECu);
      break;
  }
  // 0x4000000 is 64 MiB, twice the 0x2000000 (32 MiB) checked above, and kUnknown is sized like
  // the 64 MB parts.
  if (GetParam() != NandPart::kK9F5616) {
    EXPECT_EQ(rig.Chip().DeviceSize(), 0x4000000u);
  }
  EXPECT_EQ(rig.log.Count(), 0u) << rig.log.Text();
}

TEST_P(NandModelTest, ProgramOnlyClearsBitsAndEraseSetsTheBlock) {
  Rig rig(Config(GetParam()));
  // Blocks are 0x4000 bytes (32 pages of 0x200), so this address is 0x1C600 and page / 512 = 227 =
  // 7 * 32 + 3 indexes the raw page array.
  const uint32_t page = 0x4000 * 7 + 0x200 * 3;  // block 7, page 3
  uint8_t data[512], out[512];
  for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);

  uint8_t erased[512];
  ASSERT_TRUE(rig.ReadMain(page, erased));
  // A freshly opened chip reads fully erased before anything is programmed.
  for (uint8_t b : erased) ASSERT_EQ(b, 0xFF);

  ASSERT_TRUE(rig.ProgramMain(page, data));
  ASSERT_TRUE(rig.ReadMain(page, out));
  EXPECT_EQ(0, std::memcmp(out, data, 512));
  EXPECT_EQ(0, std::memcmp(rig.Chip().RawPage(page / 512), data, 512));

  // A second program with the complement can only clear: every cell ends 0.
  uint8_t inverse[512];
  // data & ~data is 0 for every byte, so a model that ANDs new data into the cells must read back
  // all zeros.
  for (int i = 0; i < 512; ++i) inverse[i] = static_cast<uint8_t>(~data[i]);
  ASSERT_TRUE(rig.ProgramMain(page, inverse));
  ASSERT_TRUE(rig.ReadMain(page, out));
  for (uint8_t b : out) ASSERT_EQ(b, 0x00);

  uint8_t spare[16];
  for (int i = 0; i < 16; ++i) spare[i] = static_cast<uint8_t>(0xF0 | i);
  // The spare area is programmed on its own and sits at bytes 512 to 527 of the 528-byte raw page.
  ASSERT_TRUE(rig.ProgramSpare(page, spare));
  uint8_t readSpare[16];
  rig.ReadSpare(page, readSpare);
  EXPECT_EQ(0, std::memcmp(readSpare, spare, 16));
  EXPECT_EQ(0, std::memcmp(rig.Chip().RawPage(page / 512) + 512, spare, 16));

  // The erase takes the block's first address, and afterwards all 32 raw pages of block 7 are
  // 0xFF.
  ASSERT_TRUE(rig.Erase(0x4000 * 7));
  for (uint32_t p = 7 * 32; p < 8 * 32; ++p)
    for (uint32_t i = 0; i < 528; ++i) ASSERT_EQ(rig.Chip().RawPage(p)[i], 0xFF);
  EXPECT_EQ(rig.Chip().Counters(7).erases, 1u);
  // The per-block count is 3: two main-area programs and one spare program, all on page 3 of block
  // 7.
  EXPECT_EQ(rig.Chip().Counters(7).programs, 3u);
  EXPECT_EQ(rig.log.Count(), 0u) << rig.log.Text();
}

TEST_P(NandModelTest, ProgramTakesItsTimeInPolls) {
  Rig rig(Config(GetParam()));
  uint8_t data[512];
  std::memset(data, 0x5A, sizeof data);
  // The count of ack-status register reads before and after the call gives the number of polls
  // ProgramMain made while waiting.
  uint64_t before = rig.nfc.RegisterReads(NandController::kAckStatus);
  uint64_t t0 = rig.clock.NowNs();
  ASSERT_TRUE(rig.ProgramMain(0, data));
  uint64_t polls = rig.nfc.RegisterReads(NandController::kAckStatus) - before;
  // 200 us of programming at 100 ns a register read.
  EXPECT_GT(polls, 1500u);
  EXPECT_LT(polls, 2500u);
  EXPECT_GE(rig.clock.NowNs() - t0, sim::NandTimings::kProgramNs);
  // The ack bits stay set until cleared.
  EXPECT_EQ(rig.R(NandController::kAckStatus), 0x4000u);
  rig.W(NandController::kAckClear, 0x4000);
  EXPECT_EQ(rig.R(NandController::kAckStatus), 0u);
  EXPECT_EQ(rig.R(NandController::kXioStatus), 0u);
  EXPECT_EQ(rig.log.Count(), 0u) << rig.log.Text();
}

// An erase is started by the ERASE command followed by a load at block 1's address, with no wait
// in between.
TEST(NandModel, StatusRepeatsWithoutANewCommandAndShowsBusy) {
  Rig rig(Config(NandPart::kNand512W3A));
  rig.W(NandController::kAckClear, 0x4000);
  rig.Command(kErase);
  rig.Load(0x4000);
  rig.Command(kStatus);
  // On the first status read the 0x40 ready bit is clear and only 0x80 is set in the low byte.
  EXPECT_EQ(rig.Load(0) & 0xFF, 0x80u);  // busy: not ready
  int polls = 1;
  while ((rig.Load(0) & 0x40) == 0) ++polls;
  EXPECT_GT(polls, 1000);  // 2 ms of erase
  EXPECT_EQ(rig.log.Count(), 0u) << rig.log.Text();
}

// Two parts with different mark layouts: K9F5616 clears spare bytes 0 and 1, while Hynix clears
// byte 5. Block 2047 is the last block of the 32 MB part (32 MiB / 16 KiB = 2048 blocks).
TEST(NandModel, FactoryBadBlockMarksWhereTheLayoutSaysThem) {
  for (NandPart part : {NandPart::kK9F5616, NandPart::kHynix}) {
    NandConfig cfg = Config(part);
    cfg.faults.AddFactoryBad(5);
    cfg.faults.AddFactoryBad(2047);
    Rig rig(cfg);
    for (uint32_t block : {5u, 2047u}) {
      const uint8_t *spare = rig.Chip().RawPage(block * 32) + 512;
      for (uint32_t i = 0; i < 16; ++i) {
        bool mark = part == NandPart::kK9F5616 ? (i == 0 || i == 1) : i == 5;
        EXPECT_EQ(spare[i], mark ? 0x00 : 0xFF) << "block " << block << " byte " << i;
      }
      // Only the first page carries the mark; the main area is erased.
      for (uint32_t i = 0; i < 528; ++i) ASSERT_EQ(rig.Chip().RawPage(block * 32 + 1)[i], 0xFF);
      for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(rig.Chip().RawPage(block * 32)[i], 0xFF);
    }
    // The neighbouring block 4 is not listed as bad and keeps an erased spare.
    EXPECT_EQ(rig.Chip().RawPage(4 * 32)[512 + 5], 0xFF);
  }
}

TEST(NandModel, RecordsTheAccessSequence) {
  NandConfig cfg = Config(NandPart::kK9F5616);
  // With access recording on, the expected sequence shows that Command and Load each produce
  // exactly one bus access.
  cfg.recordAccesses = true;
  Rig rig(cfg);
  rig.Command(kReadSpare);
  rig.Load(0x200);
  const uint32_t base = NandController::kRegBase;
  std::vector<sim::NandAccess> expected = {
      {sim::NandAccess::kRegWrite, base + NandController::kCommand, kReadSpare},
      {sim::NandAccess::kWinRead, rig.win + 0x200, 0xFFFFFFFFu},
  };
  EXPECT_EQ(rig.nfc.Accesses(), expected);
}

// ---- accesses out of protocol -------------------------------------------------------------

struct ProtocolCase {
  const char *name;
  NandPart part;
  // The cases use captureless lambdas, so they convert to this plain function pointer.
  void (*run)(Rig &rig);
  // The test passes if this text appears anywhere in the protocol log.
  const char *expect;  // part of the recorded description
};

// Each case breaks the protocol in one way, and the test only requires that the breach is logged
// with its text.
const ProtocolCase kProtocolCases[] = {
    {"LoadWithNoCommand", NandPart::kHynix, [](Rig &r) { r.Load(0); }, "with no command"},
    {"StoreUnderRead", NandPart::kHynix,
     [](Rig &r) {
       r.Command(kReadSpare);
       r.Store(0, 0);
     },
     "under READ SPARE"},
    {"DmaWithNoCommand", NandPart::kHynix, [](Rig &r) { r.Dma(r.bufPhys, 0, 512, 6); }, "needs READ MAIN"},
    {"DmaToFlashUnderRead", NandPart::kK9F5616,
     [](Rig &r) {
       r.Command(kReadMain);
       r.Dma(r.bufPhys, 0, 512, 7);
     },
     "needs PROGRAM after PTR MAIN"},
    {"DmaToMemoryNeverHandedOut", NandPart::kK9F5616,
     [](Rig &r) {
       r.Command(kReadMain);
       // 0x3000000 was never handed out by the rig's physical allocator.
       r.Dma(0x3000000, 0, 512, 6);
     },
     "never handed out or was freed"},
    {"DmaToFreedMemory", NandPart::kK9F5616,
     [](Rig &r) {
       uint32_t p = 0;
       // The address is taken from a real allocation and then freed, so only the freed state makes
       // the DMA out of protocol.
       void *m = r.phys.Alloc(512, &p);
       r.phys.Free(m);
       r.Command(kReadMain);
       r.Dma(p, 0, 512, 6);
     },
     "never handed out or was freed"},
    {"DmaPastTheBuffer", NandPart::kK9F5616,
     [](Rig &r) {
       r.Command(kReadMain);
       // Running 1024 bytes from the rig's buffer is reported with the same text as memory that
       // was never allocated.
       r.Dma(r.bufPhys, 0, 1024, 6);
     },
     "never handed out or was freed"},
    {"ProgramWhileBusy", NandPart::kK9F5616,
     [](Rig &r) {
       r.W(NandController::kAckClear, 0x4000);
       r.Command(kErase);
       r.Load(0x4000);
       // No Wait comes before the next command, so the chip is still erasing when it arrives.
       r.Command(kPtrSpare);  // no wait
     },
     "while the chip is busy"},
    {"AddressOutsideTheDevice", NandPart::kK9F5616,
     [](Rig &r) {
       r.Command(kReadSpare);
       // 0x2000000 is the first byte past the end of the 32 MiB part.
       r.Load(0x2000000);
     },
     "outside the 32 MB device"},
    {"Word64OnA32MbPart", NandPart::kK9F5616,
     [](Rig &r) { r.W(NandController::kCommand, kStatus | 0x200000u); },
     "carries the 64 MB bit on a 32 MB part"},
    {"Word32OnA64MbPart", NandPart::kNand512W3A, [](Rig &r) { r.W(NandController::kCommand, kStatus); },
     "lacks the 64 MB bit on a 64 MB part"},
    {"PartialProgramsExceeded", NandPart::kNand512W3A,
     [](Rig &r) {
       uint8_t spare[16];
       std::memset(spare, 0xFF, sizeof spare);
       // The fourth spare program after erase exceeds this part's limit of 3.
       for (int i = 0; i < 4; ++i) r.ProgramSpare(0x800, spare);
     },
     "spare area programmed 4 times since erase (limit 3)"},
    {"MainProgrammedThreeTimes", NandPart::kK9F5616,
     [](Rig &r) {
       uint8_t data[512];
       std::memset(data, 0xFF, sizeof data);
       // The third main program on the same page exceeds the limit of 2.
       for (int i = 0; i < 3; ++i) r.ProgramMain(0x800, data);
     },
     "main area programmed 3 times since erase (limit 2)"},
    {"ProgramWithoutPointer", NandPart::kK9F5616, [](Rig &r) { r.Command(kProgram); },
     "without a pointer command"},
    {"EraseNotAtABlock", NandPart::kK9F5616,
     [](Rig &r) {
       r.Command(kErase);
       // 0x4200 is page 1 of block 1, and an erase requires page 0 of a block.
       r.Load(0x4200);
     },
     "not a block address"},
    {"UnknownRegister", NandPart::kK9F5616, [](Rig &r) { r.R(0x100); }, "unknown controller register"},
    {"ReadOfWriteOnlyRegister", NandPart::kK9F5616, [](Rig &r) { r.R(NandController::kCommand); },
     "write-only register NFC_COMMAND"},
    {"WriteToReadOnlyRegister", NandPart::kK9F5616, [](Rig &r) { r.W(NandController::kConfig, 1); },
     "read-only register NFC_CONFIG"},
    {"UnknownCommandWord", NandPart::kK9F5616, [](Rig &r) { r.W(NandController::kCommand, 0xFF); },
     "unknown command word"},
    {"UnknownPhysicalAddress", NandPart::kK9F5616, [](Rig &r) { r.nfc.Read32(0x1C000000); },
     "neither the NAND controller's registers nor its flash window"},
};

class NandProtocolTest : public ::testing::TestWithParam<ProtocolCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, NandProtocolTest, ::testing::ValuesIn(kProtocolCases),
                         [](const ::testing::TestParamInfo<ProtocolCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_P(NandProtocolTest, IsRecordedWithAReadableDescription) {
  Rig rig(Config(GetParam().part));
  GetParam().run(rig);
  // Every case must log at least one entry before its text is searched.
  ASSERT_GE(rig.log.Count(), 1u);
  EXPECT_NE(rig.log.Text().find(GetParam().expect), std::string::npos) << rig.log.Text();
}

// The touch record: the pages whose bytes the run's result depends on (read,
// programmed over, or torn by a failed erase before the run erased them),
// with those bytes, once each in the order first touched; and every page the
// run changed.
TEST(NandModel, TouchRecordNamesWhatTheRunDependedOnAndChanged) {
  NandConfig cfg = Config(NandPart::kK9F5616);
  cfg.recordTouches = true;
  std::string error;
  ASSERT_TRUE(sim::ParseNandFaultList("erase-fail:block=3", &cfg.faults, &error)) << error;
  sim::ProtocolLog log;
  NandChip chip;
  // The chip is driven directly, without the controller, so the touch record reflects only these
  // calls.
  chip.Open(cfg, &log);
  auto fill = [&](uint32_t page, uint8_t v) { std::memset(chip.RawPage(page), v, NandChip::kRawPageSize); };
  // Filling each page with its own number lets the content bytes show which page was captured.
  for (uint32_t page : {5u, 33u, 70u, 100u}) fill(page, static_cast<uint8_t>(page));

  uint8_t reg[NandChip::kRawPageSize];
  const uint8_t zeros[NandChip::kMainSize] = {};
  chip.LoadPage(5, reg);
  // Block 1 covers pages 32 to 63, so page 33 is erased before it is read and is not depended on.
  chip.Erase(1, 0);                    // pages 32-63: what they held does not matter ...
  chip.Program(33, 0, zeros, 512, 0);  // ... nor when programmed after the erase
  chip.LoadPage(33, reg);
  chip.Program(70, 0, zeros, 512, 0);  // programmed over: cells &= data
  chip.LoadPage(5, reg);               // once only
  // Block 3 covers pages 96 to 127, and the failed erase makes all 32 of them depended on and
  // changed.
  chip.Erase(3, 0);                    // fails: a torn erase keeps some of page 100's bits

  const NandChip::Touches t = chip.TakeTouches();
  std::vector<uint32_t> depended = {5, 70};
  for (uint32_t page = 96; page < 128; ++page) depended.push_back(page);
  // Pages appear in first-touch order: 5, then 70, then 96 to 127.
  EXPECT_EQ(t.dependedOn, depended);
  ASSERT_EQ(t.content.size(), depended.size() * NandChip::kRawPageSize);
  EXPECT_EQ(t.content[0], 5);
  EXPECT_EQ(t.content[NandChip::kRawPageSize], 70) << "the bytes before the program";
  // Entries are 5, 70, 96, 97, 98, 99, 100, so page 100 sits at index 2 + 4.
  EXPECT_EQ(t.content[(2 + 4) * NandChip::kRawPageSize], 100) << "page 100 before the failed erase";
  // Page 96 was never filled, so its captured bytes are erased.
  EXPECT_EQ(t.content[2 * NandChip::kRawPageSize], 0xFF) << "page 96, erased";
  std::vector<uint32_t> changed;
  for (uint32_t page = 32; page < 64; ++page) changed.push_back(page);
  changed.push_back(70);
  for (uint32_t page = 96; page < 128; ++page) changed.push_back(page);
  EXPECT_EQ(t.changed, changed);

  cfg.recordTouches = false;
  // Reopening with recording off gives an empty record for later loads.
  chip.Open(cfg, &log);
  chip.LoadPage(5, reg);
  EXPECT_TRUE(chip.TakeTouches().dependedOn.empty()) << "recorded only when asked";
}

}  // namespace
