// qfu's version: --version and `qfu version` name the project's version and
// the commit the binary was built from; every JSON document and the run report
// carry the same text, the box's trace does not.
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/qfu/qfu_harness.h"

namespace qfutest {
namespace {

std::string Line(const std::string &text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos != std::string::npos; ++i) {
    pos = text.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos || pos >= text.size()) return "";
  return text.substr(pos, text.find('\n', pos) - pos);
}

// What git says HEAD of the source tree is, or "" outside a git work tree.
std::string SourceHead() {
  std::string head;
  FILE *p = popen("git -C '" QFU_SOURCE_DIR "' rev-parse HEAD 2>/dev/null", "r");
  if (p == nullptr) return head;
  char buf[128];
  while (fgets(buf, sizeof buf, p)) head += buf;
  pclose(p);
  while (!head.empty() && head.back() == '\n') head.pop_back();
  return head;
}

TEST(QfuVersion, NamesTheProjectVersionAndTheCommitItWasBuiltFrom) {
  const Result r = RunQfu({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Line(r.out, 0), "qfu (Quorvane Flash Updater) " QFU_PROJECT_VERSION);
  const std::string commit = Line(r.out, 1), head = SourceHead();
  if (head.empty()) {
    EXPECT_EQ(commit, "commit unknown: built from sources without git history");
  } else {
    // git describe without tags: the abbreviated name of HEAD, "-dirty" after it
    // when the tree had changes.
    ASSERT_EQ(commit.rfind("commit ", 0), 0u) << r.out;
    std::string name = commit.substr(7);
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "-dirty") == 0) name.resize(name.size() - 6);
    const size_t g = name.rfind("-g");  // after a tag: TAG-N-gHASH
    if (g != std::string::npos) name = name.substr(g + 2);
    EXPECT_GE(name.size(), 12u) << r.out;
    EXPECT_EQ(head.rfind(name, 0), 0u) << "built from " << name << ", the sources are at " << head;
  }
  EXPECT_EQ(Line(r.out, 2), "");

  const Result word = RunQfu({"version"});
  EXPECT_EQ(word.status, 0);
  EXPECT_EQ(word.out, r.out);
  const Result extra = RunQfu({"version", "now"});
  EXPECT_EQ(extra.status, 64);
  EXPECT_NE(extra.err.find("'version' takes no arguments"), std::string::npos) << extra.err;
  EXPECT_EQ(extra.out, "");
}

// The sweep's documents (a part, a merge, a fleet's) are checked with the
// sweeps that make them (sweep_shard_test.cpp).
TEST(QfuVersion, EveryJsonDocumentAndTheReportCarryIt) {
  const std::string dir = MakeScratchDir(), version = QfuVersionText();
  auto path = [&](const std::string &name) { return dir + "/" + name; };
  ASSERT_EQ(RunQfu({"media", "new", path("SD"), "--mode", "0x4", "--sizes", "16k"}).status, 0);
  const Result run = RunQfu({"run", "--media", path("SD"), "--flash", path("f.bin"), "--part", "k9f5616",
                             "--json", "--report", path("report.html"), "--trace", path("trace.txt")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::pair<const char *, Result>> kDocuments = {
      {"run", run},
      {"flash info", RunQfu({"flash", "info", path("f.bin"), "--part", "k9f5616", "--json"})},
      {"flash verify",
       RunQfu({"flash", "verify", path("f.bin"), "--part", "k9f5616", "--media", path("SD"), "--json"})},
  };
  for (const auto &[what, r] : kDocuments) {
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    bool ok = false;
    const Json j = ParseJson(r.out, &ok);
    ASSERT_TRUE(ok) << what << ": " << r.out;
    EXPECT_EQ(j["qfuVersion"].s, version) << what;
    EXPECT_EQ(r.out.rfind("{\n  \"qfuVersion\": ", 0), 0u) << what << ": the version is not the first key";
  }
  EXPECT_NE(ReadFile(path("report.html")).find("Written by qfu " + version), std::string::npos);
  // The trace is the box's own output.
  const std::string trace = ReadFile(path("trace.txt"));
  EXPECT_NE(trace.find("UpdateFlash"), std::string::npos);
  EXPECT_EQ(trace.find(version), std::string::npos);
  RemoveTree(dir);
}

}  // namespace
}  // namespace qfutest
