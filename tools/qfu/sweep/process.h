// The sweep's child processes and the pipes that join them to the sweep:
// one way to fork a child with a pipe each way, and the plain (allocation-
// and lock-free where marked) helpers both sides use on those pipes.
#ifndef TOOLS_QFU_SWEEP_PROCESS_H
#define TOOLS_QFU_SWEEP_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qfu::sweeper {

// `s` with its line ends made spaces: one line of a report.
std::string OneLine(std::string s);

// The tab-separated fields of a line.
std::vector<std::string> SplitTabs(const std::string &line);

// Append v in decimal / text to buf[*at..cap); false when it does not fit.
// Plain computation: safe in a forked child of a multithreaded process.
bool PutUnsigned(char *buf, size_t cap, size_t *at, uint64_t v);
bool PutText(char *buf, size_t cap, size_t *at, const char *text);

// All `len` bytes to a pipe (gives up when the reader is gone). No allocation.
void WriteLine(int fd, const char *data, size_t len);

// A child process joined to this one by two pipes. In the child, `in` reads
// what the parent writes and `out` writes what the parent reads; in the
// parent the other way round.
struct PipedChild {
  pid_t pid = -1;  // 0 in the child
  int in = -1;
  int out = -1;
};

// Forks with the two pipes; the child closes `closeInChild` (descriptors of
// this process it must not hold; negative ones are skipped) and is killed
// when this process ends. Call it from the main thread (the child dies when
// the forking thread ends). Throws Failure when the pipes or the process
// cannot be made.
PipedChild ForkPiped(const std::vector<int> &closeInChild = {});

// The child's side of a one-shot report: all of `data`, then the child ends.
[[noreturn]] void ReportAndExit(int fd, const std::string &data, int status);

// The parent's side: everything the child writes to `fd` until it closes it
// (then `fd` is closed), and the child's wait status.
std::string CollectReport(int fd, pid_t pid, int *status);

// Waits for the child `pid` to end; its wait status.
int WaitFor(pid_t pid);

// While one is alive, a write to a pipe whose reader ended fails with EPIPE
// instead of ending this process.
struct IgnorePipe {
  struct sigaction old {};
  IgnorePipe();
  ~IgnorePipe();
};

}  // namespace qfu::sweeper

#endif  // TOOLS_QFU_SWEEP_PROCESS_H
