// The sweep's child processes and their pipes (see sweep/process.h).
#include "tools/qfu/sweep/process.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/qfu/cli.h"

namespace qfu::sweeper {

std::string OneLine(std::string s) {
  // Newlines and carriage returns become spaces; every other character is kept.
  for (char &c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

std::vector<std::string> SplitTabs(const std::string &line) {
  // There is always at least one field: "" gives [""], and "a\t\tb" gives "a", "", "b".
  std::vector<std::string> f;
  for (size_t pos = 0;;) {
    const size_t tab = line.find('\t', pos);
    f.push_back(line.substr(pos, tab == std::string::npos ? tab : tab - pos));
    if (tab == std::string::npos) return f;
    pos = tab + 1;
  }
}

bool PutUnsigned(char *buf, size_t cap, size_t *at, uint64_t v) {
  char digits[24];
  size_t n = 0;
  // Digits are built backwards, so 305 is stored as "503" and written out reversed. The do-while
  // writes "0" for zero. The 20 digits of the largest uint64 fit. When the number does not fit,
  // nothing is written and *at stays.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (*at + n > cap) return false;
  while (n > 0) buf[(*at)++] = digits[--n];
  return true;
}

bool PutText(char *buf, size_t cap, size_t *at, const char *text) {
  for (; *text; ++text) {
    // Unlike PutUnsigned, a text that does not fit is written in part: *at has reached cap when
    // false returns.
    if (*at >= cap) return false;
    buf[(*at)++] = *text;
  }
  return true;
}

void WriteLine(int fd, const char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n <= 0) {
      // EINTR is retried and partial writes continue where they stopped. Any other error, or a
      // zero write, drops the rest silently.
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

PipedChild ForkPiped(const std::vector<int> &closeInChild) {
  int down[2], up[2];  // parent to child, child to parent
  if (pipe(down) != 0) throw Failure(kExitFailed, std::string("cannot make a pipe: ") + std::strerror(errno));
  if (pipe(up) != 0) {
    const int error = errno;
    close(down[0]);
    close(down[1]);
    throw Failure(kExitFailed, std::string("cannot make a pipe: ") + std::strerror(error));
  }
  // Flushing stdio before fork keeps buffered output from being written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t parent = getpid();
  PipedChild c;
  c.pid = fork();
  if (c.pid < 0) {
    const int error = errno;
    for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
    throw Failure(kExitFailed, std::string("cannot start a process: ") + std::strerror(error));
  }
  if (c.pid == 0) {
    // Dies with the process that forked it (which forks from its main
    // thread), however that one ends: no sweep leaves workers behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come, so a child
    // whose parent has already changed quits.
    if (getppid() != parent) _exit(1);
    close(down[1]);
    close(up[0]);
    for (int fd : closeInChild)
      if (fd >= 0) close(fd);
    // The child reads down and writes up; the parent does the reverse. Each closes the ends it
    // does not use, so a read sees end-of-file once the other side closes its write end.
    c.in = down[0];
    c.out = up[1];
  } else {
    close(down[0]);
    close(up[1]);
    c.in = up[0];
    c.out = down[1];
  }
  return c;
}

void ReportAndExit(int fd, const std::string &data, int status) {
  WriteLine(fd, data.data(), data.size());
  // _exit skips atexit handlers and stdio flushes.
  _exit(status);
}

std::string CollectReport(int fd, pid_t pid, int *status) {
  std::string data;
  char buf[65536];
  ssize_t n;
  // Reads to end-of-file, retrying EINTR. It also stops on any other error, keeping what arrived,
  // then reaps the child.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  *status = WaitFor(pid);
  return data;
}

int WaitFor(pid_t pid) {
  int status = 0;
  // The status is waitpid's raw status; it stays 0 if waitpid fails for a reason other than EINTR.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

IgnorePipe::IgnorePipe() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // With SIGPIPE ignored, a write to a pipe whose reader is gone fails with EPIPE, which WriteLine
  // gives up on, rather than ending the process. The destructor restores the saved action.
  sigaction(SIGPIPE, &ign, &old);
}

IgnorePipe::~IgnorePipe() {
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace qfu::sweeper
