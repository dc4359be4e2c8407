// qfu as a careless or hostile user meets it: flash files in use by another
// qfu, disks and file size limits that cannot take a file, outputs that name
// inputs, write errors, files that shrink or block. Every case runs the built
// binary end to end.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/qfu/qfu_harness.h"

namespace qfutest {
namespace {

class QfuSafety : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeScratchDir(); }
  void TearDown() override { RemoveTree(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // Names in a folder of the scratch dir ("" for the dir itself).
  std::vector<std::string> Names(const std::string &sub = "") const {
    std::vector<std::string> out;
    DIR *d = opendir(sub.empty() ? dir_.c_str() : Path(sub).c_str());
    while (d != nullptr) {
      const dirent *e = readdir(d);
      if (e == nullptr) break;
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    if (d != nullptr) closedir(d);
    return out;
  }
  bool Exists(const std::string &name) const {
    struct stat st;
    return lstat(Path(name).c_str(), &st) == 0;
  }
  // No temporary file of an output or a new flash is left behind.
  void ExpectNoTemporaries(const std::string &sub = "") const {
    for (const std::string &n : Names(sub)) EXPECT_EQ(n.find(".qfu-"), std::string::npos) << n;
  }
  std::string dir_;
};

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// ---- locking --------------------------------------------------------------------

TEST_F(QfuSafety, AFlashFileInUseIsRefusedAtOnceAndLeftAlone) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", Path("f.bin")}).status, 0);
  const std::string before = ReadFile(Path("f.bin"));
  const std::string run[] = {"run", "--media", Path("SD"), "--flash", Path("f.bin")};
  const std::vector<std::string> runArgs(std::begin(run), std::end(run));
  std::vector<std::string> dryRun = runArgs;
  dryRun.push_back("--dry-run");

  // Another qfu writing it (an exclusive lock): every writer and reader is
  // refused with 65 at once, never waiting.
  const int fd = open(Path("f.bin").c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::vector<std::vector<std::string>> refusedWhileWritten = {
      runArgs,
      dryRun,
      {"flash", "new", Path("f.bin"), "--force"},
      {"flash", "info", Path("f.bin")},
      {"flash", "verify", Path("f.bin"), "--media", Path("SD")},
      {"sweep", "--media", Path("SD"), "--flash", Path("f.bin")}};
  for (const auto &args : refusedWhileWritten) {
    const Result r = RunQfu(args);
    EXPECT_EQ(r.status, 65) << args[1] << ": " << r.err;
    EXPECT_TRUE(Has(r.err, "flash file in use by another qfu")) << r.err;
  }
  EXPECT_TRUE(ReadFile(Path("f.bin")) == before);

  // Another qfu reading it (a shared lock): readers go on, writers do not.
  ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(RunQfu({"flash", "info", Path("f.bin")}).status, 0);
  EXPECT_EQ(RunQfu(dryRun).status, 0);
  for (const auto &args :
       std::vector<std::vector<std::string>>{runArgs, {"flash", "new", Path("f.bin"), "--force"}}) {
    const Result r = RunQfu(args);
    EXPECT_EQ(r.status, 65) << args[1] << ": " << r.err;
    EXPECT_TRUE(Has(r.err, "flash file in use by another qfu")) << r.err;
  }
  EXPECT_TRUE(ReadFile(Path("f.bin")) == before);
  close(fd);
  EXPECT_EQ(RunQfu(runArgs).status, 0);
  ExpectNoTemporaries();
}

TEST_F(QfuSafety, ANewFlashIsWrittenWholeWithEveryMarkWhereverItsBlocksFall) {
  // The new file is written in 1 MB pieces: blocks 1055 and 3103 have their
  // spare area at the start of a piece, block 2048 starts one.
  for (const char *partName : {"nand512", "k9f5616"}) {
    SCOPED_TRACE(partName);
    const std::string bad = std::string(partName) == "nand512" ? "1055,2048,3103,4095" : "0,1055,2047";
    ASSERT_EQ(RunQfu({"flash", "new", Path(partName), "--part", partName, "--bad-blocks", bad}).status, 0);
    const Result r = RunQfu({"flash", "info", Path(partName), "--part", partName, "--json"});
    bool ok = false;
    const Json j = ParseJson(r.out, &ok);
    ASSERT_TRUE(ok) << r.out;
    std::string seen;
    for (const Json &b : j["badBlocks"].a)
      seen += (seen.empty() ? "" : ",") + std::to_string(static_cast<int>(b.n));
    EXPECT_EQ(seen, bad);
    // Every other byte is erased: the file holds exactly the marks.
    const std::string bytes = ReadFile(Path(partName));
    size_t notErased = 0;
    for (const char c : bytes) notErased += c != '\xFF';
    EXPECT_EQ(notErased, (std::string(partName) == "nand512" ? 1u : 2u) * j["badBlocks"].a.size());
  }
  ExpectNoTemporaries();
}

// ---- files that do not fit ------------------------------------------------------------

TEST_F(QfuSafety, ANewFlashThatDoesNotFitIsRefusedAndRemoved) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  RunOptions limited;
  limited.fileSizeLimit = 8 << 20;  // ulimit -f: far below a 64 MB dump
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"run", "--media", Path("SD"), "--flash", Path("f.bin")}, {"flash", "new", Path("f.bin")}}) {
    const Result r = RunQfuWith(args, limited);
    EXPECT_EQ(r.status, 65) << args[0] << ": " << r.err;
    EXPECT_TRUE(Has(r.err, "no space for the flash file")) << r.err;
    EXPECT_TRUE(Has(r.err, "File too large")) << r.err;
    EXPECT_FALSE(Has(r.out, "finished"));
    EXPECT_FALSE(Exists("f.bin"));
    ExpectNoTemporaries();
  }
}

