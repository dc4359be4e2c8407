// qfu end to end: each case runs the built binary in a fresh process.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/qfu/qfu_harness.h"

namespace qfutest {
namespace {

constexpr uint64_t kDump64MB = 69206016;
constexpr uint64_t kDump32MB = 34603008;

class Qfu : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeScratchDir(); }
  void TearDown() override { RemoveTree(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  Json JsonOf(const Result &r) {
    bool ok = false;
    Json j = ParseJson(r.out, &ok);
    EXPECT_TRUE(ok) << "not JSON:\n" << r.out;
    return j;
  }
  std::string dir_;
};

uint64_t FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// ---- command line ---------------------------------------------------------------

TEST(QfuCommandLine, EverySubcommandHasHelp) {
  static const std::vector<std::vector<std::string>> kCases = {{"--help"},
                                                               {"run", "--help"},
                                                               {"media", "new", "--help"},
                                                               {"flash", "new", "-h"},
                                                               {"flash", "info", "--help"},
                                                               {"flash", "verify", "--help"},
                                                               {"flash", "extract", "--help"},
                                                               {"flash", "dump", "--help"},
                                                               {"flash", "--help"},
                                                               {"media", "--help"}};
  for (const auto &args : kCases) {
    const Result r = RunQfu(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.out.rfind("Usage: qfu", 0), 0u) << r.out;
    EXPECT_TRUE(r.err.empty());
  }
}

TEST(QfuCommandLine, UsageErrorsExit64WithOneClearMessage) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  static const Case kCases[] = {
      {{}, "Usage: qfu"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"flash", "erase", "x"}, "unknown command 'erase'"},
      {{"run", "--flash", "f"}, "--media DIR is needed"},
      {{"run", "--media", "/tmp"}, "--flash FILE is needed"},
      {{"run", "--media", "/tmp", "--flash", "f", "--part", "k9f9999"}, "unknown part 'k9f9999'"},
      {{"run", "--media", "/tmp", "--flash", "f", "--ram", "512"}, "bad --ram '512'"},
      {{"run", "--media", "/tmp", "--flash", "f", "--bad-blocks", "3,x7"}, "bad bad block 'x7'"},
      {{"run", "--media", "/tmp", "--flash", "f", "--bad-blocks", "4096"},
       "beyond the part's last block 4095"},
      {{"run", "--media", "/tmp", "--flash", "f", "--part", "k9f5616", "--bad-blocks", "0x800"},
       "beyond the part's last block 2047"},
      {{"run", "--media", "/tmp", "--flash", "f", "--flash", "g"}, "option '--flash' given twice"},
      {{"run", "--media"}, "option '--media' needs a value"},
      {{"run", "--bogus"}, "unknown option '--bogus'"},
      {{"flash", "info"}, "expected one dump file"},
      {{"flash", "dump", "f", "--count", "0"}, "--count must be at least 1"},
      {{"flash", "dump", "f", "--page", "131072"}, "bad page '131072': too large"},
      {{"flash", "extract", "f", "--tag", "WCE7", "-o", "x"}, "bad --tag 'WCE7'"},
      {{"flash", "extract", "f", "-o", "x"}, "give either --tag TAG or --flashreader LENGTH"},
      {{"media", "new"}, "expected one folder"},
      {{"media", "new", "d", "--mode", "0xZZ"}, "bad mode '0xZZ'"},
      {{"media", "new", "d", "--sizes", "kernel=4k"}, "unknown image name"},
  };
  for (const Case &c : kCases) {
    const Result r = RunQfu(c.args);
    EXPECT_EQ(r.status, 64) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

// ---- flash new / info / dump --------------------------------------------------------

TEST_F(Qfu, FlashNewWritesAnErasedDumpWithFactoryMarks) {
  ASSERT_EQ(RunQfu({"flash", "new", Path("a.bin"), "--bad-blocks", "3,0x10"}).status, 0);
  EXPECT_EQ(FileSize(Path("a.bin")), kDump64MB);
  Result r = RunQfu({"flash", "info", Path("a.bin"), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = JsonOf(r);
  ASSERT_EQ(j["badBlocks"].a.size(), 2u);
  EXPECT_EQ(j["badBlocks"][0].n, 3);
  EXPECT_EQ(j["badBlocks"][1].n, 16);
  EXPECT_TRUE(j["sessions"].a.empty());
  EXPECT_FALSE(j["infoBlock"]["magic"].b);
  // The 8-bit part's mark: spare byte 5 of the block's first page.
  r = RunQfu({"flash", "dump", Path("a.bin"), "--address", "0xC000"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("factory bad-block mark"), std::string::npos);
  EXPECT_NE(r.out.find("spare 000: ff ff ff ff ff 00 ff ff"), std::string::npos) << r.out;

  // The 16-bit part: 32 MB, and an existing file is not replaced without --force.
  ASSERT_EQ(RunQfu({"flash", "new", Path("b.bin"), "--part", "k9f5616", "--bad-blocks", "2047"}).status, 0);
  EXPECT_EQ(FileSize(Path("b.bin")), kDump32MB);
  r = RunQfu({"flash", "info", Path("b.bin"), "--part", "k9f5616", "--json"});
  EXPECT_EQ(JsonOf(r)["badBlocks"][0].n, 2047);
  EXPECT_EQ(JsonOf(r)["infoBlock"]["address"].n, 0x1FF8000);  // the top block is bad
  EXPECT_EQ(RunQfu({"flash", "new", Path("b.bin")}).status, 64);
  EXPECT_EQ(RunQfu({"flash", "new", Path("b.bin"), "--force"}).status, 0);
  EXPECT_EQ(FileSize(Path("b.bin")), kDump64MB);
}

TEST_F(Qfu, MalformedDumpsAreBadInputAndNeverChanged) {
  WriteFile(Path("short.bin"), std::string(528 * 100, '\xFF'));
  std::string truncated(kDump64MB - 1, '\xFF');
  WriteFile(Path("trunc.bin"), truncated);
  mkdir(Path("folder").c_str(), 0755);
  static const char *kBad[] = {"short.bin", "trunc.bin", "folder", "missing.bin"};
  for (const char *name : kBad) {
    for (const char *cmd : {"info", "dump"}) {
      const Result r = RunQfu({"flash", cmd, Path(name)});
      EXPECT_EQ(r.status, 65) << cmd << " " << name << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  EXPECT_EQ(FileSize(Path("trunc.bin")), kDump64MB - 1);
  // A 64 MB dump is the wrong size for the 32 MB part.
  ASSERT_EQ(RunQfu({"flash", "new", Path("big.bin")}).status, 0);
  EXPECT_EQ(RunQfu({"flash", "info", Path("big.bin"), "--part", "k9f5616"}).status, 65);

  // Random bytes of the right size: shown, not crashed on, and left as they were.
  std::string random(kDump32MB, '\0');
  uint32_t x = 12345;
  for (char &c : random) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  WriteFile(Path("random.bin"), random);
  chmod(Path("random.bin").c_str(), 0444);  // inspection opens read-only
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"flash", "info", Path("random.bin"), "--part", "k9f5616", "--json"},
           {"flash", "info", Path("random.bin"), "--part", "k9f5616"},
           {"flash", "dump", Path("random.bin"), "--part", "k9f5616", "--page", "100", "--count", "3"},
           {"flash", "extract", Path("random.bin"), "--part", "k9f5616", "--flashreader", "0x8000", "-o",
            Path("fr.bin")}}) {
    const Result r = RunQfu(args);
    EXPECT_LT(r.status, 64) << args[1] << ": " << r.err;  // 0, or 1 for pages failing their ECC
    if (args.back() == "--json") JsonOf(r);
  }
  EXPECT_EQ(ReadFile(Path("random.bin")), random);
}

// ---- media new ------------------------------------------------------------------------

TEST_F(Qfu, MediaNewWritesACardOfTheExpandedSet) {
  const Result r =
      RunQfu({"media", "new", Path("card"), "--mode", "0x9", "--sizes", "20k", "--store", "img"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string config = ReadFile(Path("card/flashing.txt"));
  EXPECT_NE(config.find("\r\nmode 0x9\r\n"), std::string::npos) << config;
  EXPECT_NE(config.find("\r\nstore card\\img\r\n"), std::string::npos) << config;
  // 0x09 expands to 0x39: wince1, eboot and both root applications in both RAM variants.
  for (const char *f : {"wince1.nb0", "eboot.nb0", "Zarnith_256M_0_t.mi", "Zarnith_128M_0_t.mi",
                        "Zarnith_256M_1_t.mi", "Zarnith_128M_1_t.mi"}) {
    const std::string bytes = ReadFile(Path("card/img/") + f);
    ASSERT_EQ(bytes.size(), 20480u) << f;
    EXPECT_EQ(bytes.compare(0, std::string(f).size(), f), 0);
    EXPECT_EQ(bytes.substr(20480 - 32, 32).substr(20, 10), "@00004FE0 ") << f;
  }
  EXPECT_EQ(FileSize(Path("card/img/wince0.nb0")), 0u);
  EXPECT_EQ(FileSize(Path("card/img/flashreader.nb0")), 0u);
}

}  // namespace
}  // namespace qfutest
