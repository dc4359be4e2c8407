// The same cases on the simulated Linux box and on the box program's Windows
// build under Wine: byte-identical flash files, the same record of the run
// (each control's texts with their virtual times, the progress positions,
// the dialog's result, LCD, display, flash operations, virtual time, and the
// debug output as emitted, line ends included), the same trace file, the
// same summary and exit status. Wine is a Win32 we did not write: where the
// two differ, our Linux layer (host/) or the Windows-side layer (winbox/)
// does not behave as the box's platform does.
//
// Only the banner's build date and time differ by nature (two builds): both
// are replaced by a placeholder before comparing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/qfu/qfu_harness.h"
#include "tools/qfu/box_wine.h"

namespace {

namespace fs = std::filesystem;
using qfutest::ReadFile;
using qfutest::Result;
using qfutest::RunQfu;

bool OnPath(const std::string &program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

int RunQuiet(const std::vector<std::string> &argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wine, made ready once for the whole run: an X server of its own, a fresh
// prefix under the build folder, a wineserver that stays up between cases.
class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(OnPath("wine")) << "Wine is not installed (scripts/setup.sh installs wine64)";
    ASSERT_TRUE(OnPath("Xvfb")) << "Xvfb is not installed (scripts/setup.sh installs xvfb)";
    ASSERT_TRUE(fs::exists(QFU_BOX_EXE))
        << "the Windows build of the box program is missing: " << QFU_BOX_EXE;
    display_ = std::make_unique<qfu::XvfbDisplay>();
    setenv("DISPLAY", display_->display().c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);  // no offer to install .NET or HTML support
    setenv("WINEPREFIX", QFU_WINE_PREFIX, 1);
    std::error_code ignored;
    fs::remove_all(QFU_WINE_PREFIX, ignored);
    ASSERT_EQ(RunQuiet({"wineboot", "-i"}), 0) << "Wine could not make its prefix " << QFU_WINE_PREFIX;
    // The server wineboot started ends by itself; one that stays replaces it.
    RunQuiet({"wineserver", "-w"});
    ASSERT_EQ(RunQuiet({"wineserver", "-p"}), 0);
  }
  void TearDown() override {
    RunQuiet({"wineserver", "-k"});
    display_.reset();
  }

 private:
  std::unique_ptr<qfu::XvfbDisplay> display_;
};

::testing::Environment *const g_wine = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

struct Case {
  const char *name;
  const char *part;
  const char *card;    // sample, missing (without wince1.nb0), none (no "flashing.txt")
  bool earlier;        // the flash holds an earlier update, over factory bad block 100
  const char *fault;   // --fault, or ""
  const char *escape;  // --escape-at, or ""
  int status;          // qfu's exit status on both boxes
};

const Case kCases[] = {
    {"SampleCard", "nand512", "sample", false, "", "", 0},
    {"OverAnEarlierUpdateWithAFactoryBadBlock", "nand512", "sample", true, "", "", 0},
    {"SixteenBitPart", "k9f5616", "sample", false, "", "", 0},
    {"MissingImage", "nand512", "missing", false, "", "", 1},
    {"ImageThatFailsToWrite", "nand512", "sample", false, "program-fail:op=40", "", 1},
    {"PowerCut", "k9f5616", "sample", true, "powercut:op=300", "", 99},
    {"NoCard", "nand512", "none", false, "", "", 2},
    {"UserClosesTheDialog", "nand512", "sample", false, "", "\\SDMemory\\wince1.nb0", 0},
};

// The banner's build date and time, which two builds never share.
std::string WithoutBuildTime(const std::string &text) {
  static const std::regex banner(
      "(Quorvane Flash Updater) [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(text, banner, "$1 <date> <time>");
}

// Where two flash files first differ, or "" when they are the same.
std::string FlashDifference(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return "first at byte " + std::to_string(i) + " (page " + std::to_string(i / 528) + ")";
  return "";
}

// The progress lines qfu printed ("[5.003 s] dialog: ..."), each with the
// box's time; sorted, as two lines of the same millisecond may come from two
// threads of the box in either order. The progress bar's positions without
// their times: the dialog's thread takes them from the worker's queue a few
// milliseconds later or sooner, on either box (the record has no times for
// them either).
std::vector<std::string> ProgressLines(const std::string &err) {
  std::vector<std::string> lines;
  std::stringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '[') continue;
    const size_t bar = line.find("] progress: ");
    lines.push_back(bar == std::string::npos ? line : line.substr(bar + 2));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class WineDiffTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    dir_ = qfutest::MakeScratchDir();
    // The cards: the sample, the sample without one image, an empty card;
    // and an earlier card of other image sizes for the update over it.
    ASSERT_EQ(RunQfu({"media", "new", dir_ + "/sample/SDMemory"}).status, 0);
    ASSERT_EQ(RunQfu({"media", "new", dir_ + "/missing/SDMemory"}).status, 0);
    fs::remove(dir_ + "/missing/SDMemory/wince1.nb0");
    fs::create_directories(dir_ + "/none/SDMemory");
    ASSERT_EQ(RunQfu({"media", "new", dir_ + "/earlier/SDMemory", "--sizes", "16k,wince0=300k"}).status, 0);
  }
  static void TearDownTestSuite() { qfutest::RemoveTree(dir_); }