TEST_F(QfuSafety, OutputsThatCannotBeWrittenAreErrorsAndLeaveNoHalfFile) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k,wince0=40000"}).status, 0);
  ASSERT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin")}).status, 0);

  // A file size limit below the image: extract fails with the reason, no OUT.
  RunOptions limited;
  limited.fileSizeLimit = 20000;
  Result r = RunQfuWith({"flash", "extract", Path("f.bin"), "--tag", "WCE0", "-o", Path("out.bin")}, limited);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "cannot write '" + Path("out.bin") + "': File too large")) << r.err;
  EXPECT_FALSE(Exists("out.bin"));
  // A card whose images do not fit: no image is left half written, and no
  // "flashing.txt" (written last) makes what is there look like a card.
  r = RunQfuWith({"media", "new", Path("card"), "--sizes", "64k"}, limited);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "File too large")) << r.err;
  for (const std::string &n : Names("card")) {
    EXPECT_NE(n, "flashing.txt") << "a card cut short looks whole";
    EXPECT_EQ(ReadFile(Path("card/" + n)).size(), 16384u) << n << " written though it does not fit";
  }
  // Written again over an old card with --force: the old "flashing.txt" goes first.
  ASSERT_EQ(RunQfu({"media", "new", Path("old"), "--sizes", "16k"}).status, 0);
  r = RunQfuWith({"media", "new", Path("old"), "--sizes", "64k", "--force"}, limited);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(Exists("old/flashing.txt"));
  ExpectNoTemporaries("card");
  ExpectNoTemporaries();

  // A full disk under stdout, the JSON summary and the trace.
  RunOptions full;
  full.stdoutPath = "/dev/full";
  const std::vector<std::vector<std::string>> toFull = {
      {"flash", "info", Path("f.bin")},
      {"flash", "dump", Path("f.bin"), "--count", "4"},
      {"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--json", "--dry-run"},
  };
  for (const auto &args : toFull) {
    r = RunQfuWith(args, full);
    EXPECT_EQ(r.status, 1) << args[1] << ": " << r.err;
    EXPECT_TRUE(Has(r.err, "No space left on device")) << r.err;
  }
  r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--dry-run", "--trace", "/dev/full"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "cannot write '/dev/full': No space left on device")) << r.err;
}

TEST_F(QfuSafety, ATraceOfARunThePowerCutIsKeptWhole) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  const Result r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--fault",
                           "powercut:op=40", "--trace", Path("t.txt")});
  ASSERT_EQ(r.status, 99) << r.err;
  const std::string trace = ReadFile(Path("t.txt"));
  EXPECT_TRUE(Has(trace, "Check for needed files:\n")) << trace;
  EXPECT_EQ(trace.back(), '\n');
  ExpectNoTemporaries();
}

// Limits of the machine running qfu are said as such, with their reason,
// never as the card's fault or the box's.
TEST_F(QfuSafety, HostLimitsAreHostErrorsWithTheirReason) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", Path("f.bin")}).status, 0);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  WriteFile(Path("part.json"), "{}\n");
  struct Case {
    std::vector<std::string> args;
    int files;  // RLIMIT_NOFILE, 0 for none
    int status;
    std::string says;
  };
  const Case cases[] = {
      // No descriptor left for the box to open "flashing.txt": not "no card".
      {{"run", "--media", Path("SD"), "--flash", Path("f.bin")},
       4,
       1,
       "qfu run: stopped: the machine running qfu could not list the folder '" + Path("SD") +
           "' for the box: Too many open files (a limit of this machine, such as ulimit -n, not of the card)"},
      {{"sweep", "merge", Path("folder"), Path("part.json")}, 0, 65, "cannot read the part '"},
      {{"sweep", "merge", Path("folder")}, 0, 65, "': it is a folder"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own to report with;
    // at four it fails first. The plain builds run this row.
    if (c.files != 0) continue;
#endif
    RunOptions options;
    const int files = c.files;
    if (files != 0) {
      options.inChild = [files] {
        // Only the standard streams open (a test runner may hand down more).
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        const struct rlimit limit = {static_cast<rlim_t>(files), static_cast<rlim_t>(files)};
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
      };
    }
    const Result r = RunQfuWith(c.args, options);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_FALSE(Has(r.out + r.err, "ERROR in flashing config")) << r.out;
    EXPECT_FALSE(Has(r.err, "basic_filebuf")) << r.err;
  }
}

// ---- outputs are never inputs ---------------------------------------------------------

TEST_F(QfuSafety, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsOpened) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin")}).status, 0);
  ASSERT_EQ(symlink(Path("f.bin").c_str(), Path("link.bin").c_str()), 0);
  ASSERT_EQ(link(Path("SD/wince0.nb0").c_str(), Path("hard.nb0").c_str()), 0);
  ASSERT_EQ(symlink(Path("SD/flashing.txt").c_str(), Path("config.lnk").c_str()), 0);
  const std::string flash = ReadFile(Path("f.bin"));
  const std::string config = ReadFile(Path("SD/flashing.txt"));
  const std::string image = ReadFile(Path("SD/wince0.nb0"));
  const std::vector<std::string> run = {"run", "--media", Path("SD"), "--flash", Path("f.bin")};
  auto with = [](std::vector<std::string> a, const std::vector<std::string> &more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {with(run, {"--dry-run", "--trace", Path("f.bin")}), "is the input"},
      {with(run, {"--trace", Path("link.bin")}), "is the input"},
      {with(run, {"--trace", Path("SD/flashing.txt")}), "inside the card folder"},
      {with(run, {"--trace", Path("SD/new.txt")}), "inside the card folder"},
      {with(run, {"--trace", Path("hard.nb0")}), "is a file of the card folder"},
      {with(run, {"--trace", Path("SD")}), "is a folder"},
      {with(run, {"--snapshot", Path("SD/flashing.txt")}), "inside the card folder"},
      {with(run, {"--report", Path("hard.nb0")}), "is a file of the card folder"},
      // The flash file is written too: never a card's file, never inside a card.
      {{"run", "--media", Path("SD"), "--flash", Path("hard.nb0")}, "is a file of the card folder"},
      {{"run", "--media", Path("SD"), "--flash", Path("config.lnk")}, "inside the card folder"},
      {{"run", "--media", Path("SD"), "--flash", Path("SD/new.bin")}, "inside the card folder"},
      {{"run", "--media", Path("SD"), "--flash", Path("new.bin"), "--trace", Path("new.bin")},
       "is the same file as"},
      {{"flash", "extract", Path("f.bin"), "--tag", "WCE0", "-o", Path("f.bin")}, "is the input"},
      {{"flash", "extract", Path("link.bin"), "--tag", "WCE0", "-o", Path("f.bin")}, "is the input"},
  };
  for (const Case &c : cases) {
    const Result r = RunQfu(c.args);
    EXPECT_EQ(r.status, 64) << c.message << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // stdout appended to the flash (">> f.bin"): nothing is written into it.
  RunOptions intoFlash;
  intoFlash.stdoutPath = Path("f.bin");
  for (const auto &args :
       std::vector<std::vector<std::string>>{{"flash", "info", Path("f.bin")}, with(run, {"--dry-run"})}) {
    const Result r = RunQfuWith(args, intoFlash);
    EXPECT_EQ(r.status, 64) << r.err;
    EXPECT_TRUE(Has(r.err, "stdout is the input")) << r.err;
  }
  EXPECT_TRUE(ReadFile(Path("f.bin")) == flash);
  EXPECT_EQ(ReadFile(Path("SD/flashing.txt")), config);
  EXPECT_TRUE(ReadFile(Path("SD/wince0.nb0")) == image);
  EXPECT_FALSE(Exists("SD/new.txt"));
  EXPECT_FALSE(Exists("SD/new.bin"));
  EXPECT_FALSE(Exists("new.bin"));
  ExpectNoTemporaries();
  ExpectNoTemporaries("SD");
}

