// qfu sweep --inject end to end, on a card whose update is a few dozen
// operations: each case's class is checked against what its own reproduce
// line, or its fault in a plain qfu run, leaves in the flash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/qfu/qfu_harness.h"
#include "tools/qfu/sweep/setup.h"

namespace qfutest {
namespace {

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeScratchDir(); }
  void TearDown() override { RemoveTree(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  Json JsonOf(const Result &r) {
    bool ok = false;
    Json j = ParseJson(r.out, &ok);
    EXPECT_TRUE(ok) << "not JSON:\n" << r.out << r.err;
    return j;
  }
  // Runs a reproduce line in the scratch folder with `qfu` on the PATH; the
  // status of its last command.
  int Shell(const std::string &line) {
    const std::string bin = Path("bin");
    mkdir(bin.c_str(), 0755);
    std::string exec = "exec";
    for (const std::string &word : CommandLine({})) exec += " '" + word + "'";
    WriteFile(bin + "/qfu", "#!/bin/sh\n" + exec + " \"$@\"\n");
    chmod((bin + "/qfu").c_str(), 0755);
    const int status = std::system(
        ("cd '" + dir_ + "' && PATH='" + bin + "':\"$PATH\" && (" + line + ") >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string dir_;
};

size_t Sum(const Json &counts) {
  size_t n = 0;
  for (const char *c : {"finished", "falseFinished", "falseClaim", "refusedUntouched", "failedRecovers",
                        "bootLost", "notRecovered", "toolFailures"})
    n += static_cast<size_t>(counts[c].n);
  return n;
}

// Over an earlier update (a directory that agrees): a block that stays bad
// and an uncorrectable read at every 4th read of a page that holds data. No case
// may end falsely; the reads of the header page and of the InfoBlock are
// among the cases; a boot-lost case's reproduce line leaves a flash whose
// directory does not agree, and a refused-untouched case's fault leaves the
// flash byte for byte. The sweep's flash file is only read. A fault that
// stays on reads is judged through those reads.
TEST_F(FaultSweep, EachCaseIsJudgedByWhatTheFlashHolds) {
  // The earlier update writes four sessions; the card swept writes only the
  // flash reader and rebuilds the directory from the sessions' headers.
  ASSERT_EQ(RunQfu({"media", "new", Path("E"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--mode", "0x4", "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", Path("f.bin")}).status, 0);
  ASSERT_EQ(RunQfu({"run", "--media", Path("E"), "--flash", Path("f.bin"), "--quiet"}).status, 0);
  const std::string before = ReadFile(Path("f.bin"));

  // Every erase; every 4th read of a page that holds data.
  struct Sweep {
    std::vector<std::string> kinds;
    std::vector<std::string> more;
  };
  const Sweep sweeps[] = {
      {{"erase-fail", "erase-bad"}, {"--inject", "erase-bad", "--inject", "erase-fail"}},
      {{"read-flip-2"}, {"--inject", "read-flip-2", "--erased-read-stride", "1000000", "--stride", "4"}},
  };
  std::vector<Json> results, failures;
  size_t bootLost = 0;
  bool infoBlockRead = false, headerRead = false;
  for (const Sweep &sweep : sweeps) {
    std::vector<std::string> args = {"sweep",          "--media", Path("SD"), "--flash", Path("f.bin"),
                                     "--allow-sample", "--jobs",  "2",        "--json"};
    args.insert(args.end(), sweep.more.begin(), sweep.more.end());
    const Result r = RunQfu(args);
    Json j = JsonOf(r);
    EXPECT_EQ(r.status, j["bootLost"].n > 0 ? 1 : 0) << r.err;
    EXPECT_TRUE(j["directoryAgreedBefore"].b);
    for (const char *never : {"falseFinished", "falseClaim", "notRecovered", "toolFailures"})
      EXPECT_EQ(j[never].n, 0) << never << "\n" << r.out;
    ASSERT_EQ(j["inject"].a.size(), sweep.kinds.size());
    size_t all = 0;
    for (size_t i = 0; i < sweep.kinds.size(); ++i) {
      const std::string &kind = sweep.kinds[i];
      EXPECT_EQ(j["inject"][i].s, kind);
      size_t cases = 0;
      for (const Json &c : j["results"].a) cases += c["kind"].s == kind;
      EXPECT_GT(cases, 0u) << kind;
      EXPECT_EQ(Sum(j["kinds"][kind]), cases) << kind;
      all += cases;
    }
    EXPECT_EQ(j["cases"].n, all);
    bootLost += static_cast<size_t>(j["bootLost"].n);
    for (const Json &c : j["results"].a) {
      infoBlockRead |= c["operation"].s.find("read of page 0x03FFC000 (InfoBlock)") != std::string::npos;
      headerRead |= c["operation"].s.find("read of page 0x00004000 (WCE0 header page)") != std::string::npos;
      results.push_back(c);
    }
    for (const Json &c : j["failures"].a) failures.push_back(c);
  }
  EXPECT_TRUE(ReadFile(Path("f.bin")) == before) << "the sweep changed its flash file";
  EXPECT_TRUE(infoBlockRead && headerRead);
  EXPECT_GT(bootLost, 0u) << "a block that stays bad where the boot loader reads the directory";

  const Json *untouched = nullptr;
  for (const Json &c : results)
    if (c["class"].s == "refused untouched") untouched = &c;
  ASSERT_NE(untouched, nullptr);
  WriteFile(Path("u.bin"), before);
  EXPECT_EQ(
      RunQfu({"run", "--media", Path("SD"), "--flash", Path("u.bin"), "--fault", (*untouched)["fault"].s})
          .status,
      1);
  EXPECT_TRUE(ReadFile(Path("u.bin")) == before) << (*untouched)["fault"].s;

  const Json *lost = nullptr;
  for (const Json &c : failures)
    if (c["class"].s == "boot lost") lost = &c;
  ASSERT_NE(lost, nullptr);
  const std::string line = (*lost)["reproduce"].s;
  EXPECT_NE(line.find("--fault grown-bad:op="), std::string::npos) << line;
  EXPECT_NE(line.find("'program-fail:block="), std::string::npos)
      << "the rerun meets the block still bad: " << line;
  EXPECT_NE(Shell(line), 0) << line;
  Result r = RunQfu({"flash", "info", Path("fault.bin")});
  EXPECT_EQ(r.out.find("agrees with the sessions"), std::string::npos) << line << "\n" << r.out;

  // Two bits of the WCE3 header page that read inverted on every read, for
  // the boot loader as for the updater: the old directory (naming WCE3)
  // does not agree as the box reads it, and a run that writes one without
  // WCE3 finishes truly.
  r = RunQfu({"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--inject", "read-flip,erase-fail",
              "--stride", "7", "--erased-read-stride", "1000000", "--allow-sample", "--jobs", "2", "--json",
              "--fault-before-cut", "bitflip:page=224,bit=0;bitflip:page=224,bit=1"});
  const Json stays = JsonOf(r);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(stays["directoryAgreedBefore"].b);
  EXPECT_GT(stays["finished"].n, 0);
  for (const char *never : {"falseFinished", "falseClaim", "notRecovered", "toolFailures"})
    EXPECT_EQ(stays[never].n, 0) << never << "\n" << r.out;
}

// The table: a row per kind; the verdict of a sample; the same report from
// shards merged; bad command lines.
TEST_F(FaultSweep, TableAndUsage) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--mode", "0x4", "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", Path("f.bin")}).status, 0);
  Result r = RunQfu({"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--inject",
                     "erase-fail,stuck-busy", "--stride", "9", "--jobs", "2"});
  EXPECT_EQ(r.status, 1) << "a sample without --allow-sample\n" << r.out << r.err;
  EXPECT_NE(r.out.find("\n  erase-fail "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  stuck-busy "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sampled: every 9th place of each kind; every case of the sample was handled."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("--allow-sample"), std::string::npos) << r.err;

  // Split in two and merged: the same report, line for line but the first
  // (its time); a part alone is refused.
  const std::string whole = r.out.substr(r.out.find('\n'));
  for (const char *shard : {"0/2", "1/2"}) {
    r = RunQfu({"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--inject", "erase-fail,stuck-busy",
                "--stride", "9", "--jobs", "2", "--shard", shard});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteFile(Path(std::string("part") + shard[0] + ".json"), r.out);
  }
  r = RunQfu({"sweep", "merge", Path("part0.json"), Path("part1.json")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find('\n')), whole);
  r = RunQfu({"sweep", "merge", Path("part1.json")});
  EXPECT_EQ(r.status, 65) << r.err;
  EXPECT_NE(r.err.find("shard 0 of 2 missing"), std::string::npos) << r.err;

  const std::vector<std::string> sweep = {"sweep", "--media", Path("SD"), "--flash", Path("f.bin")};
  struct Case {
    std::vector<std::string> more;
    std::string message;
  };
  const Case usage[] = {
      {{"--inject", "melt"}, "unknown fault kind 'melt'"},
      {{"--inject", "all", "--both"}, "--both is for power cuts"},
      {{"--inject", "all", "--fault", "wp"}, "--fault is for power cuts"},
      {{"--inject", "read-flip", "--erased-read-stride", "0"}, "--erased-read-stride must be at least 1"},
      {{"--erased-read-stride", "4"}, "--erased-read-stride goes with --inject"},
  };
  for (const Case &c : usage) {
    std::vector<std::string> args = sweep;
    args.insert(args.end(), c.more.begin(), c.more.end());
    r = RunQfu(args);
    EXPECT_EQ(r.status, 64) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// What the host does to a sweep: its card seen through links as the box sees
// it (a file changed behind a linked folder is a changed card, so no rerun
// recorded on the old card is replayed), and a file size limit met by the
// sweep's own copies of the flash said as the host's reason, status 1, for
// either kind of sweep, from a flash file or a new erased one.
TEST_F(FaultSweep, HostRows) {
  ASSERT_EQ(RunQfu({"media", "new", Path("real"), "--mode", "0x4", "--sizes", "16k"}).status, 0);
  mkdir(Path("SD").c_str(), 0755);
  ASSERT_EQ(symlink(Path("real").c_str(), Path("SD/linked").c_str()), 0);
  qfu::sweeper::Setup setup;
  setup.volumes = {{"SD", Path("SD")}};
  const std::string identity = qfu::sweeper::CardIdentity(setup);
  WriteFile(Path("real/flashreader.nb0"), "changed");
  EXPECT_NE(qfu::sweeper::CardIdentity(setup), identity);

  ASSERT_EQ(RunQfu({"media", "new", Path("card"), "--mode", "0x4", "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", Path("f.bin")}).status, 0);
  RunOptions limited;
  limited.fileSizeLimit = 100 * 1024;  // ulimit -f 100
  for (const std::string &flash : {Path("f.bin"), Path("none.bin")}) {
    for (const std::vector<std::string> &more : {std::vector<std::string>{}, {"--inject", "erase-fail"}}) {
      std::vector<std::string> args = {"sweep", "--media", Path("card"), "--flash", flash, "--jobs", "1"};
      args.insert(args.end(), more.begin(), more.end());
      const Result r = RunQfuWith(args, limited);
      EXPECT_EQ(r.status, 1) << flash << r.err;
      EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("does not finish"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace qfutest
