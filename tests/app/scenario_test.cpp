// The updater from WinMain to its end on a configured box, one forked child
// per run: what the dialog, the LCD, the four-digit display and the debug
// output show, how long the outcome is held, and that the program ends with 0
// after its worker.
#include "tests/app/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tools/dumpreader/dump_reader.h"

namespace {

using scenario::Outcome;
using ProgramRun = scenario::Run;
using scenario::Workspace;

constexpr uint32_t kImageSize = 0x4000 * 3 + 0x200;  // three blocks and one page
const char *const kRootApp0 = "Zarnith_256M_0_t.mi";
const char *const kRootApp1 = "Zarnith_256M_1_t.mi";

std::string Dump(const Outcome &o) {
  std::string s = o.error + "\n--- trace:\n";
  for (const std::string &l : o.trace) s += l + "\n";
  s += "--- messages:\n";
  for (const auto &m : o.messages) s += std::to_string(m.ms) + " " + m.text + "\n";
  return s;
}

// A box with one storage card ("Storage Card") and a K9F5616 part on a flash file.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramRun MakeRun(const std::string &config) {
    ProgramRun run;
    host::RootEntry card;
    card.name = "Storage Card";
    card.hostDir = ws_.Path("card");
    run.box.fs.entries.push_back(card);
    run.box.nand.present = true;
    run.box.nand.flashFile = ws_.Path("flash.bin");
    if (!config.empty()) ws_.WriteFile("card/flashing.txt", config);
    ws_.WriteFile("card/.keep", "");
    return run;
  }
  std::string Image(const std::string &name, uint8_t seed) {
    return images_[name] = ws_.WriteImage("card/" + name, kImageSize, seed);
  }
  void AllImages() {
    Image("wince0.nb0", 1);
    Image("wince1.nb0", 2);
    Image(kRootApp0, 3);
    Image(kRootApp1, 4);
  }
  std::vector<std::string> Messages(const Outcome &o) {
    std::vector<std::string> v;
    for (const auto &m : o.messages) v.push_back(m.text);
    return v;
  }
  // Virtual time from the outcome text to the dialog's end: the hold plus the
  // few milliseconds of the LCD's last text.
  void ExpectHold(const Outcome &o, uint64_t ms) {
    ASSERT_FALSE(o.messages.empty());
    uint64_t hold = o.dialogEndMs - o.messages.back().ms;
    EXPECT_GE(hold, ms);
    EXPECT_LE(hold, ms + 10);
  }
  void ExpectCleanEnd(const Outcome &o) {
    ASSERT_TRUE(o.finished) << Dump(o);
    EXPECT_EQ(o.exitCode, 0);
    ASSERT_GE(o.trace.size(), 2u);
    EXPECT_EQ(o.trace[0], "");
    EXPECT_EQ(o.trace[1].rfind("Quorvane Flash Updater ", 0), 0u) << o.trace[1];
    EXPECT_EQ(o.trace.back(), "Kestima end") << Dump(o);
    EXPECT_EQ(o.lcdBusFaults, 0u);
    EXPECT_EQ(o.lcdLostWrites, 0u);
    EXPECT_FALSE(o.lcdWindowMapped) << "the LCD window is released at the outcome";
  }

  Workspace ws_;
  std::map<std::string, std::string> images_;
};

