// qfu end to end: each case runs the built binary in a fresh process.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/qfu/qfu_harness.h"

namespace qfutest {
namespace {

// Size of a whole nand512 dump with spare bytes: 4096 blocks of 32 pages of 528 bytes, 4096 * 32 *
// 528 = 69206016. The kDump32MB below is the same sum for the 2048 blocks of k9f5616, 2048 * 32 *
// 528 = 34603008.
constexpr uint64_t kDump64MB = 69206016;
constexpr uint64_t kDump32MB = 34603008;

// Fixture for the cases that write files: each test gets its own scratch folder, made in SetUp and
// removed with everything in it in TearDown, so dumps and cards never leak between cases.
class Qfu : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeScratchDir(); }
  void TearDown() override { RemoveTree(dir_); }
  // Joins a bare name onto the scratch folder; names with slashes, such as "card/img/", give paths
  // below it.
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // Parses a run's stdout as one JSON document. A parse failure is recorded with EXPECT, not
  // ASSERT, so the test goes on and reads fields from whatever ParseJson returned.
  Json JsonOf(const Result &r) {
    bool ok = false;
    Json j = ParseJson(r.out, &ok);
    EXPECT_TRUE(ok) << "not JSON:\n" << r.out;
    return j;
  }
  std::string dir_;
};

// Substring test, used where a message must appear anywhere in a stream.
bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Gives 0 both for an empty file and for a path that stat cannot reach, so a check for size 0
// passes for either.
uint64_t FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// ---- command line ---------------------------------------------------------------

TEST(QfuCommandLine, EverySubcommandHasHelp) {
  // Each command and subcommand, plus the "help run" form and the short -h, must exit 0 with
  // stdout beginning "Usage: qfu" and nothing on stderr. rfind with position 0 is the starts-with
  // test used throughout.
  static const std::vector<std::vector<std::string>> kCases = {{"--help"},
                                                               {"run", "--help"},
                                                               {"sweep", "--help"},
                                                               {"sweep", "merge", "--help"},
                                                               {"media", "new", "--help"},
                                                               {"flash", "new", "-h"},
                                                               {"flash", "info", "--help"},
                                                               {"flash", "verify", "--help"},
                                                               {"flash", "extract", "--help"},
                                                               {"flash", "dump", "--help"},
                                                               {"flash", "map", "--help"},
                                                               {"help", "run"},
                                                               {"flash", "--help"},
                                                               {"media", "--help"}};
  for (const auto &args : kCases) {
    const Result r = RunQfu(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.out.rfind("Usage: qfu", 0), 0u) << r.out;
    EXPECT_TRUE(r.err.empty());
  }
}

