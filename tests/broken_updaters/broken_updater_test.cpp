// The sweep's own test: each program here links one deliberately broken
// updater (QFU_BROKEN_UPDATER, see CMakeLists.txt). One that mishandles a
// power cut is swept at every torn cut of a small card from the flash where
// that fault shows; the sweep must report it (false complete or not
// recovered). A sweep that stops reporting one of them has lost its teeth.
// One that mishandles a chip fault (a program or erase that fails, bits that
// do not take) is run with the fault that shows it: it must say the update
// finished over a flash that flash verify refuses, where the real updater
// (the program built without QFU_BROKEN_UPDATER) fails.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/box.h"
#include "host/program.h"
#include "sim/nand_faults.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/commands.h"
#include "tools/qfu/part.h"
#include "tools/qfu/sweep/box.h"
#include "tools/qfu/sweep/sweep.h"

namespace {

struct BrokenUpdater {
  const char *name;
  bool earlierUpdate;  // swept over an earlier update; else from an erased flash
  uint32_t stride;     // 1 where only a few cuts show it
};
const BrokenUpdater kBrokenUpdaters[] = {
    {"skip_erase_of_erased_block", false, 20},  // a rerun programs over its own half-written block
    {"skip_infoblock_erase", true, 5},          // shows only over an earlier update
    {"header_before_last_data_page", false, 1},
    {"header_between_main_and_spare", false, 1},  // one cut: a claim of this run over unreadable data
};

// A card of all six images, small: every image a few blocks.
void WriteCard(const std::string &dir, uint32_t seed) {
  static const char *const kFiles[] = {"flashreader.nb0", "wince0.nb0",          "wince1.nb0",
                                       "eboot.nb0",       "Zarnith_256M_0_t.mi", "Zarnith_256M_1_t.mi"};
  static const uint32_t kSizes[] = {0x4000, 20000, 17000, 24000, 16384, 30000};
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/flashing.txt") << "mode 0x3F\n";
  for (size_t i = 0; i < 6; ++i) {
    std::string bytes(kSizes[i] + seed * 1000 * (i % 2), '\0');
    uint32_t x = (seed + static_cast<uint32_t>(i)) * 2654435761u + 0x9E37u;
    for (char &c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x >> 8);
    }
    std::ofstream(dir + "/" + kFiles[i], std::ios::binary) << bytes;
  }
}

host::BoxConfig CardBox(const std::string &dir, const std::string &flash) {
  host::BoxConfig box;
  host::RootEntry card;
  card.name = "card";
  card.hostDir = dir;
  box.fs.entries.push_back(card);
  box.nand.present = true;
  box.nand.part = sim::NandPart::kNand512W3A;
  box.nand.flashFile = flash;
  return box;
}

#ifdef QFU_BROKEN_UPDATER
// Runs the update of the card in `dir` to its end on `flash`, in a child
// process as the box would.
void InstallUpdate(const std::string &dir, const std::string &flash) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    host::BootBox(CardBox(dir, flash));
    host::RunUpdaterProgram();
    host::ShutdownBox();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

// What `qfu flash verify` says of `flash` against the card in `dir`: 0 when
// the card's images and a directory that agrees with them are there.
int VerifyFlash(const std::string &dir, const std::string &flash) {
  const std::vector<qfu::OptionDef> options = {
      {"media", true, true}, {"part", true, false}, {"ram", true, false}, {"json", false, false}};
  return qfu::CmdFlashVerify(qfu::Args({flash, "--media", dir}, options));
}

// A chip fault that one of the updaters below mishandles, met by a plain run
// of the update: the broken updater says the update finished over a flash
// that `flash verify` refuses, where the real one fails.
struct FaultCase {
  const char *updater;
  const char *fault;  // as qfu run --fault takes it
};
const FaultCase kFaultCases[] = {
    // Main-area bits of a data page that do not take: the read-back differs.
    {"verify_mismatch_taken", "weak-program:page=40,bit=0,bits=8"},
    // The top good block, where the directory goes, takes no program.
    {"infoblock_program_failure_ignored", "program-fail:block=4095"},
    // The second block of the WCE0 session does not erase.
    {"erase_failure_passed_over", "erase-fail:block=2"},
};

struct FaultRun {
  bool finished = false;  // the box said the update finished
  int verify = -1;        // what flash verify says of the flash after it
};

