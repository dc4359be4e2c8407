// The front panel as the worker drives it: LCD start-up against working,
// absent and broken controllers and failing platform calls, text output, the
// four-digit display's patterns and the progress callback's panel output.
#include "app/panel.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "host/box.h"
#include "host/panel.h"

namespace {

// Each test boots a fresh box and TearDown shuts it down. Boot also clears g_bLcdPresent, so
// OnProgress never sees a flag left by an earlier test.
class PanelTest : public ::testing::Test {
 protected:
  void Boot(sim::PanelConfig panel = {}) {
    host::BoxConfig cfg;
    cfg.panel = panel;
    host::BootBox(cfg);
    g_bLcdPresent = 0;
  }
  void TearDown() override { host::ShutdownBox(); }
  // Only a whole debug line counts as a match, so a line that merely begins with `line` is not
  // found.
  bool Traced(const std::string &line) {
    for (const std::string &l : host::Debug().Lines())
      if (l == line) return true;
    return false;
  }
};

TEST_F(PanelTest, LcdInitBringsUpAWorkingControllerAndTextsAppearInOrder) {
  Boot();
  ASSERT_TRUE(LcdInit());
  EXPECT_TRUE(Traced("LcdInit"));
  host::PanelSnapshot p = host::Panel();
  EXPECT_TRUE(p.lcdDisplayOn);
  // The two function sets are the two 0x30 writes checked in the log below.
  EXPECT_EQ(p.lcdCounters.functionSets, 2u);
  EXPECT_EQ(p.lcdCounters.clears, 1u);
  EXPECT_EQ(p.lcdCounters.lostWhileBusy, 0u) << "every instruction waited for the busy flag";
  // The instructions in their order, each written to an idle controller; the
  // check after the clear reads the controller still busy with it.
  using A = sim::Hd44780::Access;
  const std::vector<A> log = host::LcdAccessLog();
  std::vector<A> writes;
  size_t clearAt = 0;
  // Status reads are dropped so only writes are compared. clearAt keeps the index of the 0x01
  // write in the full log, not in `writes`, so the access right after it can be looked up.
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind == A::kStatus) continue;
    if (log[i].value == 0x01) clearAt = i;
    writes.push_back(log[i]);
  }
  EXPECT_EQ(writes, (std::vector<A>{{A::kInstruction, 0x30, false},
                                    {A::kInstruction, 0x30, false},
                                    {A::kInstruction, 0x0C, false},
                                    {A::kInstruction, 0x01, false},
                                    {A::kInstruction, 0x06, false}}));
  // This guards the lookup at clearAt + 1, for the case where the log ends at the clear.
  ASSERT_LT(clearAt + 1, log.size());
  EXPECT_EQ(log[clearAt + 1].kind, A::kStatus);
  EXPECT_TRUE(log[clearAt + 1].busy) << "the presence check right after the clear";
  EXPECT_TRUE(LcdPuts("SW Update started"));
  // lcdText is the 20-character visible line, so the 17-character text gets three trailing spaces.
  EXPECT_EQ(host::Panel().lcdText, "SW Update started   ");
  // The worker's running screen, then a percentage over its start.
  LcdClear();
  LcdPuts("  0% finished   ");
  LcdPuts("                ");
  LcdPuts("SW Update running...");
  // The two 16-character texts fill DDRAM offsets 0 to 31, so the third text lands at offset 32,
  // off the visible line.
  EXPECT_EQ(host::Panel().lcdDdram.substr(32, 20), "SW Update running...");
  LcdHome();
  LcdPuts(" 42% finished");
  // LcdHome moves to address 0 without clearing: " 42% finished" replaces the first 13 characters,
  // and the seven blanks after it are left over from "  0% finished   " and the spaces.
  EXPECT_EQ(host::Panel().lcdText, " 42% finished       ");
  EXPECT_TRUE(LcdClose());
  // LcdClose unmaps the LCD window.
  EXPECT_FALSE(host::Panel().windowMapped);
  EXPECT_EQ(host::Panel().busFaults, 0u);
  EXPECT_EQ(host::Panel().lcdCounters.lostWhileBusy, 0u);
}