// Each bad command line must exit 64, print nothing to stdout and put the expected text somewhere
// in stderr. The limits follow the part: nand512 has blocks 0..4095 and pages 0..131071 (4096 * 32
// - 1), k9f5616 has blocks 0..2047, so 0x800 (2048) is one past its end.
TEST(QfuCommandLine, UsageErrorsExit64WithOneClearMessage) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  static const Case kCases[] = {
      {{}, "Usage: qfu"},
      {{"frobnicate"}, "unknown command 'frobnicate'\n"},  // nothing close: no hint
      {{"flash", "erase", "x"}, "unknown command 'erase'"},
      // A mistyped name gets the known one closest to it.
      {{"rn"}, "unknown command 'rn'; did you mean 'run'?"},
      {{"flahs", "info"}, "unknown command 'flahs'; did you mean 'flash'?"},
      {{"flash", "inf", "x"}, "unknown command 'inf'; did you mean 'info'?"},
      {{"flash", "ver", "x"}, "unknown command 'ver'; did you mean 'verify'?"},
      {{"run", "--medai", "x"}, "unknown option '--medai'; did you mean '--media'?"},
      {{"sweep", "--strde", "3"}, "unknown option '--strde'; did you mean '--stride'?"},
      {{"run", "--media", "/tmp", "--flash", "f", "--part", "nand521"}, "did you mean 'nand512'?"},
      {{"run", "--media", "/tmp", "--flash", "f", "--part", "k9f"}, "did you mean 'k9f5616'?"},
      {{"run", "--media", "/tmp", "--flash", "f", "--fault", "powrcut:op=3"}, "did you mean 'powercut'?"},
      {{"sweep", "--media", "/tmp", "--flash", "f", "--fault", "bitflp:page=1,bit=1"}, "did you mean 'bitflip'?"},
      {{"help", "swep"}, "no command 'qfu swep'; did you mean 'sweep'?"},
      {{"completion", "bsh"}, "did you mean 'bash' or 'zsh'?"},
      {{"run", "--flash", "f"}, "--media DIR is needed"},
      {{"run", "--media", "/tmp"}, "--flash FILE is needed"},
      {{"run", "--media", "/tmp", "--flash", "f", "--part", "k9f9999"}, "unknown part 'k9f9999'"},
      {{"run", "--media", "/tmp", "--flash", "f", "--ram", "512"}, "bad --ram '512'"},
      {{"run", "--media", "/tmp", "--flash", "f", "--bad-blocks", "3,x7"}, "bad block number 'x7'"},
      {{"run", "--media", "/tmp", "--flash", "f", "--bad-blocks", "4096"},
       "beyond the part's last block 4095"},
      {{"run", "--media", "/tmp", "--flash", "f", "--part", "k9f5616", "--bad-blocks", "0x800"},
       "beyond the part's last block 2047"},
      {{"run", "--media", "/tmp", "--flash", "f", "--flash", "g"}, "option '--flash' given twice"},
      {{"run", "--media", "/tmp", "--flash", "f", "--fault", "powercut:at=3"}, "powercut:at=3"},
      {{"run", "--media", "/tmp", "--flash", "f", "--fault", "bad:block=4096"},
       "beyond the part's last block 4095"},
      {{"run", "--media", "/tmp", "--flash", "f", "--part", "k9f5616", "--fault", "program-fail:block=2048"},
       "beyond the part's last block 2047"},
      {{"run", "--media", "/tmp", "--flash", "f", "--fault", "bitflip:page=131072,bit=1"},
       "beyond the part's last page 131071"},
      {{"run", "--media", "/tmp", "--flash", "f", "--fault", "bad:block=1,block=2"}, "block= given twice"},
      {{"run", "--media", "/tmp", "--flash", "f", "--ram", "0x100000080"}, "bad --ram '0x100000080'"},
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
      {{"media", "new", "d", "--sizes", "5000M"}, "bad size '5000M': too large"},
  };
  // Only a substring of stderr is checked, so a message may carry more text; the frobnicate case
  // ends its expected text with a newline to prove no hint follows.
  for (const Case &c : kCases) {
    const Result r = RunQfu(c.args);
    EXPECT_EQ(r.status, 64) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

// ---- flash new / info / dump --------------------------------------------------------

TEST_F(Qfu, FlashNewWritesAnErasedDumpWithFactoryMarks) {
  // Bad-block numbers take decimal and hex alike: "3,0x10" must come back as blocks 3 and 16, in
  // that order.
  ASSERT_EQ(RunQfu({"flash", "new", Path("a.bin"), "--bad-blocks", "3,0x10"}).status, 0);
  EXPECT_EQ(FileSize(Path("a.bin")), kDump64MB);
  Result r = RunQfu({"flash", "info", Path("a.bin"), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = JsonOf(r);
  ASSERT_EQ(j["badBlocks"].a.size(), 2u);
  EXPECT_EQ(j["badBlocks"][0].n, 3);
  EXPECT_EQ(j["badBlocks"][1].n, 16);
  EXPECT_TRUE(j["sessions"].a.empty());
  // A fresh dump has no sessions and no InfoBlock magic, so it reads as a flash that was never
  // updated.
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
  // The InfoBlock address 0x1FF8000 is block 2046 (2046 * 0x4000): with the top block 2047 marked
  // bad, the InfoBlock moves one block down.
  EXPECT_EQ(JsonOf(r)["infoBlock"]["address"].n, 0x1FF8000);  // the top block is bad
  // Writing over an existing dump without --force is a usage error (64); with --force and no
  // --part it gets the default 64 MB part.
  EXPECT_EQ(RunQfu({"flash", "new", Path("b.bin")}).status, 64);
  EXPECT_EQ(RunQfu({"flash", "new", Path("b.bin"), "--force"}).status, 0);
  EXPECT_EQ(FileSize(Path("b.bin")), kDump64MB);
}

// Every malformed input, whether too short, one byte short, a folder or a missing path, must exit
// 65 with exactly one line on stderr, from both info and dump.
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
  // The one-byte-short file keeps its size: inspection must not grow or pad a dump.
  EXPECT_EQ(FileSize(Path("trunc.bin")), kDump64MB - 1);
  // A 64 MB dump is the wrong size for the 32 MB part.
  ASSERT_EQ(RunQfu({"flash", "new", Path("big.bin")}).status, 0);
  // The size check is per part: a correct nand512 dump is still bad input when read as k9f5616.
  EXPECT_EQ(RunQfu({"flash", "info", Path("big.bin"), "--part", "k9f5616"}).status, 65);

  // Random bytes of the right size: shown, not crashed on, and left as they were.
  std::string random(kDump32MB, '\0');
  // A fixed-seed linear congruential generator, so every run writes the same bytes; each byte is
  // taken from bits 24..31 of the state.
  uint32_t x = 12345;
  for (char &c : random) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  WriteFile(Path("random.bin"), random);
  // With the file read-only, a command that tried to open it for writing would fail, and so would
  // this case.
  chmod(Path("random.bin").c_str(), 0444);  // inspection opens read-only
  // Each inspecting command on the random dump must end below 64, and the final extract also
  // writes its output to fr.bin.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"flash", "info", Path("random.bin"), "--part", "k9f5616", "--json"},
           {"flash", "info", Path("random.bin"), "--part", "k9f5616"},
           {"flash", "dump", Path("random.bin"), "--part", "k9f5616", "--page", "100", "--count", "3"},
           {"flash", "extract", Path("random.bin"), "--part", "k9f5616", "--flashreader", "0x8000", "-o",
            Path("fr.bin")}}) {
    const Result r = RunQfu(args);
    EXPECT_LT(r.status, 64) << args[1] << ": " << r.err;  // 0, or 1 for pages failing their ECC
    // For the --json call the whole stdout must still parse; JsonOf records the failure if it does
    // not.
    if (args.back() == "--json") JsonOf(r);
  }
  // Byte-for-byte compare against the buffer written above: none of the four commands changed the
  // dump.
  EXPECT_EQ(ReadFile(Path("random.bin")), random);
}