  // One run of the case on one box in its own folder; returns qfu's result.
  Result RunOn(const Case &c, const std::string &box, const std::string &start) {
    const std::string here = dir_ + "/" + c.name + "-" + box;
    fs::create_directories(here);
    fs::copy_file(start, here + "/flash.bin", fs::copy_options::overwrite_existing);
    std::vector<std::string> args = {"run",
                                     "--box",
                                     box,
                                     "--media",
                                     dir_ + "/" + c.card + "/SDMemory",
                                     "--flash",
                                     here + "/flash.bin",
                                     "--part",
                                     c.part,
                                     "--json",
                                     "--trace",
                                     here + "/trace.txt",
                                     "--record",
                                     here + "/record.txt"};
    if (*c.fault) args.insert(args.end(), {"--fault", c.fault});
    if (*c.escape) args.insert(args.end(), {"--escape-at", c.escape});
    Result r = RunQfu(args);
    // The summary names the flash file, which is each box's own.
    const std::string name = here + "/flash.bin";
    for (size_t at; (at = r.out.find(name)) != std::string::npos;)
      r.out.replace(at, name.size(), "flash.bin");
    return r;
  }

  static std::string dir_;
};
std::string WineDiffTest::dir_;

TEST_P(WineDiffTest, LinuxBoxAndWineAgree) {
  const Case &c = GetParam();
  const std::string start = dir_ + "/" + c.name + "-start.bin";
  {
    std::vector<std::string> args = {"flash", "new", start, "--part", c.part};
    if (c.earlier) args.insert(args.end(), {"--bad-blocks", "100"});
    ASSERT_EQ(RunQfu(args).status, 0);
  }
  if (c.earlier) {
    const Result r =
        RunQfu({"run", "--media", dir_ + "/earlier/SDMemory", "--flash", start, "--part", c.part});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const Result linux = RunOn(c, "linux", start);
  const Result wine = RunOn(c, "wine", start);
  ASSERT_EQ(linux.status, c.status) << linux.out << linux.err;
  EXPECT_EQ(wine.status, linux.status) << wine.err;

  const std::string l = dir_ + "/" + c.name + "-linux/", w = dir_ + "/" + c.name + "-wine/";
  EXPECT_EQ(FlashDifference(ReadFile(l + "flash.bin"), ReadFile(w + "flash.bin")), "");
  const std::string record = ReadFile(l + "record.txt");
  ASSERT_NE(record.find("\ntrace \""), std::string::npos) << "the Linux run recorded no debug output";
  EXPECT_EQ(WithoutBuildTime(ReadFile(w + "record.txt")), WithoutBuildTime(record));
  EXPECT_EQ(WithoutBuildTime(ReadFile(w + "trace.txt")), WithoutBuildTime(ReadFile(l + "trace.txt")));
  EXPECT_EQ(wine.out, linux.out) << "the summaries differ";
  // Live progress: the same lines at the same box times, and no CR from
  // the Windows side.
  EXPECT_FALSE(ProgressLines(linux.err).empty());
  EXPECT_EQ(ProgressLines(wine.err), ProgressLines(linux.err));
  EXPECT_EQ(wine.err.find('\r'), std::string::npos) << wine.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, WineDiffTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

}  // namespace