TEST_F(QfuSafety, EmptyNamesAndExistingCardsAreUsageErrors) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  const std::vector<std::vector<std::string>> cases = {
      {"run", "--media", Path("SD"), "--flash", ""},
      {"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--trace", ""},
      {"flash", "new", ""},
      {"flash", "info", ""},
      {"flash", "extract", Path("f.bin"), "--tag", "WCE0", "-o", ""},
      {"media", "new", ""},
  };
  for (const auto &args : cases) {
    const Result r = RunQfu(args);
    EXPECT_EQ(r.status, 64) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_FALSE(Has(r.out, "finished")) << r.out;
  }
  EXPECT_FALSE(Exists("f.bin"));

  // An existing card folder is written only with --force.
  WriteFile(Path("SD/flashing.txt"), "mode 2\r\n");
  Result r = RunQfu({"media", "new", Path("SD")});
  EXPECT_EQ(r.status, 64);
  EXPECT_TRUE(Has(r.err, "exists; use --force")) << r.err;
  EXPECT_EQ(ReadFile(Path("SD/flashing.txt")), "mode 2\r\n");
  EXPECT_EQ(RunQfu({"media", "new", Path("SD"), "--force"}).status, 0);
  EXPECT_TRUE(Has(ReadFile(Path("SD/flashing.txt")), "mode 0x7"));
}

// ---- the flash file changes or blocks under the box ---------------------------------

TEST_F(QfuSafety, AFlashFileThatShrinksUnderARunEndsItCleanly) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k,wince0=400k"}).status, 0);
  RunOptions options;
  options.linesFromStderr = true;  // where the progress lines go
  bool truncated = false;
  const std::string flash = Path("f.bin");
  options.onLine = [&](const std::string &line, int) {
    if (!truncated && Has(line, "dialog: \\SD\\wince0.nb0")) {
      truncated = truncate(flash.c_str(), 0) == 0;  // another program, behind qfu's back
    }
  };
  const Result r = RunQfuWith({"run", "--media", Path("SD"), "--flash", flash}, options);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(r.status, 65) << r.err;
  EXPECT_TRUE(Has(r.err, "flash file '" + flash + "' shrank while in use")) << r.err;
  EXPECT_FALSE(Has(r.out, "finished"));
}

TEST_F(QfuSafety, EverySignalAUserSendsAndAClosedPipeStopTheRunCleanly) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k,wince0=400k"}).status, 0);
  struct Case {
    int signal;  // 0: the reader of stdout goes away (`| head -1`)
    const char *cause;
  };
  const Case cases[] = {
      {SIGINT, " by SIGINT"},   {SIGTERM, " by SIGTERM"}, {SIGHUP, " by SIGHUP"},
      {SIGUSR1, " by SIGUSR1"}, {SIGQUIT, " by SIGQUIT"}, {0, ": its output was closed (Broken pipe)"},
  };
  // The progress lines, on stderr, tell where the run is; the reader of
  // stderr going away (`2>&1 | head -1`) stops the run too (its message
  // then has nowhere to go).
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string flash = Path("f" + std::to_string(c.signal) + ".bin");
    const std::string trace = Path("t" + std::to_string(c.signal) + ".txt");
    RunOptions options;
    options.linesFromStderr = true;
    bool sent = false;
    options.onLine = [&](const std::string &line, int pid) {
      if (c.signal != 0 && !sent && Has(line, "dialog: \\SD\\wince0.nb0")) sent = kill(pid, c.signal) == 0;
    };
    if (c.signal == 0) options.closeAfterLines = 1;
    const Result r = RunQfuWith({"run", "--media", Path("SD"), "--flash", flash, "--trace", trace}, options);
    ASSERT_TRUE(sent || c.signal == 0);
    // 128 + the signal's number on this processor (SIGUSR1 is 10 on x86, 16 on MIPS).
    EXPECT_EQ(r.status, c.signal != 0 ? 128 + c.signal : 1) << r.err;
    // Where it stopped and why, the trace whole up to there, no temporary.
    if (c.signal != 0) {
      EXPECT_TRUE(Has(r.err, "qfu run: interrupted at ")) << r.err;
      EXPECT_TRUE(Has(r.err, std::string(" s on the box") + c.cause + " (dialog: ")) << r.err;
      EXPECT_TRUE(Has(r.err, "the flash file holds a cut update, as after a power cut")) << r.err;
    }
    EXPECT_FALSE(Has(r.out, "finished"));
    EXPECT_TRUE(Has(ReadFile(trace), "Check for needed files:\n"));
    ExpectNoTemporaries();
  }
  // Started by nohup: the hang-up qfu was told to ignore does not stop it.
  RunOptions nohup;
  nohup.linesFromStderr = true;
  nohup.inChild = [] { return signal(SIGHUP, SIG_IGN) != SIG_ERR; };
  nohup.onLine = [](const std::string &line, int pid) {
    if (Has(line, "dialog: \\SD\\wince0.nb0")) kill(pid, SIGHUP);
  };
  Result r = RunQfuWith({"run", "--media", Path("SD"), "--flash", Path("nohup.bin")}, nohup);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Outcome: update finished")) << r.out;
  // Any command whose reader goes away (`qfu flash dump | head -1`) says so.
  RunOptions head;
  head.onLine = [](const std::string &, int) {};
  head.closeAfterLines = 1;
  r = RunQfuWith({"flash", "dump", Path("nohup.bin"), "--count", "4000"}, head);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "qfu flash dump: cannot write the output: Broken pipe")) << r.err;
}

// Watches `dir` (inotify) for `mask` from its construction on: made before
// qfu starts, so that nothing qfu does first can pass unseen.
class NameWatch {
 public:
  NameWatch(const std::string &dir, uint32_t mask) : dir_(dir), fd_(inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), mask), 0) << dir;
  }
  ~NameWatch() { close(fd_); }
  NameWatch(const NameWatch &) = delete;
  NameWatch &operator=(const NameWatch &) = delete;

  // Blocks until an entry whose name holds `part` showed the event; returns its name.
  std::string Await(const std::string &part) {
    std::string found;
    alignas(struct inotify_event) char buf[4096];
    while (found.empty()) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) break;  // a guard against a hang, not a wait
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(buf + at);
        if (e->len > 0 && Has(e->name, part)) found = e->name;
        at += static_cast<ssize_t>(sizeof *e + e->len);
      }
    }
    EXPECT_FALSE(found.empty()) << "nothing named *" << part << "* in " << dir_;
    return found;
  }

 private:
  std::string dir_;
  int fd_;
};

