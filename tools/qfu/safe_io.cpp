#include "tools/qfu/safe_io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "sim/temp_files.h"
#include "tools/qfu/cli.h"

namespace qfu {

namespace {

struct NamedSignal {
  int number;
  const char *name;
};
// The signals that end a process by default and that a user may send;
// faults of the program itself (SIGSEGV, SIGBUS, SIGABRT...) keep their
// usual effect.
const NamedSignal kStopSignals[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},   {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"},   {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},     {SIGXCPU, "SIGXCPU"},     {SIGIO, "SIGIO"},       {SIGPWR, "SIGPWR"},
#ifdef SIGSTKFLT  // not on every processor (MIPS has none)
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
};

pid_t g_mainPid = 0;
bool g_closedAtStart[3] = {false, false, false};
char g_command[64] = "qfu";
std::atomic<StopHook> g_hook{nullptr};
std::atomic<bool> g_stopping{false};

void Put(const char *text) {
  const ssize_t ignored = write(2, text, std::strlen(text));
  (void)ignored;
}

// " by SIGTERM" (or " by signal 40"), without the C library's formatting.
void CauseOf(int number, char *out, size_t size) {
  const char *name = nullptr;
  for (const NamedSignal &s : kStopSignals) {
    if (s.number == number) name = s.name;
  }
  char text[16];
  if (name == nullptr) {
    char digits[16];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(number); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::memcpy(text, "signal ", 7);
    int at = 7;
    while (n > 0) text[at++] = digits[--n];
    text[at] = '\0';
    name = text;
  }
  out[0] = '\0';
  std::strncat(out, " by ", size - 1);
  std::strncat(out, name, size - std::strlen(out) - 1);
}

[[noreturn]] void Stop(int status, const char *cause) {
  // A process qfu forked (the sweep's) leaves the cleaning up to qfu.
  if (getpid() != g_mainPid) _exit(status);
  // One stop at a time: a second signal during the first waits for its end.
  if (g_stopping.exchange(true)) {
    for (;;) pause();
  }
  if (StopHook hook = g_hook.load()) {
    hook(cause);
  } else {
    Put(g_command);
    Put(": stopped");
    Put(cause);
    Put("\n");
  }
  sim::RemoveTemporariesAtStop();
  _exit(status);
}

void OnStopSignal(int number) {
  char cause[48];
  CauseOf(number, cause, sizeof cause);
  Stop(128 + number, cause);
}

// stdout through a stream of our own that keeps the reason of the first
// write to descriptor 1 that failed: the C library's own stream loses it
// when a later call fails again ("Input/output error" for a full disk).
int g_stdoutError = 0;

ssize_t WriteStdout(void *, const char *bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(1, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (g_stdoutError == 0) g_stdoutError = n < 0 ? errno : EIO;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

void KeepStdoutErrors() {
  cookie_io_functions_t io = {nullptr, WriteStdout, nullptr, nullptr};
  std::FILE *out = fopencookie(nullptr, "w", io);
  if (out == nullptr) return;
  setvbuf(out, nullptr, isatty(1) ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = out;
}

void KeepOpen(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  g_closedAtStart[fd] = true;
  // The wrong way round: reads of a closed stdin fail, and so do writes to
  // a closed stdout or stderr (and are reported, not lost unseen).
  const int opened = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
  if (opened == fd) return;
  if (opened < 0) _exit(kExitFailed);  // no /dev/null: nothing safe to do
  dup2(opened, fd);
  ::close(opened);
}

}  // namespace

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) KeepOpen(fd);
  KeepStdoutErrors();
  g_mainPid = getpid();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigfillset(&sa.sa_mask);
  for (const NamedSignal &s : kStopSignals) {
    // A signal ignored by whoever started qfu (nohup) stays ignored.
    struct sigaction old;
    if (sigaction(s.number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s.number, &sa, nullptr);
  }
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
    struct sigaction old;
    if (sigaction(number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(number, &sa, nullptr);
  }
}

int StdoutError() {
  return g_stdoutError;
}

bool WasClosedAtStart(int fd) {
  return fd >= 0 && fd <= 2 && g_closedAtStart[fd];
}

void SetStopCommand(const std::string &words) {
  std::snprintf(g_command, sizeof g_command, "%s", words.c_str());
}

void SetStopHook(StopHook hook) {
  g_hook.store(hook);
}

void StopNow(int status, const char *cause) {
  Stop(status, cause);
}


}  // namespace qfu
