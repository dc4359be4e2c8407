// The sweep's own test: each program here links one deliberately broken
// updater (QFU_BROKEN_UPDATER, see CMakeLists.txt) and sweeps every torn cut
// of a small card from the flash where that fault shows; the sweep must
// report it (false complete or not recovered). A sweep that stops reporting
// one of them has lost its teeth.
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
#include "tools/qfu/sweep/sweep.h"

namespace {

struct BrokenUpdater {
  const char *name;
  bool earlierUpdate;  // swept over an earlier update; else from an erased flash
  uint32_t stride;     // 1 where only a few cuts show it
};
const BrokenUpdater kBrokenUpdaters[] = {
    {"skip_erase_of_erased_block", false, 20},  // a rerun programs over its own half-written block
    {"skip_infoblock_erase", true, 5},         // shows only over an earlier update
    {"header_before_last_data_page", false, 1},
    {"header_between_main_and_spare", false, 1},  // one cut: a claim of this run over unreadable data
};

// A card of all six images, small: every image a few blocks.
void WriteCard(const std::string &dir, uint32_t seed) {
  static const char *const kFiles[] = {"flashreader.nb0",     "wince0.nb0",         "wince1.nb0",
                                       "eboot.nb0",           "Zarnith_256M_0_t.mi", "Zarnith_256M_1_t.mi"};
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

TEST(BrokenUpdater, TheSweepReportsIt) {
  const BrokenUpdater *broken = nullptr;
  for (const BrokenUpdater &b : kBrokenUpdaters)
    if (std::strcmp(b.name, QFU_BROKEN_UPDATER) == 0) broken = &b;
  ASSERT_NE(broken, nullptr) << QFU_BROKEN_UPDATER << " is not in the table";

  char tmpl[] = "/tmp/qfu-broken-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  qfu::SweepOptions o;
  o.media = {root + "/card"};
  o.flash = root + "/flash.bin";  // missing: an erased flash
  o.part = &qfu::PartByName("nand512");
  o.jobs = 2;
  o.stride = broken->stride;
  if (broken->earlierUpdate) {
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
      << broken->name << ": every one of " << report.cuts.size() << " cuts recovered";
  EXPECT_EQ(report.Count(qfu::CutResult::kToolFailure), 0u) << failures;
  std::printf("[ broken ] %s: %u operations, %zu false complete, %zu not recovered\n%s", broken->name,
              report.operations, report.Count(qfu::CutResult::kFalseComplete),
              report.Count(qfu::CutResult::kNotRecovered), failures.substr(0, 2000).c_str());
  std::filesystem::remove_all(root);
}

}  // namespace