TEST_F(QfuSafety, ASignalWhileANewFlashIsCreatedLeavesNoPartialFile) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int signal, status;
    const char *says;
  };
  const Case cases[] = {
      {{"run", "--media", Path("SD"), "--flash", Path("f.bin")},
       SIGTERM,
       143,
       "qfu run: interrupted by SIGTERM before the box started; no flash file was changed or created"},
      {{"flash", "new", Path("f.bin")}, SIGINT, 130, "qfu flash new: stopped by SIGINT"},
      {{"flash", "new", Path("f.bin")}, SIGHUP, 129, "qfu flash new: stopped by SIGHUP"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    // The signal comes once qfu has begun to fill the new file's temporary.
    NameWatch filled(dir_, IN_MODIFY);
    RunOptions options;
    options.onStart = [&](int pid) {
      filled.Await(".qfu-");
      kill(pid, c.signal);
    };
    const Result r = RunQfuWith(c.args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_FALSE(Exists("f.bin"));
    ExpectNoTemporaries();
  }
}

TEST_F(QfuSafety, WhatAKilledQfuLeavesTheNextOneRemoves) {
  // SIGKILL cannot be caught: the temporary stays, unlocked, until the next
  // qfu that writes a file in the same folder.
  NameWatch filled(dir_, IN_MODIFY);
  RunOptions options;
  options.onStart = [&](int pid) {
    filled.Await(".qfu-");
    kill(pid, SIGKILL);
  };
  ASSERT_EQ(RunQfuWith({"flash", "new", Path("f.bin")}, options).status, 128 + SIGKILL);
  bool left = false;
  for (const std::string &n : Names()) left = left || Has(n, ".f.bin.qfu-");
  ASSERT_TRUE(left);

  // Beside it, what the next qfu must leave alone or may take as stale.
  struct Case {
    const char *name;
    size_t size;
    bool locked;  // by a live process
    bool old;     // last written an hour ago
    bool removed;
  };
  const Case cases[] = {
      {".a.bin.qfu-Aa0Aa0", 10, false, false, true},   // a dead writer's
      {".b.bin.qfu-Bb1Bb1", 10, true, false, false},   // a live writer's
      {".c.bin.qfu-Cc2Cc2", 0, false, false, false},   // maybe a writer between creating and locking it
      {".d.bin.qfu-Dd3Dd3", 0, false, true, true},     // empty, but long dead
      {"e.bin.qfu-Ee4Ee4", 10, false, false, false},   // not a qfu temporary
      {".h.bin.qfu-Hh5Hh!", 10, false, false, false},  // nor this
  };
  std::vector<int> locks;
  for (const Case &c : cases) {
    WriteFile(Path(c.name), std::string(c.size, 'x'));
    if (c.locked) {
      locks.push_back(open(Path(c.name).c_str(), O_RDONLY));
      ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
    }
    if (c.old) {
      const struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, Path(c.name).c_str(), times, 0), 0);
    }
  }
  ASSERT_EQ(RunQfu({"flash", "new", Path("g.bin")}).status, 0);
  for (const std::string &n : Names()) EXPECT_FALSE(Has(n, ".f.bin.qfu-")) << n;
  for (const Case &c : cases) EXPECT_EQ(Exists(c.name), !c.removed) << c.name;
  for (const int fd : locks) close(fd);
}

TEST_F(QfuSafety, AClosedStandardStreamNeverTakesAFilesPlace) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("base.bin")}).status, 0);
  const std::string image = ReadFile(Path("SD/wince0.nb0"));
  // Each command opens a new file first (flash, trace, OUT): with the old
  // descriptors it took the closed stream's place and got qfu's own text.
  enum Command { kRun, kFlashNew, kExtract };
  struct Case {
    Command command;
    int closed;
    int status;
    const char *err;  // what stderr says, if it is open
  };
  const Case cases[] = {
      {kRun, 0, 0, ""},
      {kRun, 1, 1, "qfu run: cannot write the output: stdout is closed"},
      {kRun, 2, 0, ""},
      {kFlashNew, 0, 0, ""},
      {kFlashNew, 1, 1, "qfu flash new: cannot write the output: stdout is closed"},
      {kFlashNew, 2, 0, ""},
      {kExtract, 0, 0, ""},
      {kExtract, 1, 1, "qfu flash extract: cannot write the output: stdout is closed"},
      {kExtract, 2, 0, ""},
  };
  for (const Case &c : cases) {
    const std::string name = std::to_string(c.command) + "-" + std::to_string(c.closed);
    SCOPED_TRACE(name);
    const std::string file = Path(name + ".bin"), trace = Path(name + ".txt");
    std::vector<std::string> args;
    if (c.command == kRun) {
      args = {"run", "--media", Path("SD"), "--flash", file, "--trace", trace, "--json"};
    } else if (c.command == kFlashNew) {
      args = {"flash", "new", file};
    } else {
      args = {"flash", "extract", Path("base.bin"), "--tag", "WCE0", "-o", file};
    }
    RunOptions options;
    options.closed = {c.closed};
    const Result r = RunQfuWith(args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    if (c.command == kRun) {
      EXPECT_EQ(RunQfu({"flash", "verify", file, "--media", Path("SD")}).status, 0);
      const std::string t = ReadFile(trace);
      EXPECT_TRUE(Has(t, "Check for needed files:\n"));
      EXPECT_FALSE(Has(t, "\"outcome\"") || Has(t, "] dialog: ")) << "qfu's own text in the trace";
      if (c.closed != 1) {
        EXPECT_TRUE(Has(r.out, "\"outcome\": \"update finished\"")) << r.out;
      }
    } else if (c.command == kFlashNew) {
      const std::string bytes = ReadFile(file);
      EXPECT_EQ(bytes.size(), 69206016u);
      EXPECT_EQ(bytes.find_first_not_of('\xFF'), std::string::npos);
    } else {
      EXPECT_TRUE(ReadFile(file) == image);
    }
  }
  ExpectNoTemporaries();
}