// ---- media new ------------------------------------------------------------------------

TEST_F(Qfu, MediaNewWritesACardOfTheExpandedSet) {
  // Mode 0x9 with every image 20k bytes, stored in the card's "img" subfolder instead of at the
  // card's top.
  const Result r =
      RunQfu({"media", "new", Path("card"), "--mode", "0x9", "--sizes", "20k", "--store", "img"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string config = ReadFile(Path("card/flashing.txt"));
  // flashing.txt lines end in CRLF, and the store path is written with a backslash under "card",
  // whatever the folder is named on this host.
  EXPECT_NE(config.find("\r\nmode 0x9\r\n"), std::string::npos) << config;
  EXPECT_NE(config.find("\r\nstore card\\img\r\n"), std::string::npos) << config;
  // 0x09 expands to 0x39: wince1, eboot and both root applications in both RAM variants.
  for (const char *f : {"wince1.nb0", "eboot.nb0", "Zarnith_256M_0_t.mi", "Zarnith_128M_0_t.mi",
                        "Zarnith_256M_1_t.mi", "Zarnith_128M_1_t.mi"}) {
    // Each sample image is exactly 20480 bytes and starts with its own file name.
    const std::string bytes = ReadFile(Path("card/img/") + f);
    ASSERT_EQ(bytes.size(), 20480u) << f;
    EXPECT_EQ(bytes.compare(0, std::string(f).size(), f), 0);
    // The last 32 bytes hold a trailer whose characters 20..29 give its own offset: 0x4FE0 = 20448
    // = 20480 - 32.
    EXPECT_EQ(bytes.substr(20480 - 32, 32).substr(20, 10), "@00004FE0 ") << f;
  }
  // Images outside the expanded set must be absent or empty; FileSize cannot tell the two apart.
  EXPECT_EQ(FileSize(Path("card/img/wince0.nb0")), 0u);
  EXPECT_EQ(FileSize(Path("card/img/flashreader.nb0")), 0u);
}

// ---- run ----------------------------------------------------------------------------

constexpr double kErrUpdFile = 0xE1790301u, kErrUpdWrite = 0xE1790303u, kErrUpdPosition = 0xE1790304u,
                 kErrUpdNoFlags = 0xE1790307u;

TEST_F(Qfu, RunWritesTheCardAndInfoVerifyExtractAgree) {
  // Every image is 16k except wince0 at 40000 bytes, so wince0 alone needs more than two blocks.
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k,wince0=40000"}).status, 0);
  const Result r =
      RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--bad-blocks", "2", "--json"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  Json j = JsonOf(r);
  EXPECT_EQ(j["outcome"].s, "update finished");
  EXPECT_EQ(j["message"].s, "SW Update finished!");
  EXPECT_EQ(j["lcd"].s.rfind("SW Update finished!", 0), 0u);
  EXPECT_EQ(j["panelDigit"].kind, Json::kNull);
  EXPECT_EQ(j["card"].s, "SD");
  // Default mode requests 0x37, and a run with no failure ends with every requested flag written.
  EXPECT_EQ(j["requested"].n, 0x37);
  EXPECT_EQ(j["written"].n, 0x37);
  // Block 0, then WCE0 from block 1 over the bad block 2 (40000 + 512 bytes: 3 good blocks).
  static const struct {
    const char *file;
    double header;
  } kImages[] = {{"flashreader.nb0", 0},
                 {"wince0.nb0", 0x4000},
                 {"wince1.nb0", 0x14000},
                 {"Zarnith_256M_0_t.mi", 0x1C000},
                 {"Zarnith_256M_1_t.mi", 0x24000}};
  ASSERT_EQ(j["images"].a.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(j["images"][i]["file"].s, kImages[i].file);
    EXPECT_EQ(j["images"][i]["header"].n, kImages[i].header) << kImages[i].file;
  }
  EXPECT_EQ(j["images"][1]["goodBlocks"].n, 3);
  EXPECT_TRUE(j["infoBlock"]["agrees"].b);
  // The InfoBlock's WCE3 entry is 0x24200, 0x200 past the header of the last image at 0x24000.
  EXPECT_EQ(j["infoBlock"]["entries"]["WCE3"].n, 0x24200);
  ASSERT_EQ(j["badBlocksMet"].a.size(), 1u);
  EXPECT_EQ(j["badBlocksMet"][0].n, 2);
  // The 5 s opening pause and the 5 s hold pass on the box's clock.
  EXPECT_GT(j["outcomeAtMs"].n, 5000);
  // The outcome comes after more than 5000 ms of box time, and the run then goes on for 5000 ms
  // more, within 50 ms.
  EXPECT_NEAR(j["boxTimeMs"].n - j["outcomeAtMs"].n, 5000, 50);
  EXPECT_GT(j["flashOperations"]["erases"].n, 0);

  // The dump written by run is read back by the other commands: info must find sessions WCE0..WCE3
  // in order and an InfoBlock that agrees.
  Result info = RunQfu({"flash", "info", Path("f.bin"), "--json"});
  ASSERT_EQ(info.status, 0);
  Json ij = JsonOf(info);
  ASSERT_EQ(ij["sessions"].a.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ij["sessions"][i]["tag"].s, "WCE" + std::to_string(i));
  EXPECT_TRUE(ij["infoBlock"]["agrees"].b);
  EXPECT_FALSE(ij["block0"]["erased"].b);

  EXPECT_EQ(RunQfu({"flash", "verify", Path("f.bin"), "--media", Path("SD")}).status, 0);
  // The 128 MB box's root applications are other files: they are not in this flash.
  Result v = RunQfu({"flash", "verify", Path("f.bin"), "--media", Path("SD"), "--ram", "128", "--json"});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(JsonOf(v)["images"][3]["status"].s, "differs");
  EXPECT_EQ(JsonOf(v)["images"][1]["status"].s, "ok");

  // Extracting session WCE2 must give back exactly the Zarnith_256M_0_t.mi file that run took from
  // the card.
  ASSERT_EQ(RunQfu({"flash", "extract", Path("f.bin"), "--tag", "WCE2", "-o", Path("x.bin")}).status, 0);
  EXPECT_EQ(ReadFile(Path("x.bin")), ReadFile(Path("SD/Zarnith_256M_0_t.mi")));

  // One byte changed on the card: verify names the image and fails.
  std::string w1 = ReadFile(Path("SD/wince1.nb0"));
  // Flipping the low bit of byte 9000 on the card makes verify report that image and that byte
  // offset.
  w1[9000] ^= 1;
  WriteFile(Path("SD/wince1.nb0"), w1);
  v = RunQfu({"flash", "verify", Path("f.bin"), "--media", Path("SD")});
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.out.find("differs  wince1.nb0"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("offset 9000"), std::string::npos) << v.out;
}

// Two dumps side by side: the blocks that differ with what each holds, the
// chains and the InfoBlocks; the same dump is the same; another part's dump
// is bad input.
TEST_F(Qfu, FlashDiffHoldsTwoDumpsSideBySide) {
  // One card and three flashes: e.bin blank with bad block 7, f.bin the same bad block after an
  // update of mode 0x4, and k.bin a k9f5616 dump to show a part mismatch.
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--mode", "0x4", "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", Path("e.bin"), "--bad-blocks", "7"}).status, 0);
  ASSERT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--bad-blocks", "7"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", Path("k.bin"), "--part", "k9f5616"}).status, 0);
  // A dump diffed against itself exits 0 with the "same" line; a real difference exits 1.
  Result r = RunQfu({"flash", "diff", Path("e.bin"), Path("e.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "The dumps are the same, byte for byte.")) << r.out;

  r = RunQfu({"flash", "diff", Path("e.bin"), Path("f.bin")});
  EXPECT_EQ(r.status, 1) << r.err;
  // The flash reader in block 0 and the InfoBlock in the top block: nothing
  // else (the factory bad block 7 is the same in both).
  EXPECT_TRUE(Has(r.out, "Blocks that differ: 2 of 4096\n"
                         "  block    0 at 0x00000000  A: erased           B: flash reader\n"
                         "  block 4095 at 0x03FFC000  A: erased           B: InfoBlock\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "InfoBlock:\n  A: at 0x03FFC000: none (erased or unreadable)\n  B: at 0x03FFC000: INFO"))
      << r.out;
  // The JSON form gives the same two blocks, with the second at the top block and its B side named
  // InfoBlock.
  r = RunQfu({"flash", "diff", Path("e.bin"), Path("f.bin"), "--json"});
  EXPECT_EQ(r.status, 1);
  const Json j = JsonOf(r);
  EXPECT_FALSE(j["same"].b);
  ASSERT_EQ(j["blocks"].a.size(), 2u);
  EXPECT_EQ(j["blocks"][1]["address"].n, 0x3FFC000);
  EXPECT_EQ(j["blocks"][1]["b"].s, "InfoBlock");
  EXPECT_TRUE(j["sessionsSame"].b);
  EXPECT_FALSE(j["infoBlock"]["a"]["magic"].b);
  EXPECT_TRUE(j["infoBlock"]["b"]["magic"].b);

  // A second update writes sessions: they show side by side, marked.
  ASSERT_EQ(RunQfu({"media", "new", Path("full"), "--sizes", "16k"}).status, 0);
  // A full update over f.bin adds sessions that e.bin lacks; the starred line shows A empty
  // against B's WCE0 at block 1.
  ASSERT_EQ(RunQfu({"run", "--media", Path("full"), "--flash", Path("f.bin")}).status, 0);
  r = RunQfu({"flash", "diff", Path("e.bin"), Path("f.bin")});
  EXPECT_TRUE(Has(r.out, "  * A: -                                              B: WCE0 at 0x00004000, 16384 bytes"))
      << r.out;

  // A dump of the other part's size is bad input (65), with a hint naming the part it looks like.
  r = RunQfu({"flash", "diff", Path("e.bin"), Path("k.bin")});
  EXPECT_EQ(r.status, 65);
  EXPECT_TRUE(Has(r.err, "it looks like k9f5616: add --part k9f5616")) << r.err;
}

// Each Case gives a card setup and the exit status, panel digit, error code and written flags the
// run must report.
TEST_F(Qfu, RunOutcomesMapToExitStatuses) {
  struct Case {
    const char *name;
    const char *config;  // flashing.txt, or null for none
    const char *sizes;   // sample card sizes
    int status;
    double errorCode;  // 0 for none
    int panelDigit;
    // Left at 0 where the run fails before UpdateFlash, since a JSON null reads back as 0 here.
    double written;  // dwFlagsSuccessful at the end of the run
  };
  static const Case kCases[] = {
      {"no flashing.txt", nullptr, "16k", 2, 0, 0, 0},
      {"no mode key", "store \r\n", "16k", 1, kErrUpdNoFlags, 0, 0},
      {"wince0 on a blank flash has no WCE1 to put the root applications behind", "mode 2\r\n", "16k", 1,
       kErrUpdPosition, 2, 0x02},
      {"an image below 16384 bytes", "mode 0x7\r\n", "16k,wince1=16383", 1, kErrUpdFile, 3, 0},
  };
  for (const Case &c : kCases) {
    // The Case's index in kCases names its card folder, so each row gets card0, card1 and so on.
    const std::string card = Path(std::string("card") + std::to_string(&c - kCases));
    ASSERT_EQ(RunQfu({"media", "new", card, "--sizes", c.sizes}).status, 0);
    // A null config removes the generated flashing.txt; otherwise the text replaces it whole.
    if (c.config == nullptr) {
      std::remove((card + "/flashing.txt").c_str());
    } else {
      WriteFile(card + "/flashing.txt", c.config);
    }
    const std::string flash = card + ".bin";
    const Result r = RunQfu({"run", "--media", card, "--flash", flash, "--json"});
    ASSERT_EQ(r.status, c.status) << c.name << "\n" << r.err << r.out;
    Json j = JsonOf(r);
    EXPECT_EQ(j["exitStatus"].n, c.status) << c.name;
    EXPECT_EQ(j["panelDigit"].n, c.panelDigit) << c.name;
    if (c.errorCode != 0) {
      EXPECT_EQ(j["errorCode"].n, c.errorCode) << c.name;
      // Cases with an error code show the write-error message; the others fail on the config, with
      // no error code.
      EXPECT_EQ(j["message"].s, "ERROR writing updated software\nPlease power cycle the box to try again");
    } else {
      EXPECT_EQ(j["errorCode"].kind, Json::kNull);
      EXPECT_EQ(j["message"].s, "ERROR in flashing config");
    }
    // After a failed outcome the box runs on for 35000 ms of box time, within 50 ms, before the
    // run ends.
    EXPECT_NEAR(j["boxTimeMs"].n - j["outcomeAtMs"].n, 35000, 50) << c.name;
    EXPECT_EQ(j["written"].n, c.written) << c.name;  // null (0) when UpdateFlash never ran
    // Even a failed or never-started update leaves a full-size nand512 dump at the flash path.
    EXPECT_EQ(FileSize(flash), kDump64MB);
  }
}

TEST_F(Qfu, FaultsGivenOnTheCommandLineReachTheBox) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  // A grown bad block in the WCE0 session: the page write fails, the update
  // reports ERR_UPD_WRITE with panel digit 3.
  Result r = RunQfu(
      {"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--fault", "program-fail:block=1", "--json"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(JsonOf(r)["errorCode"].n, kErrUpdWrite);
  EXPECT_EQ(JsonOf(r)["panelDigit"].n, 3);

  // The power fails during the 40th flash operation: qfu ends at once with
  // 99 and the flash keeps what was written. The power-cycled box (the same
  // card run again) recovers, and the flash then holds the card's images.
  r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("g.bin"), "--fault", "powercut:op=40"});
  // A power cut ends qfu with status 99 and a stderr note, yet the dump is still written at full
  // size.
  EXPECT_EQ(r.status, 99) << r.err;
  EXPECT_NE(r.err.find("simulated power cut"), std::string::npos) << r.err;
  EXPECT_EQ(FileSize(Path("g.bin")), kDump64MB);
  // Verify fails on the torn flash; running the same card again over it must recover, after which
  // verify passes.
  EXPECT_EQ(RunQfu({"flash", "verify", Path("g.bin"), "--media", Path("SD")}).status, 1);
  EXPECT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("g.bin")}).status, 0);
  EXPECT_EQ(RunQfu({"flash", "verify", Path("g.bin"), "--media", Path("SD")}).status, 0);
}

