#include "tests/wine/wine_compare.h"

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

#include "tools/qfu/box_wine.h"

namespace winetest {

namespace {

namespace fs = std::filesystem;
using qfutest::ReadFile;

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

// The banner's build date and time, which two builds never share.
std::string WithoutBuildTime(const std::string &text) {
  static const std::regex banner(
      "(Quorvane Flash Updater) [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(text, banner, "$1 <date> <time>");
}

// Where two texts first differ, with a little of each.
std::string FirstDifference(const std::string &a, const std::string &b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return "at byte " + std::to_string(at) + ": linux '" + a.substr(from, 120) + "', wine '" +
         b.substr(from, 120) + "'";
}

::testing::Environment *const g_wine = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

}  // namespace

BoxRun RunOn(const RunSetup &setup, const std::string &box, const std::string &here) {
  fs::create_directories(here);
  const std::string flash = here + "/flash.bin";
  fs::copy_file(setup.start, flash, fs::copy_options::overwrite_existing);
  std::vector<std::string> args = {
      "run",      "--box",  box,       "--flash",           flash,      "--part",
      setup.part, "--json", "--trace", here + "/trace.txt", "--record", here + "/record.txt"};
  for (const std::string &m : setup.media) args.insert(args.end(), {"--media", m});
  args.insert(args.end(), setup.extra.begin(), setup.extra.end());
  BoxRun run;
  run.result = qfutest::RunQfu(args);
  // The summary names the flash file, which is each box's own.
  for (size_t at; (at = run.result.out.find(flash)) != std::string::npos;)
    run.result.out.replace(at, flash.size(), "flash.bin");
  run.flash = ReadFile(flash);
  run.record = WithoutBuildTime(ReadFile(here + "/record.txt"));
  run.trace = WithoutBuildTime(ReadFile(here + "/trace.txt"));
  return run;
}

// The progress lines qfu printed ("[5.003 s] dialog: ..."), each with the
// box's time; sorted, as two lines of the same millisecond may come from two
// threads of the box in either order. The progress bar's positions without
// their times: the dialog's thread takes them from the worker's queue a few
// milliseconds later or sooner, on either box (the record has no times for
// them either).
static std::vector<std::string> ProgressLines(const std::string &err) {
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

std::vector<std::string> Differences(const BoxRun &linux, const BoxRun &wine) {
  std::vector<std::string> out;
  if (linux.result.status != wine.result.status) {
    out.push_back("exit status: linux " + std::to_string(linux.result.status) + ", wine " +
                  std::to_string(wine.result.status) + " (wine said: " + wine.result.err + ")");
  }
  if (linux.flash.size() != wine.flash.size()) {
    out.push_back("flash sizes: linux " + std::to_string(linux.flash.size()) + ", wine " +
                  std::to_string(wine.flash.size()));
  } else {
    for (size_t i = 0; i < linux.flash.size(); ++i) {
      if (linux.flash[i] != wine.flash[i]) {
        out.push_back("flash: first at byte " + std::to_string(i) + " (page " + std::to_string(i / 528) +
                      ")");
        break;
      }
    }
  }
  if (linux.record != wine.record) out.push_back("record " + FirstDifference(linux.record, wine.record));
  if (linux.trace != wine.trace) out.push_back("trace " + FirstDifference(linux.trace, wine.trace));
  if (linux.result.out != wine.result.out)
    out.push_back("summary " + FirstDifference(linux.result.out, wine.result.out));
  // Live progress: the same lines at the same box times, and no CR from
  // the Windows side.
  const std::vector<std::string> linuxLines = ProgressLines(linux.result.err);
  const std::vector<std::string> wineLines = ProgressLines(wine.result.err);
  if (linuxLines.empty()) out.push_back("progress: the Linux box printed no progress line");
  for (size_t i = 0; i < std::max(linuxLines.size(), wineLines.size()); ++i) {
    const std::string a = i < linuxLines.size() ? linuxLines[i] : "(none)";
    const std::string b = i < wineLines.size() ? wineLines[i] : "(none)";
    if (a != b) {
      out.push_back("progress line " + std::to_string(i + 1) + " (sorted): linux '" + a + "', wine '" + b +
                    "'");
      break;
    }
  }
  if (wine.result.err.find('\r') != std::string::npos) out.push_back("wine's messages hold a CR");
  return out;
}

}  // namespace winetest