TEST_F(QfuSafety, FifosOnTheCardAreNotFilesAndDoNotHangTheBox) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"media", "new", Path("SD2"), "--sizes", "16k"}).status, 0);
  // An image that is a FIFO: the box finds no such file.
  ASSERT_EQ(unlink(Path("SD/wince1.nb0").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("SD/wince1.nb0").c_str(), 0644), 0);
  Result r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.out, "\"errorCode\": 3782804225")) << r.out;  // ERR_UPD_FILE
  // The box's trace says "File not found"; the summary says what is there.
  EXPECT_TRUE(
      Has(r.out, "File not found: \\\\SD\\\\wince1.nb0 (the file exists, but it is not a regular file"))
      << r.out;
  // A "flashing.txt" that is a FIFO: no configuration on that card.
  ASSERT_EQ(unlink(Path("SD2/flashing.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("SD2/flashing.txt").c_str(), 0644), 0);
  r = RunQfu({"run", "--media", Path("SD2"), "--flash", Path("g.bin")});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(Has(r.out, "\"flashing.txt\" in '" + Path("SD2") + "' exists, but it is not a regular file"))
      << r.out;
  r = RunQfu({"flash", "verify", Path("g.bin"), "--media", Path("SD2")});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(Has(r.err, "exists, but it is not a regular file")) << r.err;
}

// ---- right reasons --------------------------------------------------------------------

TEST_F(QfuSafety, LongNamesWorkOrAreRefusedWithTheirReason) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("base.bin")}).status, 0);
  const std::string longest(255, 'n');  // NAME_MAX: the temporary's name is the one shortened
  std::string tooLong = dir_;
  while (tooLong.size() <= 4096) tooLong += "/" + std::string(200, 'd');  // beyond PATH_MAX
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;     // on stderr or stdout
    std::string written;  // a file that must exist afterwards
  };
  const Case cases[] = {
      {{"flash", "new", Path(longest)}, 0, "Erased flash", Path(longest)},
      {{"run", "--media", Path("SD"), "--flash", Path("base.bin"), "--dry-run", "--trace",
        Path(std::string(254, 'n') + "t")},
       0,
       "update finished",
       Path(std::string(254, 'n') + "t")},
      {{"flash", "extract", Path("base.bin"), "--tag", "WCE0", "-o", Path(std::string(254, 'n') + "x")},
       0,
       "bytes to",
       Path(std::string(254, 'n') + "x")},
      {{"run", "--media", Path("SD"), "--flash", tooLong + "/f.bin"}, 65, "File name too long", ""},
      {{"run", "--media", tooLong, "--flash", Path("f.bin")}, 65, "File name too long", ""},
      {{"media", "new", Path("card"), "--store", "imag\xC3\xA9s"},
       0,
       "Sample update card",
       Path("card/imag\xC3\xA9s")},
      {{"media", "new", Path("card2"), "--store", "\xE6\x97\xA5\xE6\x9C\xAC"},
       64,
       "the box reads \"flashing.txt\" as 8-bit Latin-1 text",
       ""},
      {{"media", "new", Path("card3"), "--store", std::string(90, 's')}, 64, "they hold 99 at most", ""},
      {{"media", "new", Path("card4"), "--store", "a\nb"}, 64, "holds a control character", ""},
      {{"media", "new", Path(std::string(90, 'V'))}, 64, "the box's paths hold 99 at most", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    const Result r = RunQfu(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(r.out + r.err, c.says)) << r.out << r.err;
    if (!c.written.empty()) {
      EXPECT_EQ(access(c.written.c_str(), F_OK), 0) << c.written;
    }
  }
  EXPECT_FALSE(Exists("card2"));
  EXPECT_FALSE(Exists("card3"));
  ExpectNoTemporaries();
  // The card with a non-ASCII store is one the box updates from.
  const Result r = RunQfu({"run", "--media", Path("card"), "--flash", Path("c.bin")});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(QfuSafety, AFlashFileTheDiskCannotWriteIsCalledSo) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k,wince0=400k"}).status, 0);
  // A flash file with holes on a disk with no room to fill them: the box's
  // writes cannot land, but nothing truncated the file.
  const std::string small = Path("small");
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  RunOptions fullDisk;
  fullDisk.inChild = [&] {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("qfu-test", small.c_str(), "tmpfs", 0, "size=256k") == 0 &&
           [&] {  // the file, of full size, all holes
             const int fd = open((small + "/f.bin").c_str(), O_WRONLY | O_CREAT, 0644);
             return fd >= 0 && ftruncate(fd, 69206016) == 0 && close(fd) == 0;
           }();
  };
  Result r = RunQfuWith({"run", "--media", Path("SD"), "--flash", small + "/f.bin"}, fullDisk);
  if (r.status == 77) GTEST_SKIP() << "no private mount of a small file system here";
  EXPECT_EQ(r.status, 65) << r.err;
  EXPECT_TRUE(
      Has(r.err, "cannot write the flash file '" + small + "/f.bin': its disk has no room for a page of it"))
      << r.err;
  EXPECT_FALSE(Has(r.err, "shrank")) << r.err;

  // An immutable flash file: the reason, not just "cannot be written".
  ASSERT_EQ(RunQfu({"flash", "new", Path("f.bin")}).status, 0);
  const int fd = open(Path("f.bin").c_str(), O_RDONLY);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
    close(fd);
    GTEST_SKIP() << "no immutable files here";
  }
  r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin")});
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_EQ(r.status, 65) << r.err;
  EXPECT_TRUE(Has(r.err, "cannot be read and written: Operation not permitted")) << r.err;
}

// ---- requests that would do nothing -----------------------------------------------------

TEST_F(QfuSafety, RequestsThatWouldDoNothingAreRefusedOrNoted) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  const std::vector<std::string> run = {"run", "--media", Path("SD"), "--flash", Path("f.bin")};
  auto with = [&run](const std::vector<std::string> &more) {
    std::vector<std::string> a = run;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  };
  const Case cases[] = {
      {with({"--fault", ""}), 64, "--fault '' names no fault"},
      {with({"--fault", " ; "}), 64, "names no fault"},
      {with({"--bad-blocks", ""}), 64, "--bad-blocks names no block"},
      {{"flash", "new", Path("g.bin"), "--bad-blocks", ""}, 64, "--bad-blocks names no block"},
      {{"run", "--media", "", "--flash", Path("f.bin")}, 64, "--media names no folder"},
      {{"sweep", "--media", "", "--flash", Path("f.bin")}, 64, "--media names no folder"},
      {{"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--fault", ""}, 64, "names no fault"},
      {{"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--bad-blocks", ""}, 64, "names no block"},
      {{"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--second-cut", "0"},
       64,
       "--second-cut counts from 1"},
      {{"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--stride", "0xFFFFFFFF"},
       64,
       "--stride 4294967295 is not below the update's"},
      // Numbers beyond 32 bits are refused, not wrapped.
      {with({"--fault", "powercut:op=0x100000001"}), 64, "bad value"},
      {with({"--ram", "0x100000080"}), 64, "bad --ram"},
      {{"flash", "dump", Path("f.bin"), "--page", "0x100000000"}, 64, "too large"},
      // A fault the run never reaches: done, but said.
      {with({"--fault", "powercut:op=100000"}), 0,
       "Note: --fault powercut:op=100000 was not met: the run made only "},
      {with({"--fault", "program-fail:op=5000"}), 0,
       "Note: --fault program-fail:op=5000 was not met: the run made only"},
      // "0400" is four hundred, as every number: beyond this run, not its 256th operation.
      {with({"--fault", "powercut:op=0400"}), 0, "Note: --fault powercut:op=400 was not met"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    const Result r = RunQfu(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(r.out + r.err, c.says)) << r.out << r.err;
  }
  const Result r = RunQfu(with({"--fault", "powercut:op=100000", "--json"}));
  bool ok = false;
  const Json j = ParseJson(r.out, &ok);
  ASSERT_TRUE(ok) << r.out;
  ASSERT_EQ(j["faultsNotMet"].a.size(), 1u);
  EXPECT_TRUE(Has(j["faultsNotMet"][0].s, "powercut:op=100000 was not met")) << r.out;
}