// The run of the overview: a flash that already holds WCE0 and WCE1 (left by
// an earlier update, a power cycle before), then "mode=2".
TEST_F(ProgramTest, TypicalRunWritesWince0AndBothRootApplicationsAndHoldsFiveSeconds) {
  AllImages();
  Outcome first = scenario::RunProgram(MakeRun("mode 3\n"));
  ASSERT_TRUE(first.finished) << Dump(first);
  ASSERT_TRUE(
      first.HasTrace("UpdateFlash() pUpdateInfo->dwFlags=0x0033  pUpdateInfo->dwFlagsSuccessful=0x0033"))
      << Dump(first);
  images_["wince0.nb0"] = Image("wince0.nb0", 7);  // the new kernel image

  Outcome o = scenario::RunProgram(MakeRun("mode 2\n"));
  ExpectCleanEnd(o);
  EXPECT_TRUE(o.HasTrace("UpdateFlash() pUpdateInfo->dwFlags=0x0032  pUpdateInfo->dwFlagsSuccessful=0x0032"))
      << Dump(o);
  EXPECT_TRUE(o.HasTrace("LcdInit"));
  EXPECT_LT(o.TraceIndex("UpdateFlash() pUpdateInfo->dwFlags=0x0032  pUpdateInfo->dwFlagsSuccessful=0x0032"),
            o.TraceIndex("Kestima end"));

  const std::vector<std::string> expected = {"",
                                             "Software Update running...",
                                             "\\Storage Card\\wince0.nb0",
                                             std::string("\\Storage Card\\") + kRootApp0,
                                             std::string("\\Storage Card\\") + kRootApp1,
                                             "SW Update finished!"};
  EXPECT_EQ(Messages(o), expected) << Dump(o);
  EXPECT_EQ(o.texts[1004], std::vector<std::string>{"Software Update V1.0.1.1"});
  EXPECT_EQ(o.texts[1003], std::vector<std::string>{""}) << "the image line is emptied once";
  EXPECT_TRUE(o.dialogCreated);
  EXPECT_TRUE(o.dialogSeenVisible) << "the person in front of the box saw the dialog";
  EXPECT_EQ(o.commonControls, 0x404u) << "cool and bar classes";
  EXPECT_EQ(o.dialogResult, 1) << "the worker ends the dialog with IDOK";
  // The opening pause: five seconds between the emptied message line and the running text.
  ASSERT_GE(o.messages.size(), 2u);
  EXPECT_GE(o.messages[1].ms - o.messages[0].ms, 5000u);
  EXPECT_LE(o.messages[1].ms - o.messages[0].ms, 5010u);
  // The program's own lines end in CR LF, as the trace shows them (Lines() drops the CR).
  EXPECT_EQ(o.rawTrace.rfind("\r\nQuorvane Flash Updater ", 0), 0u);
  EXPECT_NE(o.rawTrace.find("\r\nLcdInit\r\nStorage devices:\r\n"), std::string::npos);
  EXPECT_NE(o.rawTrace.find("\r\nOpening session 'WCE2'\r\n"), std::string::npos) << "a flash layer line";
  EXPECT_NE(o.rawTrace.find("pUpdateInfo->dwFlagsSuccessful=0x0032\r\n"), std::string::npos);
  EXPECT_EQ(o.rawTrace.substr(o.rawTrace.size() - 15), "\r\nKestima end\r\n");
  size_t bareLf = 0;
  for (size_t i = 0; i < o.rawTrace.size(); ++i)
    bareLf += o.rawTrace[i] == '\n' && (i == 0 || o.rawTrace[i - 1] != '\r');
  EXPECT_EQ(bareLf, 0u) << "a line ends in LF alone";
  EXPECT_EQ(o.progressMin, 0);
  EXPECT_EQ(o.progressMax, 100);
  EXPECT_EQ(o.progressStep, 1);
  EXPECT_EQ(o.progressPos, 100);
  ASSERT_FALSE(o.progressPositions.empty());
  EXPECT_EQ(o.progressPositions.front(), 0);
  EXPECT_EQ(o.lcd.substr(0, 19), "SW Update finished!");
  EXPECT_EQ(o.display, " 100") << "the display keeps the last percentage";
  EXPECT_EQ(std::count(o.displayHistory.begin(), o.displayHistory.end(), " 100"), 3);
  ExpectHold(o, 5000);
  EXPECT_EQ(o.endMs, o.dialogEndMs) << "nothing after the dialog takes virtual time";
  EXPECT_EQ(o.livePhysBlocks, 0u) << "every physical block is released";

  // The flash, read independently: the new WCE0 and both root applications
  // behind the WCE1 of the first run.
  dumpreader::Options options;
  options.part = dumpreader::kPart16Bit32MB;
  std::string error;
  auto dump = dumpreader::Dump::Load(ws_.Path("flash.bin"), options, &error);
  ASSERT_TRUE(dump) << error;
  dumpreader::Chain chain = dump->Sessions();
  ASSERT_EQ(chain.sessions.size(), 4u);
  const uint32_t tags[] = {dumpreader::kTagWce0, dumpreader::kTagWce1, dumpreader::kTagWce2,
                           dumpreader::kTagWce3};
  const char *names[] = {"wince0.nb0", "wince1.nb0", kRootApp0, kRootApp1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(chain.sessions[i].tag, tags[i]);
    dumpreader::Extract e = dump->ExtractSession(chain.sessions[i]);
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_TRUE(std::string(e.bytes.begin(), e.bytes.end()) == images_[names[i]]) << names[i];
  }
  EXPECT_TRUE(dump->ReadInfoBlock().agrees);
}