// A dry run reports the update as it would go but must leave an existing dump byte-for-byte the
// same.
TEST_F(Qfu, DryRunLeavesTheFlashFileAsItWas) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  // k9f5616 with factory bad block 1, so WCE0 cannot start in block 1.
  ASSERT_EQ(RunQfu({"flash", "new", Path("f.bin"), "--part", "k9f5616", "--bad-blocks", "1"}).status, 0);
  const std::string before = ReadFile(Path("f.bin"));
  Result r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--part", "k9f5616", "--no-lcd",
                     "--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = JsonOf(r);
  EXPECT_TRUE(j["dryRun"].b);
  EXPECT_EQ(j["lcd"].kind, Json::kNull);
  // 0x8000 is block 2, the next good block after block 1.
  EXPECT_EQ(j["images"][1]["header"].n, 0x8000);  // WCE0 passes over the factory bad block 1
  EXPECT_TRUE(j["infoBlock"]["agrees"].b);
  // 0x1FFC000 is block 2047, the top of the 32 MB part.
  EXPECT_EQ(j["infoBlock"]["address"].n, 0x1FFC000);
  EXPECT_TRUE(ReadFile(Path("f.bin")) == before);
  // A missing flash is not created by a dry run.
  ASSERT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("none.bin"), "--dry-run"}).status, 0);
  // No file must exist afterwards; a stream that fails to open shows that.
  EXPECT_FALSE(std::ifstream(Path("none.bin")).good());
}