// The 25-letter text raises the character counter by exactly 20 and shows "A" to "T". The empty
// text writes nothing but still succeeds.
TEST_F(PanelTest, LcdPutsWritesAtMostTwentyCharactersAndNothingForAnEmptyText) {
  Boot();
  ASSERT_TRUE(LcdInit());
  uint32_t before = host::Panel().lcdCounters.characters;
  EXPECT_TRUE(LcdPuts(""));
  EXPECT_EQ(host::Panel().lcdCounters.characters, before);
  EXPECT_TRUE(LcdPuts("ABCDEFGHIJKLMNOPQRSTUVWXY"));
  EXPECT_EQ(host::Panel().lcdCounters.characters, before + 20);
  EXPECT_EQ(host::Panel().lcdText, "ABCDEFGHIJKLMNOPQRST");
  LcdClose();
}

// There is one row for each broken setup. UINT32_MAX skips the register-access check, and waitsOut
// chooses which elapsed-time bound applies.
struct InitFailure {
  const char *name;
  sim::PanelConfig panel;
  const char *trace;
  uint32_t registerAccesses;  // UINT32_MAX: some
  bool waitsOut;              // the first busy wait runs its 20 ms out
};

sim::PanelConfig Kind(sim::LcdKind kind) {
  sim::PanelConfig c;
  c.lcdKind = kind;
  return c;
}
sim::PanelConfig TranslateFails() {
  sim::PanelConfig c;
  c.translateFails = true;
  c.translateError = 55;
  return c;
}
sim::PanelConfig MapFails() {
  sim::PanelConfig c;
  c.mapFails = true;
  return c;
}

class LcdInitFailureTest : public PanelTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(LcdInitFailureTest, CountsTheLcdAbsentAndReleasesWhatItMapped) {
  const InitFailure &c = GetParam();
  Boot(c.panel);
  uint64_t t0 = host::Clock().NowMs();
  EXPECT_FALSE(LcdInit());
  EXPECT_TRUE(Traced(c.trace));
  host::PanelSnapshot p = host::Panel();
  EXPECT_FALSE(p.windowMapped);
  // Every mapping that succeeded is unmapped. With mapFails, the failing call is counted in
  // mapCalls but has nothing to unmap, hence the extra one.
  EXPECT_EQ(p.mapCalls, p.unmapCalls + (c.panel.mapFails ? 1u : 0u));
  EXPECT_EQ(p.busFaults, 0u);
  EXPECT_EQ(p.lcdCounters.lostWhileBusy, 0u) << "nothing is written once a busy wait gave up";
  if (c.registerAccesses != UINT32_MAX) {
    EXPECT_EQ(p.registerAccesses, c.registerAccesses);
  }
  uint64_t elapsed = host::Clock().NowMs() - t0;
  // A wait that runs out lasts 20 ms; the 21 ms bound leaves one millisecond of slack on the
  // millisecond clock.
  if (c.waitsOut) {
    EXPECT_GE(elapsed, 20u);
    EXPECT_LE(elapsed, 21u);
  } else {
    EXPECT_LT(elapsed, 20u);
  }
}

// The name lambda gives each case a readable test name. The "TranslateFails" trace carries the
// configured error 55. The cases with failing platform calls expect no register access at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, LcdInitFailureTest,
    ::testing::Values(InitFailure{"AlwaysBusy", Kind(sim::LcdKind::kAlwaysBusy), "ERROR: LCD write failed",
                                  UINT32_MAX, true},
                      InitFailure{"NeverBusy", Kind(sim::LcdKind::kNeverBusy), "ERROR: LCD not busy",
                                  UINT32_MAX, false},
                      InitFailure{"TranslateFails", TranslateFails(),
                                  "LcdInit: HalTranslateBusAddress failed. GetLastError=55", 0, false},
                      InitFailure{"MapFails", MapFails(), "LcdInit: MmMapIoSpace failed", 0, false}),
    [](const ::testing::TestParamInfo<InitFailure> &p) { return std::string(p.param.name); });