// ---- small things ---------------------------------------------------------------------

TEST_F(QfuSafety, HelpOutputNamesAndReportsSayWhatTheyDo) {
  const Result help = RunQfu({"--help"});
  for (const char *says : {"flash map", "99 ", "128+N", "130 Ctrl-C"})
    EXPECT_TRUE(Has(help.out, says)) << says;

  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  // An output name that is a link is written through: the link stays.
  ASSERT_EQ(symlink("real.txt", Path("trace.lnk").c_str()), 0);
  Result r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--trace", Path("trace.lnk")});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(Path("trace.lnk").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(Has(ReadFile(Path("real.txt")), "Check for needed files:\n"));
  // A report that cannot be written after a finished update: the summary is
  // still printed, and the status says an output is missing.
  r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--report", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out, "Outcome: update finished")) << r.out;
  EXPECT_TRUE(Has(r.err, "cannot write '/dev/full': No space left on device")) << r.err;
  // The trace into the file stdout writes to ("--trace /dev/stdout > log"):
  // one file, both in it, neither over the other.
  RunOptions toLog;
  toLog.stdoutPath = Path("log.txt");
  r = RunQfuWith(
      {"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--dry-run", "--trace", "/dev/stdout"}, toLog);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = ReadFile(Path("log.txt"));
  EXPECT_TRUE(Has(log, "Check for needed files:\n")) << log;
  EXPECT_TRUE(Has(log, "Outcome: update finished")) << log;
  ExpectNoTemporaries();
}

// ---- the sweep ------------------------------------------------------------------------

TEST_F(QfuSafety, ASweepStoppedAnyWayLeavesNoFolderAndNoWorkers) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin")}).status, 0);
  const std::string flash = ReadFile(Path("f.bin"));
  const std::string tmp = Path("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  // The sweep's orphans come to this process: how each ended shows.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    int signal;
    const char *says;
  };
  // SIGKILL first: what it leaves, the next sweep in the same TMPDIR removes.
  const Case cases[] = {{SIGKILL, ""},
                        {SIGTERM, "qfu sweep: stopped by SIGTERM"},
                        {SIGHUP, "qfu sweep: stopped by SIGHUP"},
                        {SIGINT, "qfu sweep: stopped by SIGINT"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.signal);
    NameWatch created(tmp, IN_CREATE);
    RunOptions options;
    options.env = {"TMPDIR=" + tmp};
    options.onStart = [&](int pid) {
      const std::string work = tmp + "/" + created.Await("qfu_sweep_");
      // The sweep copies the flash after its counting run: time enough to watch.
      NameWatch(work, IN_CLOSE_WRITE).Await("copy");
      if (c.signal == SIGKILL) {
        // The sweep holds FILE shared: a run may not write it meanwhile.
        const Result run = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin")});
        EXPECT_EQ(run.status, 65) << run.err;
        EXPECT_TRUE(Has(run.err, "flash file in use by another qfu")) << run.err;
      }
      kill(pid, c.signal);
    };
    const Result r =
        RunQfuWith({"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--stride", "50"}, options);
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    // Every worker died with the sweep: killed, or ended by itself when its
    // pipe closed (a dying process's files are closed before its children
    // get their death signal, so an idle worker may see the end first); a
    // snapshot child ends once its snapshot is written. None runs on.
    int status = 0;
    for (pid_t orphan; (orphan = waitpid(-1, &status, 0)) > 0;) {
      EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                  (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 99)))
          << "process " << orphan << " outlived the sweep: status " << status;
    }
    size_t left = 0;
    for (const std::string &n : Names("tmp")) left += Has(n, "qfu_sweep_");
    EXPECT_EQ(left, c.signal == SIGKILL ? 1u : 0u);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(ReadFile(Path("f.bin")) == flash);
}

TEST_F(QfuSafety, ASweepWithAClosedStreamOrAQuoteInTmpdirTouchesNothingElse) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  // A TMPDIR that, pasted into a shell command, names the folder "victim".
  const std::string tmp = Path("x' '") + dir_ + "/victim' '";
  ASSERT_EQ(std::system(("mkdir -p \"" + tmp + "\" \"" + Path("victim") + "\"").c_str()), 0);
  WriteFile(Path("victim/keep.txt"), "keep");
  struct Case {
    int closed;  // -1: none
    int status;
    const char *err;
  };
  const Case cases[] = {
      {-1, 0, ""}, {0, 0, ""}, {1, 1, "qfu sweep: cannot write the output: stdout is closed"}, {2, 0, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.closed);
    RunOptions options;
    options.env = {"TMPDIR=" + tmp};
    if (c.closed >= 0) options.closed = {c.closed};
    const Result r = RunQfuWith({"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--stride", "170",
                                 "--allow-sample", "--jobs", "1"},
                                options);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    if (c.closed != 1) {
      EXPECT_TRUE(Has(r.out, "  tool failure    0\n")) << r.out;
      EXPECT_TRUE(Has(r.out, "every cut of the sample recovered.")) << r.out;
    }
    EXPECT_EQ(ReadFile(Path("victim/keep.txt")), "keep");
    for (const std::string &n : Names(tmp.substr(dir_.size() + 1))) EXPECT_FALSE(Has(n, "qfu_sweep_")) << n;
  }
  EXPECT_FALSE(Exists("f.bin"));  // only read, and a missing one is not created

  // Limits of the machine: said with the reason, and nothing left behind.
  RunOptions fewFiles;
  fewFiles.env = {"TMPDIR=" + tmp};
  // Room for the counting run's box (the sanitizers' checks need a few
  // descriptors of their own), not for eight workers' pipes.
  fewFiles.inChild = [] {
    const struct rlimit limit = {16, 16};
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  };
  Result r = RunQfuWith(
      {"sweep", "--media", Path("SD"), "--flash", Path("f.bin"), "--stride", "170", "--jobs", "8"}, fewFiles);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "qfu sweep: cannot make a pipe: Too many open files")) << r.err;
  for (const std::string &n : Names(tmp.substr(dir_.size() + 1))) EXPECT_FALSE(Has(n, "qfu_sweep_")) << n;
  RunOptions noTmp;
  noTmp.env = {"TMPDIR=" + Path("nowhere")};
  r = RunQfuWith({"sweep", "--media", Path("SD"), "--flash", Path("f.bin")}, noTmp);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(
      Has(r.err, "cannot make a working folder in '" + Path("nowhere") + "': No such file or directory"))
      << r.err;
}

