// The sweep's own test: each program here links one deliberately broken
// updater (QFU_BROKEN_UPDATER, see CMakeLists.txt). One that mishandles a
// power cut is swept at every torn cut of a small card from the flash where
// that fault shows; the sweep must report it (false complete or not
// recovered). One that mishandles a chip fault is swept with the narrowest
// fault kind that shows it (qfu sweep --inject); the sweep must report it
// (false finished or false claim), and under the same sweep the real updater
// (the program built without QFU_BROKEN_UPDATER) must fail no case. A sweep
// that stops reporting one of them has lost its teeth.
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
#include "tools/qfu/part.h"
#include "tools/qfu/sweep/fault_sweep.h"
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

// The updaters that mishandle a chip fault, each with the narrowest fault
// kind that shows it, every `stride`th place of that kind's axis (the card
// of WriteCard(dir, 1) from an erased flash; 1 on the erase axis, where a
// case costs an update and there are few).
struct FaultSweep {
  const char *name;
  const char *inject;  // as --inject takes it
  uint32_t stride;
};
const FaultSweep kFaultSweeps[] = {
    // Two bits of a page that do not take: the page fails its ECC. Programs
    // go main area, spare area, page by page: an even stride keeps to the
    // main areas, whose read-back is the one this updater takes wrongly.
    {"verify_mismatch_taken", "weak-program-2", 50},
    // The sample holds the program of the directory page's main area, the
    // update's 513th and second last (1 + 2 * 256).
    {"infoblock_program_failure_ignored", "program-fail", 256},
    {"erase_failure_passed_over", "erase-fail", 1},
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

#ifdef QFU_BROKEN_UPDATER
// Runs the update of the card in `dir` to its end on `flash`, in a child
// process as the box would.
void InstallUpdate(const std::string &dir, const std::string &flash) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    host::BoxConfig box;
    host::RootEntry card;
    card.name = "card";
    card.hostDir = dir;
    box.fs.entries.push_back(card);
    box.nand.present = true;
    box.nand.part = sim::NandPart::kNand512W3A;
    box.nand.flashFile = flash;
    host::BootBox(box);
    host::RunUpdaterProgram();
    host::ShutdownBox();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

std::string TempRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qfu-broken-XXXXXX").string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// The fault sweep of one row of kFaultSweeps with the updater this program
// links; the failed cases as the sweep lists them.
qfu::FaultReport SweepFaults(const FaultSweep &row, std::string *failures) {
  const std::string root = TempRoot();
  qfu::SweepOptions o;
  o.media = {root + "/card"};
  o.flash = root + "/flash.bin";  // missing: an erased flash
  o.part = &qfu::PartByName("nand512");
  o.jobs = 2;
  o.inject = {row.inject};
  o.stride = row.stride;
  WriteCard(root + "/card", 1);
  const qfu::FaultReport report = qfu::RunFaultSweep(o);
  for (const qfu::FaultResult &r : report.cases) {
    if (r.cls == qfu::FaultResult::kFinished || r.cls == qfu::FaultResult::kRefusedUntouched ||
        r.cls == qfu::FaultResult::kRecovers)
      continue;
    *failures +=
        std::string(qfu::FaultClassName(r.cls)) + ": " + r.fault + ": " + r.what + ": " + r.detail + "\n";
  }
  std::printf("[ sweep ] %s, every %uth: %u operations, %zu cases\n%s", row.inject, row.stride,
              report.operations, report.cases.size(), failures->substr(0, 2000).c_str());
  std::filesystem::remove_all(root);
  return report;
}

#ifdef QFU_BROKEN_UPDATER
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

TEST(BrokenUpdater, TheSweepReportsIt) {
  for (const BrokenUpdater &b : kBrokenUpdaters)
    if (std::strcmp(b.name, QFU_BROKEN_UPDATER) == 0) return SweepPowerCuts(b);
  for (const FaultSweep &row : kFaultSweeps) {
    if (std::strcmp(row.name, QFU_BROKEN_UPDATER) != 0) continue;
    std::string failures;
    const qfu::FaultReport report = SweepFaults(row, &failures);
    EXPECT_GT(report.Count(qfu::FaultResult::kFalseFinished) + report.Count(qfu::FaultResult::kFalseClaim),
              0u)
        << row.name << ": no case of " << report.cases.size() << " finished falsely or left a false claim";
    EXPECT_EQ(report.Count(qfu::FaultResult::kToolFailure), 0u) << failures;
    return;
  }
  FAIL() << QFU_BROKEN_UPDATER << " is in no table";
}
#else
// The real updater under the fault sweeps that report the broken ones.
TEST(RealUpdater, FailsNoCaseOfTheBrokenOnesFaultSweeps) {
  for (const FaultSweep &row : kFaultSweeps) {
    std::string failures;
    const qfu::FaultReport report = SweepFaults(row, &failures);
    EXPECT_EQ(report.Failed(), 0u) << row.inject << " every " << row.stride << ":\n" << failures;
  }
}
#endif

}  // namespace