FaultRun RunWithFault(const std::string &root, const FaultCase &c) {
  const std::string card = root + "/card", flash = root + "/flash.bin";
  std::filesystem::remove(flash);
  WriteCard(card, 1);
  host::BoxConfig box = CardBox(card, flash);
  std::string error;
  EXPECT_TRUE(sim::ParseNandFaultList(c.fault, &box.nand.faults, &error)) << error;
  const qfu::sweeper::BoxRun run = qfu::sweeper::RunBox(box);
  EXPECT_NE(run.kind, qfu::sweeper::BoxRun::kDied) << c.fault << ": " << run.detail;
  FaultRun r;
  r.finished = run.finishedMessage;
  r.verify = VerifyFlash(card, flash);
  return r;
}

std::string TempRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qfu-broken-XXXXXX").string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

#ifdef QFU_BROKEN_UPDATER
const BrokenUpdater *PowerCutRow() {
  for (const BrokenUpdater &b : kBrokenUpdaters)
    if (std::strcmp(b.name, QFU_BROKEN_UPDATER) == 0) return &b;
  return nullptr;
}

const FaultCase *FaultRow() {
  for (const FaultCase &c : kFaultCases)
    if (std::strcmp(c.updater, QFU_BROKEN_UPDATER) == 0) return &c;
  return nullptr;
}

// Power-cut sweep of a broken updater (see kBrokenUpdaters).
void SweepPowerCuts(const BrokenUpdater &broken) {
  const std::string root = TempRoot();
  qfu::SweepOptions o;
  o.media = {root + "/card"};
  o.flash = root + "/flash.bin";  // missing: an erased flash
  o.part = &qfu::PartByName("nand512");
  o.jobs = 2;
  o.stride = broken.stride;
  if (broken.earlierUpdate) {
    WriteCard(root + "/card", 2);  // the earlier update: other contents and lengths
    InstallUpdate(root + "/card", o.flash);
  }
  WriteCard(root + "/card", 1);
  const qfu::SweepReport report = qfu::RunSweep(o);
  std::string failures;
  for (const qfu::CutResult &r : report.cuts)
    if (r.cls != qfu::CutResult::kRecovered)
      failures += "op " + std::to_string(r.op) + ": " + qfu::ClassName(r.cls) + ": " + r.what + ": " +
                  r.detail + "\n";
  EXPECT_GT(report.Count(qfu::CutResult::kFalseComplete) + report.Count(qfu::CutResult::kNotRecovered), 0u)
      << broken.name << ": every one of " << report.cuts.size() << " cuts recovered";
  EXPECT_EQ(report.Count(qfu::CutResult::kToolFailure), 0u) << failures;
  std::printf("[ broken ] %s: %u operations, %zu false complete, %zu not recovered\n%s", broken.name,
              report.operations, report.Count(qfu::CutResult::kFalseComplete),
              report.Count(qfu::CutResult::kNotRecovered), failures.substr(0, 2000).c_str());
  std::filesystem::remove_all(root);
}

// A run of a broken updater with the chip fault it mishandles (see
// kFaultCases).
void RunItsFault(const FaultCase &c) {
  const std::string root = TempRoot();
  const FaultRun r = RunWithFault(root, c);
  EXPECT_TRUE(r.finished && r.verify != 0)
      << c.updater << " with " << c.fault << ": finished " << r.finished << ", verify status " << r.verify;
  std::filesystem::remove_all(root);
}

TEST(BrokenUpdater, TheSweepReportsIt) {
  if (const BrokenUpdater *b = PowerCutRow())
    SweepPowerCuts(*b);
  else if (const FaultCase *c = FaultRow())
    RunItsFault(*c);
  else
    FAIL() << QFU_BROKEN_UPDATER << " is in no table";
}
#else
// The real updater under the same faults: it says no update finished.
TEST(RealUpdater, FailsUnderEveryFaultOfTheBrokenOnes) {
  const std::string root = TempRoot();
  for (const FaultCase &c : kFaultCases) {
    const FaultRun r = RunWithFault(root, c);
    EXPECT_FALSE(r.finished) << c.fault << ": verify status " << r.verify;
  }
  std::filesystem::remove_all(root);
}
#endif

}  // namespace
