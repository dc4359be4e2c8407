// The batched clock cost of status polls (sim::NandController) against the
// plain path where every access advances the clock by itself: one update with
// faults, run both ways, must end at the same virtual time with the same
// flash bytes, trace, register accesses and poll counts.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "host/nand_bus.h"
#include "nand/nand.h"
#include "platform/hw.h"
#include "update/update.h"

void PollFromAnotherFile(DWORD dwUncachedAddress, unsigned count);  // other_file_poller.cpp

namespace {

struct RunResult {
  BOOL ok = 0;
  DWORD error = 0;
  uint64_t endNs = 0;
  std::string trace;
  std::vector<uint8_t> flash;
  std::vector<sim::NandAccess> accesses;
  uint64_t ackPolls = 0, xioPolls = 0, dmaPolls = 0;
};

class PollBatchingTest : public CardFixture {
 protected:
  void SetUp() override {
    CardFixture::SetUp();
    AddRoot("Storage Card", true);
    const std::filesystem::path card = Dir("Storage Card");
    WriteSized(card / "flashreader.nb0", 0x4000);
    WriteSized(card / "wince0.nb0", 0x9000);
    WriteSized(card / "wince1.nb0", 0x4000);
    WriteSized(card / "eboot.nb0", 0x4000);
    WriteSized(card / "Zarnith_256M_0_t.mi", 0x8200);
    WriteSized(card / "Zarnith_256M_1_t.mi", 0x4000);
    cfg_.nand.present = true;
    cfg_.nand.part = sim::NandPart::kNand512W3A;
    cfg_.nand.recordAccesses = true;
  }

