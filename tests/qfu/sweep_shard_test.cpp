// qfu sweep split across machines: shards run by GNU parallel and merged give
// the unsplit sweep cut for cut; the merge refuses parts that are not the
// shards of one sweep; --shard auto/N reads the engines' index variables; a
// fleet of starting states reports a row per state, over shards too.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/qfu/qfu_harness.h"

namespace qfutest {
namespace {

class SweepShard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDir();
    ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--mode", "0x4", "--sizes", "16k"}).status, 0);
    ASSERT_EQ(RunQfu({"flash", "new", Path("f.bin"), "--part", "k9f5616", "--bad-blocks", "3"}).status, 0);
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // A small sweep (of the smaller part: its copies cost half), a sample, and more.
  std::vector<std::string> Sweep(const std::vector<std::string> &more) const {
    std::vector<std::string> a = {"sweep",  "--media", Path("SD"), "--flash", Path("f.bin"),
                                  "--part", "k9f5616", "--jobs",   "1",       "--allow-sample"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  static Json JsonOf(const Result &r) {
    bool ok = false;
    Json j = ParseJson(r.out, &ok);
    EXPECT_TRUE(ok) << "not JSON:\n" << r.out << r.err;
    return j;
  }
  std::string dir_;
};

std::string Quote(const std::string &word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Each cut's record without whether its recovery run was a replay: which
// recovery run a worker can replay depends on the cuts it met before.
std::vector<std::string> Cuts(const Json &results) {
  std::vector<std::string> out;
  for (const Json &c : results.a)
    out.push_back(std::to_string(static_cast<long>(c["op"].n)) + " " + c["cut"].s + " " + c["class"].s + " " +
                  c["operation"].s + " | " + c["detail"].s + " | " + c["claims"].s);
  return out;
}

// qfu run with these of the engines' variables and none of the others,
// whatever runs the test.
RunOptions Engine(const std::vector<std::string> &env) {
  RunOptions o;
  o.env = env;
  o.inChild = [env] {
    for (const char *v : {"JOB_COMPLETION_INDEX", "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN",
                          "SLURM_ARRAY_TASK_MAX", "CI_NODE_INDEX", "CI_NODE_TOTAL"}) {
      bool given = false;
      for (const std::string &e : env) given = given || e.rfind(std::string(v) + "=", 0) == 0;
      if (!given) unsetenv(v);
    }
    return true;
  };
  return o;
}

// The table (of a sweep or a fleet) without its time and its replay counts.
std::string Table(const std::string &out) {
  std::string kept;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    const std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("Sweep of ", 0) == 0 || line.rfind("Fleet ", 0) == 0) {
      kept += line.substr(0, line.rfind(", ")) + "\n";
    } else if (line.find("replayed a recorded run") == std::string::npos &&
               line.find("were run for real to check") == std::string::npos) {
      kept += line + "\n";
    }
  }
  return kept;
}

TEST_F(SweepShard, FourShardsRunByGnuParallelMergeToTheUnsplitSweep) {
  const Result whole = RunQfu(Sweep({"--both", "--stride", "3", "--json"}));
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const Json w = JsonOf(whole);
  ASSERT_EQ(w["cuts"].n, 48);

  std::string qfu;
  for (const std::string &word : CommandLine(Sweep({"--both", "--stride", "3", "--shard", "{}/4"})))
    qfu += Quote(word) + " ";
  const std::string cmd = "cd " + Quote(dir_) +
                          " && parallel --version 2>/dev/null | grep -q 'GNU parallel' && " +
                          "parallel --will-cite -j 2 " + Quote(qfu + "> part{}.json") + " ::: 0 1 2 3";
  ASSERT_EQ(std::system(cmd.c_str()), 0)
      << "GNU parallel (scripts/setup.sh installs it) did not run the shards";

  const std::vector<std::string> parts = {Path("part0.json"), Path("part1.json"), Path("part2.json"),
                                          Path("part3.json")};
  std::vector<std::string> merge = {"sweep", "merge"};
  merge.insert(merge.end(), parts.rbegin(), parts.rend());  // in any order
  merge.push_back("--json");
  const Result merged = RunQfu(merge);
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  const Json m = JsonOf(merged);
  EXPECT_EQ(Cuts(m["results"]), Cuts(w["results"]));
  for (const char *key :
       {"operations", "operationsCut", "cuts", "recovered", "complete", "ok", "earlierUpdate"})
    EXPECT_EQ(m[key].n + m[key].b, w[key].n + w[key].b) << key;
  EXPECT_FALSE(m.Has("shard"));
  for (const std::string &p : parts) {  // balanced: 12 cuts each
    bool ok = false;
    EXPECT_EQ(ParseJson(ReadFile(p), &ok)["cuts"].n, 12) << p;
  }

  // Failures: the table (reproduce lines included) and the exit status of
  // the unsplit sweep. A shard's own status says only that its part is out.
  const std::vector<std::string> failing = {"--stride", "9", "--fault", "program-fail:block=0", "--shard"};
  for (const char *k : {"0/2", "1/2"}) {
    std::vector<std::string> shard = Sweep(failing);
    shard.push_back(k);
    const Result r = RunQfu(shard);
    ASSERT_EQ(r.status, 0) << r.err;
    WriteFile(Path(std::string("fail") + k[0]), r.out);
  }
  const Result failedWhole = RunQfu(Sweep({"--stride", "9", "--fault", "program-fail:block=0"}));
  // Merged where the flash is not (another machine): the lines still copy it.
  ASSERT_EQ(rename(Path("f.bin").c_str(), Path("elsewhere.bin").c_str()), 0);
  const Result failedMerge = RunQfu({"sweep", "merge", Path("fail0"), Path("fail1")});
  EXPECT_EQ(failedMerge.status, 1);
  EXPECT_EQ(failedWhole.status, 1);
  EXPECT_NE(failedMerge.out.find("reproduce: "), std::string::npos) << failedMerge.out;
  EXPECT_EQ(Table(failedMerge.out), Table(failedWhole.out));
}

// Parts whose shard each engine's variable names (Kubernetes, Slurm, a CI
// job run as N copies counting from 1) merge; parts that are not the shards
// of one sweep are refused.
TEST_F(SweepShard, PartsFromEachEngineMergeAndStrangersAreRefused) {
  auto part = [&](const std::string &name, const std::vector<std::string> &env,
                  const std::string &flash = "f.bin") {
    std::vector<std::string> args = Sweep({"--stride", "12", "--shard", "auto/3"});
    args[4] = Path(flash);
    const Result r = RunQfuWith(args, Engine(env));
    ASSERT_EQ(r.status, 0) << r.err;
    WriteFile(Path(name), r.out);
  };
  part("p0", {"JOB_COMPLETION_INDEX=0", "CI_NODE_INDEX=3"});  // the first variable set counts
  part("p1", {"SLURM_ARRAY_TASK_ID=1", "SLURM_ARRAY_TASK_MIN=0", "SLURM_ARRAY_TASK_MAX=2"});
  part("p2", {"CI_NODE_INDEX=3", "CI_NODE_TOTAL=3"});
  ASSERT_EQ(RunQfu({"flash", "new", Path("other.bin"), "--part", "k9f5616", "--bad-blocks", "5"}).status, 0);
  part("otherFlash", {"JOB_COMPLETION_INDEX=2"}, "other.bin");
  // Shard 0's cuts claimed as shard 2's; a part of another N; a part cut
  // short; not a part at all.
  std::string text = ReadFile(Path("p0"));
  text.replace(text.find("\"index\": 0"), 10, "\"index\": 2");
  WriteFile(Path("relabelled"), text);
  text = ReadFile(Path("p2"));
  text.replace(text.find("\"count\": 3"), 10, "\"count\": 4");
  WriteFile(Path("of4"), text);
  WriteFile(Path("short"), text.substr(0, text.size() / 2));
  WriteFile(Path("other"), "{\"flash\": \"f.bin\", \"cuts\": 3}\n");
  // Shard 2 as another build of qfu wrote it.
  text = ReadFile(Path("p2"));
  const size_t version = text.find("\"qfuVersion\": \"");
  ASSERT_NE(version, std::string::npos) << text;
  text.insert(version + 15, "0.9.1 ");
  WriteFile(Path("otherVersion"), text);

  EXPECT_EQ(RunQfu({"sweep", "merge", Path("p2"), Path("p0"), Path("p1")}).status, 0);
  // Each part, and the merge's JSON, name the qfu that wrote them.
  const Result merged = RunQfu({"sweep", "merge", Path("p2"), Path("p0"), Path("p1"), "--json"});
  EXPECT_EQ(merged.status, 0);
  for (const std::string &doc : {ReadFile(Path("p0")), ReadFile(Path("p1")), merged.out})
    EXPECT_EQ(doc.rfind("{\n  \"qfuVersion\": \"" + QfuVersionText() + "\",\n", 0), 0u) << doc.substr(0, 200);
  struct Case {
    std::vector<std::string> parts;
    const char *message;
  };
  const Case kCases[] = {
      {{"p0", "p1"}, "shard 2 of 3 missing (shards count from 0)"},
      {{"p0", "p2"}, "shard 1 of 3 missing"},
      {{"p0", "p1", "p2", "p1"}, "shard 1 of 3 is given twice"},
      {{"p0", "p1", "otherFlash"}, "is a part of another sweep"},
      {{"p0", "p1", "otherVersion"}, "was written by another qfu than"},
      {{"p0", "p1", "of4"}, "is shard 2 of 4"},
      {{"p0", "p1", "relabelled"}, "not as a cut of shard 2 of this sweep"},
      {{"p0", "p1", "short"}, "is not a sweep part: line"},
      {{"p0", "p1", "other"}, "is not a sweep part (no shard K/N"},
      {{"p0", "p1", "absent"}, "cannot read the part"},
  };
  for (const Case &c : kCases) {
    std::vector<std::string> args = {"sweep", "merge"};
    for (const std::string &p : c.parts) args.push_back(Path(p));
    const Result r = RunQfu(args);
    EXPECT_EQ(r.status, 65) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
  }
  EXPECT_EQ(RunQfu({"sweep", "merge"}).status, 64);
}

// A command line or an environment that names no shard of N is a usage
// error, before anything runs.
TEST_F(SweepShard, ShardThatIsNotOneOfNIsAUsageError) {
  struct Case {
    const char *shard;
    std::vector<std::string> env;
    const char *message;
  };
  const Case kCases[] = {
      {"auto/3", {}, "none is set"},
      {"auto/3", {"JOB_COMPLETION_INDEX=3"}, "JOB_COMPLETION_INDEX=3 is not a shard of 3 (0 to 2)"},
      {"auto/3", {"SLURM_ARRAY_TASK_ID=x"}, "SLURM_ARRAY_TASK_ID=x is not a shard of 3"},
      {"auto/3", {"SLURM_ARRAY_TASK_ID=1", "SLURM_ARRAY_TASK_MIN=1"}, "run the array as --array=0-2"},
      {"auto/3", {"CI_NODE_INDEX=0"}, "CI_NODE_INDEX=0 is not a shard of 3 (1 to 3)"},
      {"auto/3", {"CI_NODE_INDEX=1", "CI_NODE_TOTAL=4"}, "runs 4 copies, not 3"},
      {"3/3", {}, "--shard wants K/N"},
      {"1", {}, "--shard wants K/N"},
      {"0/0", {}, "--shard wants K/N"},
      {"-1/2", {}, "--shard wants K/N"},
      {"1/2x", {}, "--shard wants K/N"},
      {"auto/", {}, "--shard wants K/N"},
  };
  for (const Case &c : kCases) {
    const Result r = RunQfuWith(Sweep({"--shard", c.shard}), Engine(c.env));
    EXPECT_EQ(r.status, 64) << c.shard << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  const std::string help = RunQfu({"sweep", "--help"}).out;
  for (const char *option : {"--shard K/N", "auto/N", "--fleet FILE"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

// The sample fleet of docs/examples, and one more state whose update meets a
// block that no longer programs or erases: a row per state, the worn one
// failed, and the status says so. Two of its states (one a failure) swept in
// two shards merge to the table of the two swept at once.
TEST_F(SweepShard, SampleFleetReportsEachStateAndShardsCoverIt) {
  ASSERT_EQ(RunQfu({"media", "new", Path("release-1"), "--sizes", "16k", "--mode", "0x4"}).status, 0);
  ASSERT_EQ(RunQfu({"media", "new", Path("release-2"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"media", "new", Path("card"), "--sizes", "16k,wince0=32k"}).status, 0);
  const std::string worn = "worn  part=k9f5616 earlier=release-2 grown-bad-blocks=5\n";
  WriteFile(Path("fleet.txt"), ReadFile(QFU_EXAMPLES_DIR "/fleet.txt") + worn);
  auto sweep = [&](const std::string &fleet, const std::vector<std::string> &more) {
    std::vector<std::string> a = {"sweep",    "--media", Path("card"), "--fleet", Path(fleet),
                                  "--stride", "100",     "--jobs",     "1",       "--allow-sample"};
    a.insert(a.end(), more.begin(), more.end());
    return RunQfu(a);
  };
  const Result table = sweep("fleet.txt", {});
  EXPECT_EQ(table.status, 1) << table.out << table.err;
  struct Row {
    const char *state, *part, *ram, *earlier;
  };
  const Row kRows[] = {
      {"erased", "nand512", "256", "no"},
      {"erased-16bit-128MB", "k9f5616", "128", "no"},
      {"release-2", "nand512", "256", "yes"},
      {"release-2-128MB", "nand512", "128", "yes"},
      {"release-2-16bit", "k9f5616", "256", "yes"},
      {"release-2-bad-blocks", "nand512", "256", "yes"},
      {"releases-1-and-2", "k9f5616", "128", "yes"},
  };
  // Each row: the state, its part, RAM, earlier update, operations, and 5 of
  // 5 cuts (every 100th of about 400 operations) recovered.
  for (const Row &row : kRows) {
    const size_t at = table.out.find("\n  " + std::string(row.state) + " ");
    ASSERT_NE(at, std::string::npos) << row.state << "\n" << table.out;
    std::istringstream line(table.out.substr(at + 1, table.out.find('\n', at + 1) - at - 1));
    std::string state, part, ram, earlier, rest;
    unsigned ops = 0, cuts = 0, recovered = 0, failed = 1;
    line >> state >> part >> ram >> earlier >> ops >> cuts >> recovered >> failed;
    std::getline(line, rest);
    EXPECT_EQ(part + " " + ram + " " + earlier, std::string(row.part) + " " + row.ram + " " + row.earlier)
        << row.state;
    EXPECT_GT(ops, 400u) << row.state;
    EXPECT_EQ(cuts, (ops + 99) / 100) << row.state;
    EXPECT_EQ(recovered, cuts) << row.state;
    EXPECT_EQ(failed, 0u) << row.state;
    EXPECT_EQ(rest.find("FAILED"), std::string::npos) << row.state;
  }
  EXPECT_NE(table.out.find("\n  worn "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("FAILED: the update could not be swept\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\nworn: the update does not finish without a power cut"), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("NOT every cut of every state recovered (failed: worn)."), std::string::npos)
      << table.out;

  WriteFile(Path("two.txt"),
            "releases-1-and-2 part=k9f5616 ram=128 earlier=release-1 earlier=release-2\n" + worn);
  for (const char *k : {"0/2", "1/2"}) {
    const Result r = sweep("two.txt", {"--shard", k});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteFile(Path(std::string("part") + k[0]), r.out);
  }
  const Result merged = RunQfu({"sweep", "merge", Path("part0"), Path("part1")});
  EXPECT_EQ(merged.status, 1);
  EXPECT_EQ(Table(merged.out), Table(sweep("two.txt", {}).out));
  const Result json = RunQfu({"sweep", "merge", Path("part0"), Path("part1"), "--json"});
  EXPECT_EQ(json.status, 1);
  const Json j = JsonOf(json);
  EXPECT_EQ(j["qfuVersion"].s, QfuVersionText());
  EXPECT_EQ(JsonOf(Result{0, ReadFile(Path("part0")), ""})["qfuVersion"].s, QfuVersionText());
  ASSERT_EQ(j["states"].a.size(), 2u);
  EXPECT_EQ(j["states"][0]["state"].s, "releases-1-and-2");
  EXPECT_EQ(j["states"][0]["results"].a.size(), j["states"][0]["cuts"].n);
  EXPECT_EQ(j["states"][0]["recovered"].n, j["states"][0]["cuts"].n);
  EXPECT_EQ(j["failedStates"].a.size(), 1u);
  EXPECT_EQ(j["failedStates"][0].s, "worn");
  EXPECT_FALSE(j["ok"].b);
}

// A fault in a fleet file is named by its line, before anything runs.
TEST_F(SweepShard, FleetFileFaultsNameTheirLine) {
  ASSERT_EQ(RunQfu({"media", "new", Path("release"), "--sizes", "16k"}).status, 0);
  struct Case {
    const char *line;
    const char *message;
  };
  const Case kCases[] = {
      {"a part=nand999", ":2: unknown part"},
      {"a ram=64", ":2: "},
      {"a colour=red", ":2: unknown key 'colour'"},
      {"a ram", ":2: 'ram' is not key=value"},
      {"a ram=128 ram=256", ":2: ram given twice"},
      {"erased part=k9f5616", ":2: a second state named 'erased'"},
      {"a earlier=missing", ":2: no card folder"},
      {"a flash=missing.bin", ":2: no flash dump"},
      {"a flash=f.bin earlier=release", ":2: flash= is a dump as it is"},
      {"a bad-blocks=99999", ":2: "},
      {"part=nand512", ":2: a state's name"},
  };
  for (const Case &c : kCases) {
    WriteFile(Path("fleet.txt"), std::string("erased\n") + c.line + "\n");
    const Result r = RunQfu({"sweep", "--media", Path("SD"), "--fleet", Path("fleet.txt")});
    EXPECT_EQ(r.status, 65) << c.line << "\n" << r.err;
    EXPECT_NE(r.err.find("fleet.txt" + std::string(c.message)), std::string::npos) << c.line << "\n" << r.err;
  }
  WriteFile(Path("fleet.txt"), "# nothing\n");
  EXPECT_EQ(RunQfu({"sweep", "--media", Path("SD"), "--fleet", Path("fleet.txt")}).status, 65);
  EXPECT_EQ(
      RunQfu({"sweep", "--media", Path("SD"), "--fleet", Path("fleet.txt"), "--flash", Path("f.bin")}).status,
      64);
}

}  // namespace
}  // namespace qfutest