TEST_F(QfuSafety, ReproduceLinesRunExactlyTheirCommandWhateverTheNamesHold) {
  // Every character a shell treats specially, a newline, a leading dash,
  // UTF-8 and a byte that is not, and control characters a terminal acts on
  // (ESC, CR, the C1 CSI).
  // (The card's name is one the box can list; the flash's may hold anything.)
  const std::string name = "-it's $(touch PWNED) `touch PWNED` a;b|c&d>e ~! caf\xC3\xA9 \xE9\nx\x1b[31my";
  const std::string card = Path(name), flash = Path(name + " *?[a]\\.bin\r\xC2\x9B" "2J");
  ASSERT_EQ(RunQfu({"media", "new", card, "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", flash}).status, 0);
  const std::string fault = "program-fail:block=0";  // no rerun can finish: every cut fails
  const Result r = RunQfu({"sweep", "--media", card, "--flash", flash, "--stride", "170", "--fault", fault});
  ASSERT_EQ(r.status, 1) << r.err;
  const Result j =
      RunQfu({"sweep", "--media", card, "--flash", flash, "--stride", "170", "--fault", fault, "--json"});
  bool ok = false;
  const Json json = ParseJson(j.out, &ok);
  ASSERT_TRUE(ok) << j.out;
  ASSERT_FALSE(json["failures"].a.empty());
  // The lines show those characters as escapes: nothing in them acts on a terminal.
  const std::string shown = r.out.substr(r.out.find("reproduce: "));
  for (const std::string &text : {shown.substr(0, shown.find("\nNOT every")), json["failures"][0]["reproduce"].s}) {
    EXPECT_EQ(text.find_first_of("\x1b\r"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
  }
  // The first failure's line runs to the next failure (it may hold a newline).
  const std::string text = r.out.substr(r.out.find("reproduce: ") + 11);
  const std::vector<std::string> lines = {
      text.substr(0, std::min(text.find("\n  op "), text.find("\nNOT every"))),
      json["failures"][0]["reproduce"].s};
  // What each command of the line is given, word by word, when a shell runs it.
  const std::string record = Path("record"), script = Path("script.sh");
  for (const std::string &line : lines) {
    SCOPED_TRACE(line);
    unlink(record.c_str());
    WriteFile(script,
              "rec() { for a; do printf '%s\\0' \"$a\"; done; printf '\\1'; }\n"
              "qfu() { rec qfu \"$@\" >> \"$REC\"; }\ncp() { rec cp \"$@\" >> \"$REC\"; }\n"
              "rm() { rec rm \"$@\" >> \"$REC\"; }\n" +
                  line + "\n");
    ASSERT_EQ(std::system(("cd '" + dir_ + "' && REC='" + record + "' /bin/sh '" + script + "'").c_str()), 0);
    std::vector<std::vector<std::string>> commands(1);
    const std::string got = ReadFile(record);
    for (size_t at = 0; at < got.size();) {
      if (got[at] == '\1') {
        commands.emplace_back();
        ++at;
        continue;
      }
      const size_t end = got.find('\0', at);
      commands.back().push_back(got.substr(at, end - at));
      at = end + 1;
    }
    commands.pop_back();
    const std::vector<std::string> run = {"qfu",     "run",     "--media", card,
                                          "--flash", "cut.bin", "--part",  "nand512"};
    auto with = [&run](const std::vector<std::string> &more) {
      std::vector<std::string> a = run;
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], (std::vector<std::string>{"cp", "--", flash, "cut.bin"}));
    EXPECT_EQ(commands[1], with({"--fault", "powercut:op=1"}));
    EXPECT_EQ(commands[2], with({"--fault", fault}));
    EXPECT_FALSE(Exists("PWNED"));
  }
}

// ---- qfu's view of the card is the box's -------------------------------------------------

TEST_F(QfuSafety, RunSummaryAndVerifySeeTheCardAsTheBoxDoes) {
  struct Case {
    const char *name;
    std::string folder;                             // the --media folder
    std::function<void(const std::string &)> make;  // turns a fresh sample card into the case
    int runStatus;                                  // what the box does with it
    int verifyStatus;                               // after that run
    const char *verifySays;
  };
  const std::string longName = std::string(90, 'V');
  const Case cases[] = {
      {"flashing.txt a link leading off the card", "SD",
       [&](const std::string &card) {
         WriteFile(Path("outside.txt"), "mode 0x7\r\n");
         unlink((card + "/flashing.txt").c_str());
         ASSERT_EQ(symlink(Path("outside.txt").c_str(), (card + "/flashing.txt").c_str()), 0);
       },
       2, 2, "it is a link"},
      {"flashing.txt and FLASHING.TXT side by side", "SD",
       [&](const std::string &card) { WriteFile(card + "/FLASHING.TXT", "mode 0x4\r\n"); }, 0, 0, "Verified"},
      {"a volume name too long for the box's paths", longName, [](const std::string &) {}, 2, 2,
       "is 104 characters long; the box's paths hold 99 at most"},
      {"a Latin-1 store", "SD",
       [&](const std::string &card) {
         ASSERT_EQ(rename((card + "/img").c_str(), (card + "/imag\xE9s").c_str()), 0);
         WriteFile(card + "/flashing.txt", "mode 0x7\r\nstore SD\\imag\xE9s\r\n");
       },
       0, 0, "Verified"},
      {"no mode", "SD",
       [&](const std::string &card) { WriteFile(card + "/flashing.txt", "store SD\\img\r\n"); }, 1, 1,
       "The updater would refuse this card: its mode word 0x00000000 names no image"},
      {"an image missing", "SD", [&](const std::string &card) { unlink((card + "/img/wince1.nb0").c_str()); },
       1, 1, "The updater would refuse this card: image file \\SD\\img\\wince1.nb0 not found"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = Path(std::to_string(&c - cases));
    const std::string card = base + "/" + c.folder;
    // A name the box cannot use is refused by media new: that card is made
    // under a short name first.
    const std::string made = c.folder.size() > 80 ? base + "/SD" : card;
    ASSERT_EQ(RunQfu({"media", "new", made, "--sizes", "16k", "--store", "img"}).status, 0);
    if (made != card) {
      ASSERT_EQ(rename(made.c_str(), card.c_str()), 0);
    }
    c.make(card);
    const std::string flash = base + "/f.bin";
    Result run = RunQfu({"run", "--media", card, "--flash", flash, "--json"});
    EXPECT_EQ(run.status, c.runStatus) << run.err;
    Result verify = RunQfu({"flash", "verify", flash, "--media", card});
    EXPECT_EQ(verify.status, c.verifyStatus) << verify.out << verify.err;
    EXPECT_TRUE(Has(verify.out + verify.err, c.verifySays)) << verify.out << verify.err;
    if (c.runStatus == 2) {
      EXPECT_FALSE(Has(verify.out, "Verified"));
      continue;
    }
    // The mode and volume the summary names are those the box took, as verify names them.
    bool ok = false;
    const Json j = ParseJson(run.out, &ok);
    ASSERT_TRUE(ok) << run.out;
    verify = RunQfu({"flash", "verify", flash, "--media", card, "--json"});
    const Json v = ParseJson(verify.out, &ok);
    ASSERT_TRUE(ok) << verify.out;
    EXPECT_EQ(j["mode"].n, v["mode"].n);
    EXPECT_EQ(j["card"].s, c.folder);
  }
}

// ---- numbers and lists ---------------------------------------------------------------

TEST_F(QfuSafety, NumbersAndListsMeanWhatTheySay) {
  // RAM in hex, as every number; a block named twice is one bad block.
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  Result r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--ram", "0x80", "--bad-blocks",
                     "5,5,0x5", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  bool ok = false;
  EXPECT_EQ(ParseJson(r.out, &ok)["ramMB"].n, 128);
  r = RunQfu({"flash", "new", Path("g.bin"), "--bad-blocks", "5,5,5"});
  EXPECT_TRUE(Has(r.out, " 1 factory bad block(s)")) << r.out;
  r = RunQfu({"flash", "info", Path("g.bin"), "--json"});
  const Json j = ParseJson(r.out, &ok);
  ASSERT_TRUE(ok) << r.out;
  ASSERT_EQ(j["badBlocks"].a.size(), 1u);
  EXPECT_EQ(j["badBlocks"][0].n, 5);
}

TEST_F(QfuSafety, ACardThatSwitchesTheBadBlockCheckOffIsWarnedOfLoudly) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  WriteFile(Path("SD/flashing.txt"), "mode -1\r\n");  // saturates to 0xFFFFFFFF on the box
  Result r =
      RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--dry-run", "--bad-blocks", "7"});
  const std::string warning = "the card's mode word 0xFFFFFFFF has the no-bad-block-check bit";
  EXPECT_TRUE(Has(r.err, "qfu run: WARNING: " + warning)) << r.err;
  EXPECT_TRUE(Has(r.out, "WARNING: " + warning)) << r.out;
  r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--dry-run", "--json"});
  bool ok = false;
  const Json j = ParseJson(r.out, &ok);
  ASSERT_TRUE(ok) << r.out;
  ASSERT_EQ(j["warnings"].a.size(), 1u);
  EXPECT_TRUE(Has(j["warnings"][0].s, warning));
  // A card that leaves the check on gets no warning.
  WriteFile(Path("SD/flashing.txt"), "mode 7\r\n");
  r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--dry-run"});
  EXPECT_FALSE(Has(r.err + r.out, "WARNING"));
}

TEST_F(QfuSafety, AnImageLargerThanTheFlashIsRefusedBeforeAnythingIsErased) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin")}).status, 0);
  const std::string before = ReadFile(Path("f.bin"));
  // 4 GiB + 16 KiB: its low size word alone would pass the check (a sparse file).
  for (const uint64_t size : {(uint64_t{1} << 32) + 16384, uint64_t{0x4000000} + 512}) {
    ASSERT_EQ(truncate64(Path("SD/wince1.nb0").c_str(), static_cast<off64_t>(size)), 0);  // 32-bit builds too
    const Result r = RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin"), "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    bool ok = false;
    const Json j = ParseJson(r.out, &ok);
    EXPECT_EQ(j["errorCode"].n, 3782804225.0) << r.out;  // ERR_UPD_FILE
    EXPECT_TRUE(Has(j["lastError"].s, "ERROR: file larger than the flash: \\SD\\wince1.nb0")) << r.out;
    EXPECT_EQ(j["flashOperations"]["erases"].n, 0) << r.out;
    EXPECT_TRUE(ReadFile(Path("f.bin")) == before);
  }
}