TEST_F(PanelTest, AWriteWhoseBusyWaitRunsOutIsNotMadeAndStopsThePuts) {
  Boot();
  ASSERT_TRUE(LcdInit());
  // Make the controller hang: from now on its window reads busy. The model
  // is swapped under the same mapping through a fresh boot of the panel only.
  LcdClose();
  sim::PanelConfig busy;
  busy.lcdKind = sim::LcdKind::kAlwaysBusy;
  Boot(busy);
  // The LCD window is mapped by hand with the platform calls. The globals that LcdWaitReady and
  // the writes use are then set: command and status at the base, data one byte above it.
  ULONG space = 0;
  PHYSICAL_ADDRESS bus, phys;
  bus.QuadPart = 0;
  ASSERT_TRUE(HalTranslateBusAddress(static_cast<INTERFACE_TYPE>(16), 2, bus, &space, &phys));
  volatile BYTE *base = static_cast<volatile BYTE *>(MmMapIoSpace(phys, 4096, FALSE));
  ASSERT_NE(base, nullptr);
  g_pLcdBase = g_pLcdCmd = base;
  g_pLcdData = base + 1;
  uint64_t t0 = host::Clock().NowMs();
  EXPECT_FALSE(LcdWaitReady());
  EXPECT_GE(host::Clock().NowMs() - t0, 20u);
  EXPECT_FALSE(LcdWriteData('A'));
  EXPECT_FALSE(LcdPuts("AB"));
  // Each wait that runs out costs 20 ms: LcdWaitReady, LcdWriteData and the first character of
  // LcdPuts make about 60 ms. A second character would pass 80 ms, so staying under 70 ms shows
  // LcdPuts stopped after one.
  EXPECT_LT(host::Clock().NowMs() - t0, 70u) << "the text stops at its first character";
  EXPECT_EQ(host::Panel().lcdCounters.lostWhileBusy, 0u) << "no byte after a wait that gave up";
  LcdClose();
}

// `expected` is the four patterns leftmost first, and `reading` is how the display model reads
// them.
struct Patterns {
  unsigned n;
  bool error;
  std::array<uint8_t, 4> expected;
  const char *reading;
};

class PanelDisplayTest : public PanelTest, public ::testing::WithParamInterface<Patterns> {};

TEST_P(PanelDisplayTest, ShowsThePatternsLeftmostFirst) {
  Boot();
  const Patterns &c = GetParam();
  if (c.error)
    PanelShowError(c.n);
  else
    PanelShowNumber(c.n);
  EXPECT_EQ(host::Panel().segments, c.expected);
  EXPECT_EQ(host::Panel().displayText, c.reading);
}

// A number keeps only its last four digits: 10005 shows "0005", with its zeros, while smaller
// numbers get leading blanks. An error shows only the last digit of its code: 13 shows "Err.3".
INSTANTIATE_TEST_SUITE_P(Cases, PanelDisplayTest,
                         ::testing::Values(Patterns{0, false, {0, 0, 0, 0x3F}, "   0"},
                                           Patterns{7, false, {0, 0, 0, 0x23}, "   7"},
                                           Patterns{100, false, {0, 0x03, 0x3F, 0x3F}, " 100"},
                                           Patterns{1234, false, {0x03, 0x6D, 0x67, 0x53}, "1234"},
                                           Patterns{10005, false, {0x3F, 0x3F, 0x3F, 0x76}, "0005"},
                                           Patterns{0, true, {0x7C, 0x48, 0xC8, 0x3F}, "Err.0"},
                                           Patterns{13, true, {0x7C, 0x48, 0xC8, 0x67}, "Err.3"}));

// The percentage is right-aligned in three places and written from address 0. Its 13 characters
// overwrite the start of "SW Update running...", which leaves "ning..." visible after it.
TEST_F(PanelTest, OnProgressWritesThePercentageToLcdAndDisplay) {
  Boot();
  ASSERT_TRUE(LcdInit());
  g_bLcdPresent = 1;
  LcdPuts("SW Update running...");
  OnProgress(nullptr, 0);
  EXPECT_EQ(host::Panel().lcdText, "  0% finishedning...");
  EXPECT_EQ(host::Panel().displayText, "   0");
  OnProgress(nullptr, 100);
  EXPECT_EQ(host::Panel().lcdText.substr(0, 13), "100% finished");
  EXPECT_EQ(host::Panel().displayText, " 100");
  LcdClose();
}

// With g_bLcdPresent at 0 the LCD registers are never touched, yet the four-digit display still
// shows the value.
TEST_F(PanelTest, OnProgressWithoutLcdLeavesItUntouched) {
  Boot();
  g_bLcdPresent = 0;
  OnProgress(nullptr, 55);
  EXPECT_EQ(host::Panel().registerAccesses, 0u);
  EXPECT_EQ(host::Panel().busFaults, 0u);
  EXPECT_EQ(host::Panel().displayText, "  55");
}

}  // namespace
