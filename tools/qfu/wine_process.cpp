/*
 * Runs the Windows box program under Wine through a forked launcher, so that processes are started
 * from a process without threads. WineSession's constructor finds wine, wineserver and, when
 * DISPLAY is unset, Xvfb. It then fills fixed global buffers with paths and the environment, makes
 * a work folder and forks the launcher, which starts Xvfb if needed and answers 'R' (or 'X'). Run
 * sends 'g' and the NUL-separated command line; the launcher starts its own wineserver and the
 * program, then reports 'E' with the exit code. A stop ('s', answered by 'K') or qfu closing its
 * pipe end makes the launcher kill every process of the run. Every path out of the launcher goes
 * through finish, which removes the work folder.
 */
#include "tools/qfu/wine_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/temp_files.h"
#include "tools/qfu/cli.h"

extern char **environ;

namespace qfu {

namespace {

// The full path of `program` on PATH, or "".
std::string FindOnPath(const std::string &program) {
  // An unset PATH searches nothing, and empty entries are skipped instead of meaning the current
  // folder.
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string at = dir + "/" + program;
    if (access(at.c_str(), X_OK) == 0) return at;
  }
  return "";
}

// Reads `bytes` bytes (at most 4) little-endian, e.g. {0x64, 0x86} with 2 bytes gives 0x8664.
uint32_t Le(const unsigned char *p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Checks in turn that the file exists, is not a folder, is a regular file, starts with MZ, has the
// PE signature where the DOS header points, and names the x86-64 machine; each failure throws
// InputError with its own reason.
void CheckProgram(const std::string &program) {
  struct stat st;
  if (stat(program.c_str(), &st) != 0)
    throw InputError("the box program '" + program + "' cannot be used: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode))
    throw InputError("the box program '" + program + "' is a folder, not a Windows program");
  const std::string notPe = "the box program '" + program + "' is not a Windows program (";
  if (!S_ISREG(st.st_mode)) throw InputError(notPe + "not a regular file)");
  std::ifstream in(program, std::ios::binary);
  unsigned char dos[64] = {};
  if (!in.read(reinterpret_cast<char *>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
    throw InputError(notPe + "no MZ header)");
  unsigned char pe[6] = {};
  // Offset 0x3C of the DOS header holds the PE header's file offset; the 6 bytes read there are
  // the 4-byte signature and the 2-byte machine field.
  in.seekg(Le(dos + 0x3C, 4));
  if (!in.read(reinterpret_cast<char *>(pe), sizeof pe) || std::memcmp(pe, "PE\0\0", 4) != 0)
    throw InputError(notPe + "no PE header)");
  // 0x8664 is the PE machine value for x86-64, as the error text says.
  const uint32_t machine = Le(pe + 4, 2);
  if (machine != 0x8664) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", machine);
    throw InputError("the box program '" + program +
                     "' is a Windows program for another processor (machine " + hex +
                     "); qfu runs the x86-64 build under 64-bit Wine");
  }
}

// The prefix Wine will use, as Wine finds it: WINEPREFIX, or ~/.wine ("" when
// neither is set).
std::string PrefixPath() {
  // Only a non-empty WINEPREFIX counts, as in CheckPrefix; unlike CheckPrefix, this never throws.
  const char *given = std::getenv("WINEPREFIX");
  if (given != nullptr && *given != '\0') return given;
  const char *home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? std::string(home) + "/.wine" : "";
}

// An existing prefix must be a folder owned by this user that can be written and entered. A
// missing prefix needs only a usable parent folder.
void CheckPrefix() {
  const char *given = std::getenv("WINEPREFIX");
  std::string prefix, what;
  if (given != nullptr && *given != '\0') {
    prefix = given;
    what = "WINEPREFIX '" + prefix + "'";
    if (prefix[0] != '/') throw InputError(what + " is not an absolute path (Wine needs one)");
  } else {
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
      throw InputError("neither WINEPREFIX nor HOME is set: Wine has no prefix to run in (set WINEPREFIX)");
    prefix = std::string(home) + "/.wine";
    what = "the Wine prefix '" + prefix + "' (WINEPREFIX is not set)";
  }
  struct stat st;
  if (stat(prefix.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw InputError(what + " is not a folder");
    if (st.st_uid != getuid())
      throw InputError(what + " belongs to another user; Wine runs only in its user's prefix");
    if (access(prefix.c_str(), W_OK | X_OK) != 0)
      throw InputError(what + " cannot be written: " + std::strerror(errno));
    return;
  }
  // Only a missing prefix (ENOENT) goes on to the parent check; any other stat error is reported
  // as is.
  if (errno != ENOENT) throw InputError(what + " cannot be used: " + std::strerror(errno));
  // Wine makes the prefix's own folder, not the ones above it.
  std::string parent = prefix.substr(0, prefix.find_last_not_of('/') + 1);
  // Trailing slashes are dropped first, so "/home/u/.wine/" gives the parent "/home/u"; "/x" gives
  // "" and then "/".
  parent = parent.substr(0, parent.rfind('/'));
  if (parent.empty()) parent = "/";
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw InputError(what + " does not exist, and Wine cannot make it: '" + parent + "' is not a folder");
  if (access(parent.c_str(), W_OK | X_OK) != 0)
    throw InputError(what + " does not exist, and Wine cannot make it in '" + parent +
                     "': " + std::strerror(errno));
}

// ---- the launcher (a fork of a process with threads: from its fork on it
// makes only async-signal-safe calls, on what was prepared before) ----

struct Plan {
  std::string wine, wineserver, xvfb;
  std::vector<std::string> envStrings;
  bool needDisplay = false;
  std::string work;
};

// Prepared before the fork.
const char *g_winePath, *g_serverPath, *g_xvfbPath, *g_workPath;
char g_programErrors[4096];  // the work folder's "stderr.txt": the program's stderr
std::vector<char *> g_env;   // the environment of Wine's processes, DISPLAY included
char g_displayEnv[64];       // "DISPLAY=:N" of our Xvfb
char g_argBuffer[1 << 16];   // the program's command line, as sent by qfu
// Pointers into g_argBuffer, one per NUL-ended argument and then a null; at most 1023 arguments
// fit.
char *g_args[1024];

// qfu's side.
std::atomic<pid_t> g_launcher{-1};
// qfu's ends of the three pipes: g_toLauncher carries 'g' and 's', g_fromLauncher carries the
// 'R'/'X' start answer and the 'E' report, and g_ackFromLauncher carries 'K'. Close exchanges each
// for -1, so each end is closed once.
std::atomic<int> g_toLauncher{-1}, g_fromLauncher{-1}, g_ackFromLauncher{-1};
std::atomic<bool> g_started{false};

// The launcher ignores these, and all real-time signals, so it ends only through its pipe and
// always gets to clean up.
const int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE};

// Retries on EINTR and on short writes, and gives up without a report on any other error or a
// zero-byte write.
void PutAll(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

// A child of the launcher about to exec: the default signal handling, all
// signals let through.
void ResetSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  // sigaction fails for SIGKILL and SIGSTOP; their handling cannot change in any case.
  for (int n = 1; n < NSIG; ++n) sigaction(n, &sa, nullptr);
  sigset_t all;
  sigemptyset(&all);
  // The signal mask survives both fork and exec, so it is emptied here.
  sigprocmask(SIG_SETMASK, &all, nullptr);
}

// The child joins group `groupWith` (0: a new group that it leads). The parent sets the same group
// as well, so the group holds whichever process runs first, before any KillGroup.
pid_t Spawn(const char *path, char *const *argv, int groupWith, bool quiet) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, groupWith);
    ResetSignals();
    if (quiet) {
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execve(path, argv, g_env.data());
    // 127 is the usual exit code of a command that could not be run.
    _exit(127);
  }
  if (pid > 0) setpgid(pid, groupWith == 0 ? pid : groupWith);
  return pid;
}

void KillGroup(pid_t leader) {
  // A negative pid sends the signal to the whole group. Leaders 0 and 1 are skipped, since kill(0)
  // would hit the launcher's own group and kill(-1) every process it may signal.
  if (leader > 1) kill(-leader, SIGKILL);
}

// Reaps `pid` if it has ended and stores its status; returns true only while it still runs. A
// waitpid error, e.g. for a pid already reaped, counts as not alive.
bool Alive(pid_t pid, int *status) {
  if (pid <= 0) return false;
  pid_t r;
  while ((r = waitpid(pid, status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r == 0;
}

void Reap(pid_t pid) {
  while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits up to `ms` for `pid` to end; true when it did.
bool ReapWithin(pid_t pid, int ms) {
  // Checks every 10 ms, e.g. 5000 ms gives 500 checks, plus a last check after the wait.
  for (int waited = 0; waited < ms; waited += 10) {
    if (!Alive(pid, nullptr)) return true;
    usleep(10000);
  }
  return !Alive(pid, nullptr);
}

// What qfu says on the pipe: 'g' (then the command line), 's' (stop), or
// nothing more (gone). Returns 0 when nothing came within `ms`.
char Listen(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  const int n = poll(&p, 1, ms);
  // 0 also when poll fails; an `ms` of -1 waits without end.
  if (n <= 0) return 0;
  char c;
  ssize_t got;
  while ((got = read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  return got == 1 ? c : 'x';  // 'x': qfu is gone
}

// False on EOF or error before `size` bytes came, so a cut-off message is handled as qfu being
// gone.
bool ReadFully(int fd, void *into, size_t size) {
  char *at = static_cast<char *>(into);
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Empties the work folder (files, and the staged card's folders of links)
// and removes it.
void RemoveWork(const char *path) {
  sim::RemoveTemporaryFolderNow(path);
}

// Runs in the forked child until _exit. It starts the display, reports 'R', waits for the command
// line, then runs wineserver and the program. Between its checks on them it watches qfu's pipe, so
// a stop or qfu's exit ends the run. `watch` is read from qfu, `report` carries 'R', 'X' and 'E',
// and `ack` carries 'K'.
[[noreturn]] void LauncherMain(int watch, int report, int ack) {
  // With a session of its own, the launcher no longer gets signals sent to qfu's terminal or
  // group.
  setsid();
  {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    for (int n : kStopSignals) sigaction(n, &sa, nullptr);
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) sigaction(n, &sa, nullptr);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
  }
  pid_t xvfb = -1, server = -1, program = -1;
  // SIGTERM first and SIGKILL only after 5 s. The process is reaped either way, so no zombie
  // stays.
  auto stopDisplay = [&xvfb] {
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      if (!ReapWithin(xvfb, 5000)) {
        kill(xvfb, SIGKILL);
        Reap(xvfb);
      }
    }
    xvfb = -1;
  };
  // Every process of the run: the program and its group first, then the
  // prefix's processes through the server we started, then the display.
  auto stopAll = [&] {
    if (program > 0) {
      KillGroup(program);
      Reap(program);
    }
    // wineserver -k asks the server to end the prefix's processes. It is sent only while our
    // server lives; otherwise another server owns the prefix, and its processes are not this
    // run's.
    if (Alive(server, nullptr)) {
      char *killArgs[] = {const_cast<char *>("wineserver"), const_cast<char *>("-k"), nullptr};
      const pid_t killer = Spawn(g_serverPath, killArgs, 0, true);
      if (!ReapWithin(killer, 10000)) {
        kill(killer, SIGKILL);
        Reap(killer);
      }
      // If the server has not ended 5 s after the kill request, it gets SIGKILL.
      if (!ReapWithin(server, 5000)) kill(server, SIGKILL);
      Reap(server);
    }
    KillGroup(program);  // what stayed in the program's group
    program = server = -1;
    stopDisplay();
  };
  // Unless qfu is gone, waits until qfu closes its pipe end. Close closes that end and then reaps
  // the launcher, so the work folder is gone once Close returns.
  auto finish = [&](bool qfuGone) {
    if (!qfuGone) {
      while (Listen(watch, -1) != 'x') {
      }
    }
    RemoveWork(g_workPath);
    _exit(0);
  };

  if (g_xvfbPath != nullptr) {
    int fds[2];
    if (pipe(fds) == 0) {
      char fd[16];
      // Writes fds[1] as decimal digits by hand, collected in reverse and then flipped, e.g. 7
      // gives "7", with no snprintf after the fork.
      int n = fds[1], len = 0;
      char digits[16];
      do digits[len++] = static_cast<char>('0' + n % 10);
      while ((n /= 10) > 0);
      for (int i = 0; i < len; ++i) fd[i] = digits[len - 1 - i];
      fd[len] = '\0';
      // With -displayfd, Xvfb picks a free display number and writes it, ended by a newline, to
      // that descriptor.
      char *args[] = {
          const_cast<char *>("Xvfb"),      const_cast<char *>("-displayfd"),  fd,
          const_cast<char *>("-nolisten"), const_cast<char *>("tcp"),         const_cast<char *>("-screen"),
          const_cast<char *>("0"),         const_cast<char *>("1024x768x24"), nullptr};
      xvfb = Spawn(g_xvfbPath, args, 0, true);
      // With our write end closed, the read below ends at EOF if Xvfb dies before writing.
      close(fds[1]);
      size_t at = std::strlen(g_displayEnv);
      char c;
      while (at + 1 < sizeof g_displayEnv && read(fds[0], &c, 1) == 1 && c != '\n') g_displayEnv[at++] = c;
      g_displayEnv[at] = '\0';
      close(fds[0]);
    }
    // A display number must have come; otherwise qfu is told 'X', and the launcher waits for qfu
    // to close the pipe.
    if (xvfb <= 0 || std::strlen(g_displayEnv) <= std::strlen("DISPLAY=:")) {
      stopDisplay();
      PutAll(report, "X", 1);
      finish(false);
    }
  }
  // 'R' ends the constructor's wait for the launcher.
  PutAll(report, "R", 1);

  // Anything but 'g' ends the launcher: 'x' (qfu gone) ends it at once, and any other answer gets
  // 'K', after which the launcher waits for qfu to close the pipe.
  const char go = Listen(watch, -1);
  if (go != 'g') {
    stopDisplay();
    if (go != 'x') PutAll(ack, "K", 1);
    finish(go == 'x');
  }
  uint32_t length = 0;
  // The length comes in host byte order, as Run sends it. A length with no room for the closing
  // NUL, or a short read, ends the launcher.
  if (!ReadFully(watch, &length, sizeof length) || length >= sizeof g_argBuffer ||
      !ReadFully(watch, g_argBuffer, length)) {
    stopDisplay();
    finish(true);
  }
  g_argBuffer[length] = '\0';
  size_t count = 0;
  // Splits at the NULs Run puts after each argument, e.g. "wine\0p.exe\0-x\0" gives three
  // arguments; the count stops one short of the array so the closing null fits.
  for (size_t at = 0; at < length && count + 1 < sizeof g_args / sizeof *g_args;) {
    g_args[count++] = g_argBuffer + at;
    at += std::strlen(g_argBuffer + at) + 1;
  }
  g_args[count] = nullptr;

  // Our own wineserver for the prefix, unless one runs already (it then
  // ends at once): what runs in the prefix is ours to stop only then.
  char *serverArgs[] = {const_cast<char *>("wineserver"), const_cast<char *>("-f"), const_cast<char *>("-p0"),
                        nullptr};
  server = Spawn(g_serverPath, serverArgs, 0, true);
  // Forked here rather than through Spawn, so the program's stderr goes to the work folder's file
  // and the parent-death signal is set before exec.
  program = fork();
  if (program == 0) {
    setpgid(0, 0);
    ResetSignals();
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // not beyond the launcher, whatever happens
    const int errors = open(g_programErrors, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // If the file cannot be opened, the program keeps the launcher's stderr.
    if (errors >= 0) dup2(errors, 2);
    execve(g_winePath, g_args, g_env.data());
    _exit(127);
  }
  if (program > 0) setpgid(program, program);
  int status = 0;
  // Between checks of the program, qfu's pipe is polled for 50 ms, so a stop is noticed within
  // about that time.
  for (;;) {
    const char said = Listen(watch, 50);
    if (said == 's' || said == 'x') {
      stopAll();
      if (said == 's') PutAll(ack, "K", 1);
      finish(said == 'x');
    }
    if (program <= 0) {
      // A failed fork reports 127, as a failed exec would.
      status = 127 << 8;
      break;
    }
    if (!Alive(program, &status)) break;
  }
  // A program ended by a signal reports 128 plus the signal number, as shells do, e.g. SIGKILL (9)
  // gives 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The program ended: the prefix's processes end with our server.
  for (;;) {
    // Waits with no time limit for our server to end, and still answers a stop or qfu's exit.
    if (!Alive(server, nullptr)) break;
    const char said = Listen(watch, 50);
    if (said == 's' || said == 'x') {
      stopAll();
      if (said == 's') PutAll(ack, "K", 1);
      finish(said == 'x');
    }
  }
  // Ends whatever is left in the program's group before the report.
  KillGroup(program);
  stopDisplay();
  // Only the low byte of the code is sent; codes go up to 128 plus the highest signal number, so
  // they fit.
  char text[8] = {'E', static_cast<char>(code & 0xFF)};
  PutAll(report, text, 2);
  finish(false);
  _exit(0);
}

}  // namespace

// Checks done before any session starts: the program file, then the prefix, then Wine's tools on
// PATH; Xvfb is needed only when DISPLAY is unset or empty.
void CheckWineSetup(const std::string &program) {
  CheckProgram(program);
  CheckPrefix();
  if (FindOnPath("wine").empty() || FindOnPath("wineserver").empty())
    throw InputError("--box wine needs Wine, which is not installed (scripts/setup.sh installs it)");
  const char *display = std::getenv("DISPLAY");
  if ((display == nullptr || *display == '\0') && FindOnPath("Xvfb").empty())
    throw InputError(
        "there is no X display (DISPLAY is not set) and Xvfb, which qfu starts then, is not installed "
        "(scripts/setup.sh installs it)");
}

WineSession::WineSession() {
  // Static, so the paths and strings that the g_ globals point to stay valid after the constructor
  // returns, and in the forked launcher.
  static std::string wine, server, xvfb, work;
  static std::vector<std::string> env;
  wine = FindOnPath("wine");
  server = FindOnPath("wineserver");
  const char *display = std::getenv("DISPLAY");
  const bool needDisplay = display == nullptr || *display == '\0';
  xvfb = needDisplay ? FindOnPath("Xvfb") : "";
  if (wine.empty() || server.empty())
    throw InputError("--box wine needs Wine, which is not installed (scripts/setup.sh installs it)");
  if (needDisplay && xvfb.empty())
    throw InputError("there is no X display (DISPLAY is not set) and Xvfb is not installed");

  env.clear();
  bool debug = false, overrides = false;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // When qfu starts its own Xvfb, an empty DISPLAY entry is dropped in favour of the one the
    // launcher fills in.
    if (needDisplay && entry.compare(0, 8, "DISPLAY=") == 0) continue;
    debug = debug || entry.compare(0, 10, "WINEDEBUG=") == 0;
    overrides = overrides || entry.compare(0, 17, "WINEDLLOVERRIDES=") == 0;
    env.push_back(entry);
  }
  // A WINEDEBUG or WINEDLLOVERRIDES that is already set is kept; otherwise Wine's debug output is
  // turned off.
  if (!debug) env.push_back("WINEDEBUG=-all");
  // A prefix made by this run offers no .NET or HTML support to install:
  // the program uses neither, and the offer would wait for a person.
  if (!overrides) env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
  g_env.clear();
  // g_env points into the strings of `env`, so `env` must stay unchanged while the launcher can
  // use it.
  for (std::string &e : env) g_env.push_back(e.data());
  // Left as the bare prefix; the launcher appends the display number after it starts Xvfb.
  std::snprintf(g_displayEnv, sizeof g_displayEnv, "DISPLAY=:");
  if (needDisplay) g_env.push_back(g_displayEnv);
  g_env.push_back(nullptr);
  g_winePath = wine.c_str();
  g_serverPath = server.c_str();
  g_xvfbPath = needDisplay ? xvfb.c_str() : nullptr;

  // A prefix that is not there yet is made here, as Wine makes it, so that
  // the wineserver this run starts for it can start (it needs the folder);
  // Wine fills it on the run's start.
  const std::string prefix = PrefixPath();
  // EEXIST is accepted, since a prefix that already exists needs nothing more.
  if (!prefix.empty() && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
    throw InputError("the Wine prefix '" + prefix + "' cannot be made: " + std::strerror(errno));

  const char *tmp = std::getenv("TMPDIR");
  // A non-empty TMPDIR decides where the work folder goes; otherwise /tmp.
  if (!sim::CreateTemporaryFolder(tmp != nullptr && *tmp ? tmp : "/tmp", "qfu-wine-", &work))
    throw Failure(1, std::string("cannot make a work folder for Wine: ") + std::strerror(errno));
  work_ = work;
  g_workPath = work.c_str();
  std::snprintf(g_programErrors, sizeof g_programErrors, "%s/stderr.txt", work.c_str());

  int watch[2], report[2], ack[2];
  // O_CLOEXEC keeps the pipes out of every program the launcher execs, so only qfu and the
  // launcher hold them and a closed end reads as EOF.
  if (pipe2(watch, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0) {
    sim::RemoveTemporaryFolder(work_);
    throw Failure(1, std::string("cannot start Wine: ") + std::strerror(errno));
  }
  // LauncherMain never returns; it ends with _exit.
  const pid_t launcher = fork();
  if (launcher == 0) {
    close(watch[1]);
    close(report[0]);
    close(ack[0]);
    LauncherMain(watch[0], report[1], ack[1]);
  }
  // Each side closes the ends it does not use, so the launcher sees EOF once qfu closes watch[1]
  // or exits.
  close(watch[0]);
  close(report[1]);
  close(ack[1]);
  if (launcher < 0) {
    close(watch[1]);
    close(report[0]);
    close(ack[0]);
    sim::RemoveTemporaryFolder(work_);
    throw Failure(1, std::string("cannot start Wine: ") + std::strerror(errno));
  }
  g_toLauncher = watch[1];
  g_fromLauncher = report[0];
  g_ackFromLauncher = ack[0];
  g_launcher = launcher;
  char ready = 0;
  // Blocks until the launcher is ready ('R'), could not start Xvfb ('X'), or has ended (EOF).
  if (read(report[0], &ready, 1) != 1 || ready != 'R') {
    Close();
    if (ready == 'X')
      throw InputError("there is no X display (DISPLAY is not set) and Xvfb could not be started");
    throw Failure(1, "cannot start Wine: its launcher ended");
  }
}

WineSession::~WineSession() {
  Close();
}

// Closing the pipe to the launcher tells it to stop the run and end; the launcher is reaped before
// the other ends are closed. A second call does nothing more, since each handle is taken once by
// exchange.
void WineSession::Close() {
  const int to = g_toLauncher.exchange(-1);
  if (to >= 0) close(to);  // the launcher stops what still runs and ends
  const pid_t launcher = g_launcher.exchange(-1);
  if (launcher > 0) Reap(launcher);
  for (std::atomic<int> *fd : {&g_fromLauncher, &g_ackFromLauncher}) {
    const int from = fd->exchange(-1);
    if (from >= 0) close(from);
  }
  g_started = false;
  if (!work_.empty()) sim::RemoveTemporaryFolder(work_);
  work_.clear();
}

bool WineSession::Started() {
  return g_started.load();
}

int WineSession::Run(const std::vector<std::string> &argv, const std::function<void()> &whileRunning) {
  std::string line;
  // Each argument is ended by a NUL, and argv[0] is replaced by "wine", e.g. {"box", "p.exe"} is
  // sent as "wine\0p.exe\0".
  for (size_t i = 0; i < argv.size(); ++i) line += (i == 0 ? std::string("wine") : argv[i]) + '\0';
  if (line.size() >= sizeof g_argBuffer) throw Failure(1, "the box program's command line is too long");
  const uint32_t length = static_cast<uint32_t>(line.size());
  std::string message = "g";
  // The 4-byte length goes in host byte order; the launcher reads it into a uint32_t.
  message.append(reinterpret_cast<const char *>(&length), sizeof length);
  message += line;
  // Set before sending, so Started() is already true while the program may be running.
  g_started = true;
  PutAll(g_toLauncher.load(), message.data(), message.size());
  const int from = g_fromLauncher.load();
  // whileRunning is called about every 30 ms until the report pipe can be read, whether it holds a
  // report or EOF.
  for (;;) {
    struct pollfd p = {from, POLLIN, 0};
    if (poll(&p, 1, 30) > 0) break;
    if (whileRunning) whileRunning();
  }
  char said[2] = {0, 0};
  // Expects 'E' and one byte; EOF or anything else means the launcher ended without the program's
  // code.
  const bool ended = ReadFully(from, said, 2) && said[0] == 'E';
  // One last call after the end, so the caller sees what the program did last.
  if (whileRunning) whileRunning();
  if (!ended) throw Failure(1, "Wine's launcher ended before the box program");
  // Read as unsigned char, so codes 128 to 255 come back positive.
  return static_cast<unsigned char>(said[1]);
}

void WineSession::StopFromSignal() {
  const int to = g_toLauncher.load();
  const int from = g_ackFromLauncher.load();
  if (to < 0 || from < 0) return;
  // Only write and read are used here; both are async-signal-safe.
  PutAll(to, "s", 1);
  // Until the launcher says every process of the run is gone ('K'), or ends.
  char c;
  for (;;) {
    const ssize_t n = read(from, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == 'K') break;
  }
}

}  // namespace qfu