TEST_F(ProgramTest, NoCardWithFlashingTxtIsAConfigurationFailureHeldFor35Seconds) {
  Outcome o = scenario::RunProgram(MakeRun(""));
  ExpectCleanEnd(o);
  // The worker's running screen was on the LCD when the outcome came.
  ASSERT_EQ(o.ddramAtLastMessage.size(), 80u);
  EXPECT_EQ(o.ddramAtLastMessage.substr(0, 52),
            "  0% finished   " + std::string(16, ' ') + "SW Update running...");
  EXPECT_TRUE(o.HasTrace("ERROR missing flashing configuration")) << Dump(o);
  EXPECT_EQ(Messages(o).back(), "ERROR in flashing config");
  EXPECT_EQ(o.lcd.substr(0, 18), "ERROR flashing cfg");
  EXPECT_EQ(o.display, "Err.0");
  ExpectHold(o, 35000);
  EXPECT_EQ(o.dialogResult, 1);
}

TEST_F(ProgramTest, CardNameTooLongForTheConfigurationPathIsAConfigurationFailure) {
  ProgramRun run = MakeRun("mode 3\n");
  AllImages();
  run.box.fs.entries[0].name = std::string(90, 'C');
  Outcome o = scenario::RunProgram(run);
  ExpectCleanEnd(o);
  EXPECT_TRUE(o.HasTrace("ERROR missing flashing configuration"));
  EXPECT_TRUE(o.HasTrace("  WARNING: volume name too long, skipped")) << "the source search passes it over";
  EXPECT_FALSE(o.HasTrace("Check for needed files:")) << "no update is attempted";
  EXPECT_EQ(o.display, "Err.0");
}

// A run on a blank flash of everything but the flash reader ("mode 3"
// expands to 0x33), with the configurable parts of the box varied.
class SuccessTest : public ProgramTest {
 protected:
  ProgramRun Blank(const char *config = "mode 3\n") {
    AllImages();
    return MakeRun(config);
  }
  static constexpr const char *kDone =
      "UpdateFlash() pUpdateInfo->dwFlags=0x0033  pUpdateInfo->dwFlagsSuccessful=0x0033";
};

struct LcdCase {
  const char *name;
  sim::LcdKind kind;
  const char *trace;
};

class NoWorkingLcdTest : public SuccessTest, public ::testing::WithParamInterface<LcdCase> {};

TEST_P(NoWorkingLcdTest, RunsTheSameWithoutLcdOutput) {
  ProgramRun run = Blank();
  run.box.panel.lcdKind = GetParam().kind;
  Outcome o = scenario::RunProgram(run);
  ExpectCleanEnd(o);
  EXPECT_TRUE(o.HasTrace(GetParam().trace)) << Dump(o);
  EXPECT_TRUE(o.HasTrace(kDone)) << Dump(o);
  EXPECT_EQ(Messages(o).back(), "SW Update finished!");
  EXPECT_EQ(o.lcd, std::string(20, ' '));
  EXPECT_EQ(o.display, " 100");
  EXPECT_EQ(o.progressPos, 100);
  EXPECT_EQ(o.lcdUnmaps, 1u) << "the failed LcdInit releases its window, and nothing else does";
  ExpectHold(o, 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Lcd, NoWorkingLcdTest,
    ::testing::Values(LcdCase{"Absent", sim::LcdKind::kAlwaysBusy, "ERROR: LCD write failed"},
                      LcdCase{"Broken", sim::LcdKind::kNeverBusy, "ERROR: LCD not busy"}),
    [](const ::testing::TestParamInfo<LcdCase> &p) { return std::string(p.param.name); });

class CloseKeyTest : public SuccessTest, public ::testing::WithParamInterface<int> {};

// Escape, and Enter without a notification code, close the dialog.
TEST_P(CloseKeyTest, WhileFlashingClosesTheDialogButTheRunGoesOnToItsEnd) {
  ProgramRun run = Blank();
  const int key = GetParam();
  run.onMessage = [key](const std::string &text) {
    if (text == "\\Storage Card\\wince1.nb0") host::InjectDialogCommand(static_cast<WPARAM>(key));
  };
  Outcome o = scenario::RunProgram(run);
  ExpectCleanEnd(o);
  EXPECT_EQ(o.dialogResult, IDCANCEL);
  EXPECT_EQ(Messages(o).back(), "\\Storage Card\\wince1.nb0") << "later texts reach no window";
  EXPECT_GT(o.failedWindowCalls, 0u);
  EXPECT_TRUE(o.HasTrace(kDone)) << Dump(o);
  EXPECT_LT(o.TraceIndex(kDone), o.TraceIndex("Kestima end"));
  EXPECT_EQ(o.lcd.substr(0, 19), "SW Update finished!");
  EXPECT_EQ(o.display, " 100");
  EXPECT_GE(o.endMs, o.dialogEndMs + 5000) << "WinMain returns only after the worker's hold";
}

INSTANTIATE_TEST_SUITE_P(Keys, CloseKeyTest, ::testing::Values(IDCANCEL, IDOK),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return std::string(p.param == IDOK ? "Enter" : "Escape");
                         });

