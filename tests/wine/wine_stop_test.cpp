// A Wine run is one thing to stop. qfu run --box wine is killed (SIGTERM,
// SIGKILL) before the box program starts, while it writes the flash, and
// after it wrote its record; then nothing of the run may be left: no process
// of the prefix (the launcher, the box program, the wineserver and Wine's
// services, qfu's Xvfb), no work folder, and no write to the flash file after
// qfu's exit. And a setup that cannot run the box is said before any flash
// file is made.
//
// The prefix is made once and kept in the build folder (no wineserver is
// left up: each run starts and ends its own); DISPLAY is unset, so that
// each run starts its own Xvfb.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/qfu/qfu_harness.h"
#include "tools/qfu/box_wine.h"

namespace {

namespace fs = std::filesystem;
using qfutest::ReadFile;
using qfutest::Result;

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

// The processes (other than this test) started with this prefix in their
// environment: everything a run of qfu starts inherits it.
std::vector<std::string> ProcessesOf(const std::string &prefix) {
  std::vector<std::string> found;
  const std::string mark = "WINEPREFIX=" + prefix;
  DIR *proc = opendir("/proc");
  while (const dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == getpid()) continue;
    std::stringstream env(ReadFile("/proc/" + pid + "/environ"));
    bool ours = false;
    for (std::string entry; std::getline(env, entry, '\0');) ours = ours || entry == mark;
    if (ours) {
      std::string cmd = ReadFile("/proc/" + pid + "/cmdline");
      for (char &c : cmd) c = c == '\0' ? ' ' : c;
      found.push_back(pid + " " + cmd);
    }
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

std::string WorkFolderIn(const std::string &tmp) {
  for (const auto &e : fs::directory_iterator(tmp))
    if (e.path().filename().string().compare(0, 9, "qfu-wine-") == 0) return e.path().string();
  return "";
}

class WineStopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = qfutest::MakeScratchDir();
    prefix_ = QFU_WINE_PREFIX "-stop";
    tmp_ = dir_ + "/tmp";
    fs::create_directories(tmp_);
    unsetenv("DISPLAY");
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    setenv("WINEPREFIX", prefix_.c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
    ASSERT_EQ(qfutest::RunQfu({"media", "new", dir_ + "/card/SDMemory"}).status, 0);
    ASSERT_EQ(qfutest::RunQfu({"flash", "new", dir_ + "/start.bin"}).status, 0);
    if (!fs::exists(prefix_ + "/system.reg")) {
      // Made once, with a display of its own for the making.
      const auto display = std::make_unique<qfu::XvfbDisplay>();
      setenv("DISPLAY", display->display().c_str(), 1);
      EXPECT_EQ(RunQuiet({"wineboot", "-i"}), 0) << "Wine could not make " << prefix_;
      RunQuiet({"wineserver", "-w"});
      unsetenv("DISPLAY");
    }
  }
  static void TearDownTestSuite() { qfutest::RemoveTree(dir_); }

  // Waits (at most a minute) until no process of the prefix is left; what
  // is left then.
  static std::vector<std::string> LeftAfterAWhile() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> left;
    while (!(left = ProcessesOf(prefix_)).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return left;
  }

  static std::string dir_, prefix_, tmp_;
};
std::string WineStopTest::dir_, WineStopTest::prefix_, WineStopTest::tmp_;

enum When { kBeforeTheBox, kWhileItWrites, kAfterItsRecord };
struct Kill {
  const char *name;
  int signal;
  When when;
};

TEST_F(WineStopTest, AKilledRunLeavesNothingThatRunsOrWrites) {
  const Kill kills[] = {
      {"SIGTERM before the box", SIGTERM, kBeforeTheBox},
      {"SIGTERM while it writes", SIGTERM, kWhileItWrites},
      {"SIGTERM after its record", SIGTERM, kAfterItsRecord},
      {"SIGKILL before the box", SIGKILL, kBeforeTheBox},
      {"SIGKILL while it writes", SIGKILL, kWhileItWrites},
      {"SIGKILL after its record", SIGKILL, kAfterItsRecord},
  };
  for (const Kill &k : kills) {
    SCOPED_TRACE(k.name);
    const std::string flash = dir_ + "/flash.bin", trace = dir_ + "/trace.txt";
    fs::copy_file(dir_ + "/start.bin", flash, fs::copy_options::overwrite_existing);
    fs::remove(trace);
    std::atomic<bool> killed{false};
    std::vector<std::string> runningAtTheKill;
    std::thread killer;
    qfutest::RunOptions options;
    bool boxDoneAtTheKill = false;
    auto killNow = [&](int pid) {
      const std::string work = WorkFolderIn(tmp_);
      boxDoneAtTheKill = work.empty() || fs::exists(work + "/record.txt");
      runningAtTheKill = ProcessesOf(prefix_);
      kill(pid, k.signal);
      killed = true;
    };
    // While the box writes: when qfu shows the second image's session
    // opening, as it happens (a line that came only at the end would be
    // too late: the run would be over).
    options.linesFromStderr = true;
    options.onLine = [&](const std::string &line, int pid) {
      if (k.when == kWhileItWrites && !killed &&
          line.find("] flash: Opening session 'WCE1'") != std::string::npos)
        killNow(pid);
    };
    options.onStart = [&](int pid) {
      if (k.when == kWhileItWrites) return;
      killer = std::thread([&, pid] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
          const std::string work = WorkFolderIn(tmp_);
          if (!work.empty() && (k.when == kBeforeTheBox || fs::exists(work + "/record.txt"))) {
            killNow(pid);
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    };
    const Result r = qfutest::RunQfuWith(
        {"run", "--box", "wine", "--media", dir_ + "/card/SDMemory", "--flash", flash, "--trace", trace},
        options);
    const std::string atExit = ReadFile(flash);
    if (killer.joinable()) killer.join();
    ASSERT_TRUE(killed) << "the run never reached the point: " << r.err;
    EXPECT_FALSE(runningAtTheKill.empty()) << "nothing of the run was seen running (the check sees nothing)";
    EXPECT_EQ(r.status, 128 + k.signal) << r.err;
    if (k.when == kWhileItWrites) {
      EXPECT_FALSE(boxDoneAtTheKill) << "the progress line came after the box's end";
    }

    const std::vector<std::string> left = LeftAfterAWhile();
    EXPECT_TRUE(left.empty()) << "left running: " << left.front();
    EXPECT_EQ(WorkFolderIn(tmp_), "");
    EXPECT_TRUE(ReadFile(flash) == atExit) << "the flash file was written after qfu's exit";
    if (k.signal != SIGTERM) continue;
    if (k.when == kBeforeTheBox) {
      EXPECT_NE(r.err.find("before the box"), std::string::npos) << r.err;
      EXPECT_TRUE(ReadFile(flash) == ReadFile(dir_ + "/start.bin"));
    } else {
      // What the box wrote up to the stop is in the trace, and the message
      // says where the box was.
      EXPECT_NE(ReadFile(trace).find("Opening session 'WCE1'"), std::string::npos);
      EXPECT_NE(r.err.find("qfu run: interrupted at "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("at 0.000 s"), std::string::npos) << r.err;
    }
  }
}

// A setup that cannot run the box program: its own message and status 65,
// before any flash file is made.
TEST_F(WineStopTest, ASetupThatCannotRunTheBoxIsSaidBeforeAnyFlashFileIsMade) {
  const std::string noXvfb = dir_ + "/no-xvfb";
  fs::create_directories(noXvfb);
  for (const char *program : {"wine", "wineserver"}) {
    const std::string at = [&] {
      for (const char *d : {"/usr/local/bin", "/usr/bin", "/bin"})
        if (fs::exists(std::string(d) + "/" + program)) return std::string(d) + "/" + program;
      return std::string();
    }();
    if (!fs::exists(noXvfb + "/" + program)) fs::create_symlink(at, noXvfb + "/" + program);
  }
  qfutest::WriteFile(dir_ + "/text.exe", "not a program\n");
  struct Case {
    const char *name;
    std::vector<std::string> env;  // NAME=VALUE; NAME= unsets
    std::string program;           // --box-program, or "" for the built one
    const char *says;
  };
  const Case cases[] = {
      {"a relative WINEPREFIX", {"WINEPREFIX=wine-prefix"}, "", "is not an absolute path"},
      {"a WINEPREFIX that cannot be made", {"WINEPREFIX=/nonexistent/a/b"}, "", "Wine cannot make it"},
      {"a WINEPREFIX that is a file", {"WINEPREFIX=" + dir_ + "/start.bin"}, "", "is not a folder"},
      {"no WINEPREFIX and no HOME", {"WINEPREFIX=", "HOME="}, "", "neither WINEPREFIX nor HOME is set"},
      {"a box program that is no PE file", {}, dir_ + "/text.exe", "is not a Windows program"},
      {"a folder as the box program", {}, dir_ + "/card", "is a folder, not a Windows program"},
      {"no X display and no Xvfb", {"PATH=" + noXvfb}, "", "Xvfb"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string flash = dir_ + "/new.bin";
    fs::remove(flash);
    qfutest::RunOptions options;
    const std::vector<std::string> env = c.env;
    options.inChild = [env] {
      for (const std::string &e : env) {
        const size_t eq = e.find('=');
        if (eq + 1 == e.size())
          unsetenv(e.substr(0, eq).c_str());
        else
          setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
      return true;
    };
    std::vector<std::string> args = {"run",     "--box", "wine", "--media", dir_ + "/card/SDMemory",
                                     "--flash", flash};
    if (!c.program.empty()) args.insert(args.end(), {"--box-program", c.program});
    const Result r = qfutest::RunQfuWith(args, options);
    EXPECT_EQ(r.status, 65) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(flash));
    EXPECT_EQ(WorkFolderIn(tmp_), "");
  }
}

}  // namespace