TEST_F(QfuSafety, TheLiveViewFitsANarrowTerminal) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  const Result r = RunQfuOnTerminal({"run", "--media", Path("SD"), "--flash", Path("f.bin")}, 40);
  ASSERT_EQ(r.status, 0) << r.out;
  // Every row the live view draws ("\r ESC[2K row \n") fits in 40 columns.
  size_t rows = 0;
  for (size_t at = r.out.find("\r\x1b[2K"); at != std::string::npos; at = r.out.find("\r\x1b[2K", at + 1)) {
    const size_t begin = at + 5, end = r.out.find_first_of("\r\n", begin);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(end - begin, 40u) << r.out.substr(begin, end - begin);
    ++rows;
  }
  EXPECT_GT(rows, 10u);
}

TEST_F(QfuSafety, AnUnreadableInfoBlockPageIsCalledSo) {
  ASSERT_EQ(RunQfu({"media", "new", Path("SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(RunQfu({"run", "--media", Path("SD"), "--flash", Path("f.bin")}).status, 0);
  // Two bits of the InfoBlock page's first half flipped: past what its ECC corrects.
  std::string dump = ReadFile(Path("f.bin"));
  const size_t page = size_t{0x3FFC000} / 512 * 528;
  dump[page] = static_cast<char>(dump[page] ^ 0x01);
  dump[page + 1] = static_cast<char>(dump[page + 1] ^ 0x01);
  WriteFile(Path("f.bin"), dump);
  const Result r = RunQfu({"flash", "info", Path("f.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      Has(r.out, "the InfoBlock page at 0x03FFC000 (first page of the highest good block) cannot be read"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "InfoBlock at 0x03FFC000: page FAILED its ECC check")) << r.out;
}

TEST_F(QfuSafety, JsonStaysUtf8WhateverTheFileNames) {
  // A Latin-1 name (byte 0xE9) comes out as its character, escaped; UTF-8
  // names pass through.
  const std::string latin1 = Path("flash\xE9.bin"), utf8 = Path("flash\xC3\xA9.bin");
  ASSERT_EQ(RunQfu({"flash", "new", latin1}).status, 0);
  ASSERT_EQ(rename(latin1.c_str(), utf8.c_str()), 0);
  ASSERT_EQ(link(utf8.c_str(), latin1.c_str()), 0);
  Result r = RunQfu({"flash", "info", latin1, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\xE9'), std::string::npos);
  EXPECT_TRUE(Has(r.out, "flash\\u00e9.bin")) << r.out;
  r = RunQfu({"flash", "info", utf8, "--json"});
  EXPECT_TRUE(Has(r.out, "flash\xC3\xA9.bin")) << r.out;
}

}  // namespace
}  // namespace qfutest