TEST_F(SuccessTest, EnterCommandWithANotificationCodeDoesNotCloseTheDialog) {
  ProgramRun run = Blank();
  run.onMessage = [](const std::string &text) {
    if (text == "\\Storage Card\\wince1.nb0") host::InjectDialogCommand(MAKELONG(IDOK, 1));
  };
  Outcome o = scenario::RunProgram(run);
  ExpectCleanEnd(o);
  EXPECT_EQ(o.dialogResult, IDOK) << "closed by the worker";
  EXPECT_EQ(Messages(o).back(), "SW Update finished!");
}

TEST_F(SuccessTest, WithoutTheDialogTheWorkerStillRunsTheUpdate) {
  ProgramRun run = Blank();
  run.box.windows.dialogFails = true;
  Outcome o = scenario::RunProgram(run);
  ExpectCleanEnd(o);
  EXPECT_FALSE(o.dialogCreated);
  EXPECT_TRUE(o.HasTrace("ERROR: progress dialog not created (8), updating without it")) << Dump(o);
  EXPECT_TRUE(o.HasTrace(kDone)) << Dump(o);
  EXPECT_EQ(o.lcd.substr(0, 19), "SW Update finished!");
  EXPECT_EQ(o.display, " 100");
}

TEST_F(SuccessTest, ModeBit10000DisablesTheBadBlockCheckAndStaysInTheRequest) {
  Outcome o = scenario::RunProgram(Blank("mode 0x10003\n"));
  ExpectCleanEnd(o);
  size_t disabled = o.TraceIndex("WARNING: Bad block detection disabled");
  ASSERT_NE(disabled, std::string::npos) << Dump(o);
  EXPECT_LT(disabled, o.TraceIndex("Check for needed files:"));
  EXPECT_TRUE(o.HasTrace(kDone));
}

TEST_F(SuccessTest, StoreNamesTheImageDirectory) {
  AllImages();
  for (const char *name : {"wince0.nb0", "wince1.nb0", kRootApp0, kRootApp1})
    ws_.WriteImage(std::string("card/images/") + name, kImageSize, 9);
  Outcome o = scenario::RunProgram(MakeRun("mode 3\nstore Storage Card\\images\n"));
  ExpectCleanEnd(o);
  EXPECT_TRUE(o.HasTrace("File found: \\Storage Card\\images\\wince0.nb0")) << Dump(o);
  EXPECT_TRUE(o.HasTrace(kDone));
}

// Flashing failures: trace, panel digit and the two-line message, held 35 s.
struct FlashFailure {
  const char *name;
  const char *config;
  bool images;
  int failFrees;
  const char *codeLine;
  const char *traceLine;
  const char *display;
  bool noNand = false;      // the box has no NAND controller
  const char *faults = "";  // NAND faults
};

class FlashFailureTest : public ProgramTest, public ::testing::WithParamInterface<FlashFailure> {};