  RunResult Run(const std::string &faults, bool batched) {
    host::BoxConfig config = cfg_;
    std::string error;
    EXPECT_TRUE(sim::ParseNandFaultList(faults, &config.nand.faults, &error)) << error;
    config.nand.batchPolls = batched;
    host::BootBox(config);
    RunResult r;
    UPDATE_INFO info = {1, L"Storage Card", IMG_ALL, nullptr, nullptr, nullptr, 0};
    SetLastError(0);
    r.ok = UpdateFlash(&info);
    r.error = GetLastError();
    r.endNs = host::Clock().NowNs();
    r.trace = host::Debug().Raw();
    const sim::NandChip &chip = host::NandFlash();
    r.flash.assign(chip.Raw(), chip.Raw() + chip.RawSize());
    const sim::NandController &nfc = host::NandBus();
    r.accesses = nfc.Accesses();
    r.ackPolls = nfc.RegisterReads(sim::NandController::kAckStatus);
    r.xioPolls = nfc.RegisterReads(sim::NandController::kXioStatus);
    r.dmaPolls = nfc.RegisterReads(sim::NandController::kDmaStatus);
    EXPECT_EQ(host::NandProtocolFaultCount(), 0u) << host::NandProtocolFaults().Text();
    host::ShutdownBox();
    return r;
  }
};

TEST_F(PollBatchingTest, BatchedRunIsTheUnbatchedRunToTheNanosecond) {
  struct Case {
    const char *faults;
    bool finishes;
  } const cases[] = {
      // The InfoBlock's first two blocks fail to erase and to program: the
      // run moves on and finishes, with every wait and every chunk's tick
      // count in the trace.
      {"erase-fail:op=1;program-fail:block=4094", true},
      // A session block that fails to erase and a later failed program, with a
      // bit flipped on every read of a written page.
      {"erase-fail:op=6;program-fail:op=700;bitflip:page=70,bit=9", false},
      // A DMA-complete bit that never comes: each DMA waits out its 65,535
      // polls (not a multiple of the batch) before the next step reads the clock.
      {"stuck:dma", false},
  };
  // With every access recorded (its order), and without (the batched path
  // then also skips the polls that are sure to read 0).
  for (const Case &c : cases)
    for (bool record : {true, false}) {
      SCOPED_TRACE(std::string(c.faults) + (record ? ", recorded" : ", not recorded"));
      cfg_.nand.recordAccesses = record;
      const RunResult plain = Run(c.faults, false);
      const RunResult batched = Run(c.faults, true);
      EXPECT_EQ(plain.ok != 0, c.finishes) << plain.trace;
      EXPECT_EQ(batched.ok, plain.ok);
      EXPECT_EQ(batched.error, plain.error);
      EXPECT_EQ(batched.endNs, plain.endNs);
      EXPECT_EQ(batched.trace, plain.trace);
      EXPECT_TRUE(batched.flash == plain.flash) << "flash bytes differ";
      EXPECT_EQ(batched.ackPolls, plain.ackPolls);
      EXPECT_EQ(batched.xioPolls, plain.xioPolls);
      EXPECT_EQ(batched.dmaPolls, plain.dmaPolls);
      EXPECT_GT(plain.ackPolls + plain.dmaPolls, 1000u) << "the run polled";
      ASSERT_EQ(batched.accesses.size(), plain.accesses.size());
      EXPECT_TRUE(batched.accesses == plain.accesses) << "register accesses differ";
    }
}

// The thread that polls reads the clock exactly in the middle of a batch;
// another thread sees it late by less than one batch, never ahead.
TEST_F(PollBatchingTest, OtherThreadsSeeTheClockAtMostOneBatchLate) {
  cfg_.nand.recordAccesses = false;
  host::BootBox(cfg_);
  sim::NandController &nfc = host::NandBus();
  const uint32_t ack = sim::NandController::kRegBase + sim::NandController::kAckStatus;
  const uint64_t start = host::Clock().NowNs();
  for (uint32_t i = 0; i < sim::NandController::kPollBatch + 5; ++i) (void)HwRead32(0xA0000000u | ack);
  uint64_t seenElsewhere = 0;
  std::thread([&] { seenElsewhere = host::Clock().NowNs(); }).join();
  const uint64_t exact = start + (sim::NandController::kPollBatch + 5) * sim::NandController::kRegAccessNs;
  EXPECT_EQ(seenElsewhere, start + sim::NandController::kPollBatch * sim::NandController::kRegAccessNs);
  EXPECT_LT(exact - seenElsewhere, sim::NandController::kPollBatch * sim::NandController::kRegAccessNs);
  EXPECT_EQ(host::Clock().NowNs(), exact) << "the polling thread sees its own time";
  (void)nfc;
}

// Every file that includes platform/hw.h answers quiet polls inline: polls of
// one register from two files in turn, a grant used up by both files, and
// another register in between are each counted once, and the clock is exact.
TEST_F(PollBatchingTest, PollsFromSeveralFilesAreEachCountedOnce) {
  cfg_.nand.recordAccesses = false;
  host::BootBox(cfg_);
  const sim::NandController &nfc = host::NandBus();
  const uint32_t ack = 0xA0000000u | (sim::NandController::kRegBase + sim::NandController::kAckStatus);
  const uint32_t xio = 0xA0000000u | (sim::NandController::kRegBase + sim::NandController::kXioStatus);
  const uint64_t start = host::Clock().NowNs();
  uint64_t acks = 0, xios = 0;
  const struct {
    bool here;
    uint32_t address;
    unsigned count;
  } turns[] = {{true, ack, 10},    {false, ack, 7},  {true, ack, 3000}, {false, ack, 1},
               {true, xio, 5},     {true, ack, 2},   {false, ack, 500}, {true, ack, 1},
               {false, xio, 1030}, {false, ack, 40}, {true, ack, 40}};
  for (const auto &t : turns) {
    if (t.here)
      for (unsigned i = 0; i < t.count; ++i) (void)HwRead32(t.address);
    else
      PollFromAnotherFile(t.address, t.count);
    (t.address == ack ? acks : xios) += t.count;
  }
  EXPECT_EQ(host::Clock().NowNs(), start + (acks + xios) * sim::NandController::kRegAccessNs);
  EXPECT_EQ(nfc.RegisterReads(sim::NandController::kAckStatus), acks);
  EXPECT_EQ(nfc.RegisterReads(sim::NandController::kXioStatus), xios);
}

}  // namespace
