/*
 * Runs the qfu binary as a child process, under the configured emulator when there is one, and
 * returns its exit status and what it printed. RunQfu spawns it with stdout and stderr sent to
 * files in a scratch folder, then reads them back. RunQfuWith forks instead, so that it can set
 * limits, environment, closed descriptors and signal dispositions in the child before exec, and it
 * can read stdout through a pipe line by line. RunQfuOnTerminal runs qfu on a pseudo-terminal.
 * Each one reports death by a signal as 128 plus its number.
 */
#include "tests/qfu/qfu_harness.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace qfutest {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string MakeScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "qfu_test_XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside the string's own buffer; without a scratch folder no run
  // can go on, so failure aborts.
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

void RemoveTree(const std::string &path) {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing, and the result is ignored.
  std::filesystem::remove_all(path, ec);
}

std::vector<std::string> CommandLine(const std::vector<std::string> &args) {
  std::vector<std::string> all;
  const std::string emulator = QFU_EMULATOR;
  // Splits QFU_EMULATOR on '|' into words: "a|-b" gives "a" and "-b", and an empty value gives
  // none, so the binary becomes argv[0].
  for (size_t start = 0; start < emulator.size();) {
    size_t end = emulator.find('|', start);
    if (end == std::string::npos) end = emulator.size();
    all.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  all.push_back(QFU_BINARY);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// A NULL-terminated argv pointing into `all`, which must outlive it.
std::vector<char *> ArgvOf(std::vector<std::string> &all) {
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

Result RunQfu(const std::vector<std::string> &args) {
  const std::string dir = MakeScratchDir();
  const std::string outPath = dir + "/out", errPath = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all = CommandLine(args);
  std::vector<char *> argv = ArgvOf(all);
  Result r;
  pid_t pid;
  // If the spawn fails, status stays -1 and out and err hold whatever the files contain, if they
  // exist.
  if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A signal death maps to 128 plus the signal, so SIGTERM (15) gives 143.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  RemoveTree(dir);
  return r;
}

Result RunQfuWith(const std::vector<std::string> &args, const RunOptions &options) {
  const std::string dir = MakeScratchDir();
  // A caller's stdoutPath is never read back, so out stays empty unless onLine is set.
  const std::string outPath = options.stdoutPath.empty() ? dir + "/out" : options.stdoutPath;
  const std::string errPath = dir + "/err";
  std::vector<std::string> all = CommandLine(args);
  std::vector<char *> argv = ArgvOf(all);
  int pipeFds[2] = {-1, -1};
  if (options.onLine && pipe(pipeFds) != 0) std::abort();
  Result r;
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (options.fileSizeLimit != 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    const int in = open("/dev/null", O_RDONLY);
    // stdout is the pipe's write end with onLine, otherwise a file: truncated in the scratch
    // folder, or appended to at the caller's path.
    const int out = options.onLine ? pipeFds[1]
                    : options.stdoutPath.empty()
                        ? open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                        : open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);  // as ">>"
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 127 stands for any of these opens failing.
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.onLine) close(pipeFds[0]);
    // Only copies above 2 are closed. When a standard stream was already closed, open reuses that
    // number, dup2 onto itself does nothing, and closing it here would undo the redirection.
    for (const int fd : {in, out, err}) {
      if (fd > 2) close(fd);
    }
    // These are closed after the dup2 calls, so qfu starts with exactly these streams missing.
    for (const int fd : options.closed) close(fd);
    // putenv stores the pointer and does not copy it; the strings in options stay alive in the
    // child until execv.
    for (const std::string &setting : options.env) putenv(const_cast<char *>(setting.c_str()));
    // The dispositions qfu would get from a shell started by a person: none
    // ignored, none blocked (a test runner in the background may ignore
    // SIGINT or SIGHUP, and ignored signals stay ignored across exec).
    for (int number = 1; number < NSIG; ++number) {
      if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // inChild runs after every other setup step, so anything it changes, such as ignoring SIGHUP,
    // reaches qfu.
    if (options.inChild && !options.inChild()) _exit(77);
    execv(all[0].c_str(), argv.data());
    _exit(127);
  }
  // onStart runs before the pipe is drained; if it waits on qfu's output, qfu may block once the
  // pipe is full.
  if (options.onStart) options.onStart(static_cast<int>(pid));
  if (options.onLine) {
    // The parent must drop its write end, or read would never see end of file.
    close(pipeFds[1]);
    std::string pending;
    char buf[4096];
    int lines = 0;
    // The line count is checked only between reads, so one read holding three lines hands all
    // three to onLine even when closeAfterLines is 1. A last line with no newline never reaches
    // onLine, though out keeps it.
    while (options.closeAfterLines == 0 || lines < options.closeAfterLines) {
      const ssize_t n = read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        options.onLine(pending.substr(0, nl), static_cast<int>(pid));
        pending.erase(0, nl + 1);
        ++lines;
      }
    }
    // Closing the read end early makes qfu's later writes fail with a broken pipe.
    close(pipeFds[0]);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  if (!options.onLine && options.stdoutPath.empty()) r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  RemoveTree(dir);
  return r;
}

Result RunQfuOnTerminal(const std::vector<std::string> &args, int columns) {
  std::vector<std::string> all = CommandLine(args);
  std::vector<char *> argv = ArgvOf(all);
  Result r;
  int master = -1;
  struct winsize size = {};
  size.ws_row = 40;
  size.ws_col = static_cast<unsigned short>(columns);
  // The 40-row size is passed only when columns is positive; otherwise the pty keeps its default
  // size.
  const pid_t pid = forkpty(&master, nullptr, nullptr, columns > 0 ? &size : nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    execv(all[0].c_str(), argv.data());
    _exit(127);
  }
  char buf[4096];
  while (true) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

Json ParseJson(const std::string &text, bool *ok) {
  Json value;
  std::string error;
  *ok = qfu::ParseJson(text, &value, &error);
  return value;
}

std::string QfuVersionText() {
  const std::string out = RunQfu({"--version"}).out;
  const std::string name = "qfu (Quorvane Flash Updater) ";
  const size_t eol = out.find('\n');
  // Gives a marked text instead when the first line lacks the expected prefix.
  if (out.rfind(name, 0) != 0 || eol == std::string::npos) return "(no version: " + out + ")";
  // The first line's rest and the second line in parentheses: "qfu (Quorvane Flash Updater)
  // 1.2\nabc\n" gives "1.2 (abc)". If there is no second newline, the rest of the output is taken.
  return out.substr(name.size(), eol - name.size()) + " (" + out.substr(eol + 1, out.find('\n', eol + 1) - eol - 1) +
         ")";
}

}  // namespace qfutest