TEST_F(Qfu, RunPrintsPlainLinesAndTraceWhenNotOnATerminal) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  const Result r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--trace", Path("t.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  // stdout holds the summary alone; the progress lines go to stderr.
  EXPECT_EQ(r.out.rfind("Outcome: update finished (exit 0)\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_NE(r.err.find("] dialog: Software Update running..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] dialog: \\SD\\wince0.nb0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] progress: 100%"), std::string::npos);
  // The --trace file gets the box's log, here the needed-files check and the UpdateFlash flags
  // line with 0x0037 both requested and done.
  const std::string trace = ReadFile(Path("t.txt"));
  EXPECT_NE(trace.find("\nCheck for needed files:\n"), std::string::npos);
  EXPECT_NE(trace.find("UpdateFlash() pUpdateInfo->dwFlags=0x0037  pUpdateInfo->dwFlagsSuccessful=0x0037\n"),
            std::string::npos);
}

// Where progress goes and how it looks, on a terminal and in a pipe.
TEST_F(Qfu, ProgressKeepsOffStdoutInAPipeAndObeysQuietAndProgress) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  // kLive is redrawn output with escape sequences, kLines is plain "] progress:" lines, kNone is
  // no progress at all.
  enum Look { kLive, kLines, kNone };
  struct Case {
    std::vector<std::string> more;
    bool terminal;
    Look look;
  };
  // The default on a terminal is live; --progress forces plain lines; --quiet shows none anywhere;
  // --json in a pipe still sends lines to stderr.
  const Case cases[] = {
      {{}, true, kLive},           {{"--progress"}, true, kLines}, {{"--quiet"}, true, kNone},
      {{"--quiet"}, false, kNone}, {{"--json"}, false, kLines},
  };
  // Every Case is a dry run, so all share f.bin without one changing it for the next.
  for (const Case &c : cases) {
    std::vector<std::string> args = {"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--dry-run"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    SCOPED_TRACE(args.back() + (c.terminal ? " on a terminal" : " in a pipe"));
    const Result r = c.terminal ? RunQfuOnTerminal(args) : RunQfu(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A terminal run merges both streams into out, so progress is looked for there; in a pipe it
    // is looked for in err.
    const std::string progress = c.terminal ? r.out : r.err;  // on a terminal both streams are one
    EXPECT_EQ(Has(progress, "\x1b["), c.look == kLive) << progress;
    EXPECT_EQ(Has(progress, "] progress: 100%"), c.look == kLines) << progress;
    if (c.terminal) {
      EXPECT_NE(r.out.find("Outcome: update finished (exit 0)"), std::string::npos) << r.out;
    } else if (c.more[0] == "--json") {
      JsonOf(r);  // the whole of stdout is the document
    } else {
      EXPECT_EQ(r.out.rfind("Outcome: update finished (exit 0)", 0), 0u) << r.out;
    }
  }
  // --quiet and --progress together is a usage error (64).
  const Result both = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--quiet", "--progress"});
  EXPECT_EQ(both.status, 64);
  EXPECT_NE(both.err.find("give --quiet or --progress, not both"), std::string::npos) << both.err;
}

// On a terminal the run redraws the box's screen in place: title, progress bar, LCD line and
// reading, with no plain progress lines.
TEST_F(Qfu, RunShowsTheBoxLiveOnATerminal) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  const Result r = RunQfuOnTerminal({"run", "--media", Path("SD"), "--flash", Path("f.bin")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\x1b["), std::string::npos);  // redrawn in place
  EXPECT_NE(r.out.find("Software Update V1.0.1.1"), std::string::npos);
  EXPECT_NE(r.out.find("[##########"), std::string::npos);  // the progress bar
  EXPECT_NE(r.out.find("LCD     [SW Update finished!"), std::string::npos);
  EXPECT_NE(r.out.find(" 100"), std::string::npos);         // the display's reading
  EXPECT_EQ(r.out.find("] progress:"), std::string::npos);  // no plain lines
  EXPECT_NE(r.out.find("Outcome: update finished (exit 0)"), std::string::npos);
}

TEST_F(Qfu, RunRefusesBadInput) {
  // Two cards whose folder names differ only in letter case, used below to give two --media
  // folders.
  ASSERT_EQ(RunQfu({"media", "new", Path("a/SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"media", "new", Path("b/sd"), "--sizes", "16k"}).status, 0);
  // 528 * 32 bytes is a single block, far short of a nand512 dump.
  WriteFile(Path("small.bin"), std::string(528 * 32, '\xFF'));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  // Missing or wrong-kind paths and a wrong-size dump are bad input (65); two --media folders that
  // would be the same volume are a usage error (64).
  const Case cases[] = {
      {{"run", "--media", Path("nowhere"), "--flash", Path("f.bin")}, 65, "does not exist"},
      {{"run", "--media", Path("small.bin"), "--flash", Path("f.bin")}, 65, "is not a folder"},
      {{"run", "--media", Path("a/SD"), "--flash", Path("small.bin")},
       65,
       "a nand512 dump is 69206016 bytes"},
      {{"run", "--media", Path("a/SD"), "--flash", Path("a")}, 65, "is not a file"},
      {{"run", "--media", Path("a/SD"), "--media", Path("b/sd"), "--flash", Path("f.bin")},
       64,
       "would both be volume"},
  };
  for (const Case &c : cases) {
    const Result r = RunQfu(c.args);
    EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Neither file is touched: small.bin keeps its size and f.bin is never created.
  EXPECT_EQ(FileSize(Path("small.bin")), 528u * 32);
  EXPECT_FALSE(std::ifstream(Path("f.bin")).good());
}

// qfu sweep end to end: a card whose update is a few dozen operations, cut at
// every one both ways; the flash file is only read; a fault that keeps the
// box from rewriting block 0 makes every cut fail, listed with a command line
// that reproduces it; bad command lines are refused.
TEST_F(Qfu, SweepCutsEveryOperationAndReportsFailures) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--mode", "0x4", "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", Path("f.bin"), "--bad-blocks", "3"}).status, 0);
  const std::string before = ReadFile(Path("f.bin"));

  // --both cuts each operation in both ways, so the cut count is twice the operation count, and
  // every one must recover.
  Result r =
      RunQfu({"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--both", "--jobs", "2", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json j = JsonOf(r);
  const double ops = j["operations"].n;
  EXPECT_GT(ops, 30);
  EXPECT_EQ(j["cuts"].n, 2 * ops);
  EXPECT_EQ(j["recovered"].n, 2 * ops);
  EXPECT_TRUE(j["ok"].b);
  EXPECT_GT(j["replayedReruns"].n, 0);
  // The sweep works on copies: its input dump must be unchanged after it.
  EXPECT_TRUE(ReadFile(Path("f.bin")) == before) << "the sweep changed its flash file";
  EXPECT_TRUE(j["complete"].b);
  EXPECT_GT(j["replaysChecked"].n, 0) << "some replays checked against a real run";
  // A stride of 5 samples the cuts; --allow-sample keeps that at status 0, and --no-replay makes
  // each recovery a real run.
  r = RunQfu({"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--stride", "5", "--no-replay",
              "--allow-sample", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(JsonOf(r)["replayedReruns"].n, 0) << "every recovery run a run of the box";
  EXPECT_FALSE(JsonOf(r)["complete"].b);

  // A program fault on block 0 in every rerun makes each cut fail; stride 9 keeps the run short on
  // a terminal with its progress bar.
  r = RunQfuOnTerminal({"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--stride", "9", "--fault",
                        "program-fail:block=0"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("cuts,"), std::string::npos) << r.out;  // the progress bar
  EXPECT_NE(r.out.find("left"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failures:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("op 1 (torn): not recovered: erase of block 4095 (InfoBlock)"), std::string::npos)
      << r.out;
  // The cut run, then the rerun that meets the fault.
  EXPECT_NE(r.out.find("--part nand512 --fault powercut:op=1; qfu run --media"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--flash cut.bin --part nand512 --fault program-fail:block=0"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("NOT every cut recovered"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(Path("f.bin")) == before);

  // Conflicting, missing or bad options are usage errors (64); --torn with --clean conflict, and a
  // powercut is refused as a fault before the cut.
  const std::vector<std::vector<std::string>> usage = {
      {"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--torn", "--clean"},
      {"sweep", "--flash", Path("f.bin")},
      {"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--jobs", "0"},
      {"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--stride", "x"},
      {"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--fault-before-cut", "powercut:op=3"},
  };
  for (const auto &args : usage) EXPECT_EQ(RunQfu(args).status, 64) << args.back();
  // A part that does not match the dump's size is bad input (65), as in the other commands.
  EXPECT_EQ(RunQfu({"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--part", "k9f5616"}).status,
            65);
}

// What a sweep did not check it says: a stride is a sample ("sampled: N of M
// operations cut", never "Every cut recovered.", status 1 unless
// --allow-sample), and a flash without an earlier update gets a note. A claim
// the flash held before over pages that fail their ECC is listed with each
// cut, and fails the sweep only with --strict. Faults before the cut reach
// the cut run (and its reproduce line) as well as the reruns.
TEST_F(Qfu, SweepSaysWhatItDidNotCheck) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--mode", "0x4", "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", Path("f.bin")}).status, 0);
  const std::vector<std::string> sweep = {"sweep", "--media", Path("SD"), "--flash", Path("f.bin")};
  // Runs the base sweep command with more arguments appended, leaving the base list unchanged.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = sweep;
    args.insert(args.end(), more.begin(), more.end());
    return RunQfu(args);
  };
  Result r = with({"--stride", "9"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Stride 9 over 72 operations cuts 8 of them; as a sample it never prints "Every cut recovered."
  // and exits 1 without --allow-sample.
  EXPECT_NE(r.out.find("sampled: 8 of 72 operations cut; every cut of the sample recovered."), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Every cut recovered."), std::string::npos) << r.out;
  // On a blank flash the sweep notes that no earlier update was there to damage.
  EXPECT_NE(r.out.find("Note: the flash held no earlier update."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("--allow-sample"), std::string::npos) << r.err;
  EXPECT_EQ(with({"--stride", "9", "--allow-sample"}).status, 0);

  // An earlier update, and a stray header over pages that fail their ECC in
  // a block the update never reaches.
  ASSERT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--no-lcd"}).status, 0);
  {
    // The stray header goes into block 2000, whose raw offset in the dump is 2000 * 32 * 528 bytes
    // including spare; its flash address is 2000 * 0x4000 = 0x01F40000.
    std::string flash = ReadFile(Path("f.bin"));
    const size_t block = 2000u * 32 * 528;
    const uint32_t words[4] = {0x57434532u, 0x1000, 0x57434532u, 0};  // WCE2, 4096 bytes
    std::memcpy(&flash[block], words, sizeof words);
    // Pages 1..8 give 8 * 512 = 4096 data bytes, the length the header claims.
    for (size_t page = 1; page <= 8; ++page) {
      char *data = &flash[block + page * 528];
      std::memset(data, 0x5A, 512);
      std::memset(data + 512, 0x00, 15);  // ECC bytes that do not match
      data[512 + 15] = static_cast<char>(0xFE);
    }
    WriteFile(Path("f.bin"), flash);
  }
  // After the real update the flash holds earlier sessions, and each sampled cut lists the stray
  // WCE2 claim as damaged.
  r = with({"--stride", "36", "--allow-sample", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json j = JsonOf(r);
  const double ops = j["operations"].n;
  EXPECT_TRUE(j["earlierUpdate"].b);
  EXPECT_EQ(j["earlierClaimsDamaged"].n, j["cuts"].n);
  ASSERT_EQ(j["earlierClaimsDamagedByATornErase"].a.size(), static_cast<size_t>(j["cuts"].n));
  EXPECT_EQ(j["earlierClaimsDamagedByATornErase"][0]["claims"].s, "header WCE2 at 0x01F40000");
  r = with({"--stride", "36", "--allow-sample"});
  EXPECT_EQ(r.out.find("Note: the flash held no earlier update."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Earlier claims damaged by a torn erase:\n  op 1 (torn):"), std::string::npos) << r.out;
  // The same damage only fails the sweep with --strict.
  EXPECT_EQ(with({"--stride", "36", "--allow-sample", "--strict"}).status, 1);

  // The InfoBlock's first erase does nothing: the update erases it again.
  r = with({"--stride", "36", "--allow-sample", "--fault-before-cut", "erase-noop:block=4095,count=1", "--json"});
  j = JsonOf(r);
  EXPECT_NE(j["operations"].n, ops) << r.out << r.err;
  ASSERT_FALSE(j["earlierClaimsDamagedByATornErase"].a.empty()) << r.out;
  // A fault given before the cut appears in the reproduce line before the powercut, and so reaches
  // the cut run as well as the reruns.
  EXPECT_NE(j["earlierClaimsDamagedByATornErase"][0]["reproduce"].s.find(
                "--fault erase-noop:block=4095,count=1 --fault powercut:op=1; qfu run"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace qfutest