TEST_P(FlashFailureTest, ShowsTheTableEntryAndHolds35Seconds) {
  const FlashFailure &c = GetParam();
  if (c.images) AllImages();
  ProgramRun run = MakeRun(c.config);
  run.failFrees = c.failFrees;
  if (c.noNand) run.box.nand.present = false;
  std::string error;
  ASSERT_TRUE(sim::ParseNandFaultList(c.faults, &run.box.nand.faults, &error)) << error;
  Outcome o = scenario::RunProgram(run);
  ExpectCleanEnd(o);
  size_t at = o.TraceIndex("Error writing flash!");
  ASSERT_NE(at, std::string::npos) << Dump(o);
  ASSERT_LT(at + 2, o.trace.size());
  EXPECT_EQ(o.trace[at + 1], c.codeLine);
  EXPECT_EQ(o.trace[at + 2], c.traceLine);
  EXPECT_EQ(Messages(o).back(), "ERROR writing updated software\nPlease power cycle the box to try again");
  EXPECT_EQ(o.lcd.substr(0, 16), "ERROR writing SW");
  EXPECT_EQ(o.display, c.display) << Dump(o);
  ExpectHold(o, 35000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashFailureTest,
    ::testing::Values(
        // No mode key: UpdateFlash gets no flags.
        FlashFailure{"NoModeKey", "name box\n", true, 0, "Error code: 3782804231!",
                     "'mode' entry not found or no flags specified!", "Err.0"},
        // The 1 MB chunk buffer of the first image cannot be released.
        FlashFailure{"FreeMem", "mode 3\n", true, 1, "Error code: 3782804229!", "Unknown Error!", "Err.2"},
        // After the failed release above, releasing a page buffer fails too
        // and leaves the platform's own code: not in the table, so the
        // display keeps the last percentage.
        FlashFailure{"UnknownCode", "mode 3\n", true, 2, "Error code: 87!", "Unknown Error code!", " 100"},
        FlashFailure{"MissingImage", "mode 3\n", false, 0, "Error code: 3782804225!",
                     "Error reading flashimage file!", "Err.3"},
        // A box without its NAND flash.
        FlashFailure{"NandInit", "mode 3\n", true, 0, "Error code: 3782804226!",
                     "Error initializing flash storage!", "Err.1", true},
        // The first block of the WCE0 session no longer programs.
        FlashFailure{"Write", "mode 3\n", true, 0, "Error code: 3782804227!",
                     "Error writing content to flash!", "Err.3", false, "program-fail:block=1"},
        // wince1 alone on a blank flash: no WCE0 session to place it behind.
        FlashFailure{"Position", "mode 1\n", true, 0, "Error code: 3782804228!",
                     "Error getting position in flash to write data to!", "Err.2"}),
    [](const ::testing::TestParamInfo<FlashFailure> &p) { return std::string(p.param.name); });

// Start-up failures the box can provoke: no start-up block (nothing else
// happens), and a start-up block that cannot be released at the end.
TEST_F(ProgramTest, StartUpBlockMissingEndsTheProgramAtOnce) {
  ProgramRun run = MakeRun("mode 3\n");
  run.box.physAllocFailAt = 1;
  Outcome o = scenario::RunProgram(run);
  ASSERT_TRUE(o.finished) << Dump(o);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_FALSE(o.dialogCreated);
  EXPECT_EQ(o.trace.back(), "ERROR - no memory");
  EXPECT_EQ(o.rawTrace.substr(o.rawTrace.size() - 20), "\r\nERROR - no memory\n");
  EXPECT_FALSE(o.HasTrace("Kestima end"));
}

TEST_F(ProgramTest, StartUpBlockThatCannotBeReleasedIsReported) {
  ProgramRun run = MakeRun("");  // a configuration failure: the start-up block is the only release
  run.box.physFreeFailAt = 1;
  Outcome o = scenario::RunProgram(run);
  ASSERT_TRUE(o.finished) << Dump(o);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(Messages(o).back(), "ERROR in flashing config");
  EXPECT_EQ(o.trace.back(), "ERROR FreePhysMem");
  EXPECT_EQ(o.rawTrace.substr(o.rawTrace.size() - 20), "\r\nERROR FreePhysMem\n");
  EXPECT_FALSE(o.HasTrace("Kestima end"));
}

}  // namespace
