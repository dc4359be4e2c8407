// Runs the qfu binary in a fresh process and captures what it prints.
#ifndef TESTS_QFU_QFU_HARNESS_H
#define TESTS_QFU_QFU_HARNESS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/qfu/json.h"

namespace qfutest {

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs qfu with these arguments (stdin from /dev/null, stdout and stderr to files).
Result RunQfu(const std::vector<std::string> &args);

// The command line that runs qfu with these arguments: the emulator's words
// in a cross build, the binary, then the arguments.
std::vector<std::string> CommandLine(const std::vector<std::string> &args);

// How to run qfu for the cases RunQfu cannot set up.
struct RunOptions {
  // stdout goes to this file instead of being captured (say "/dev/full"),
  // appended to as by the shell's ">>".
  std::string stdoutPath;
  // RLIMIT_FSIZE for qfu (as `ulimit -f`), in bytes; 0 for none.
  uint64_t fileSizeLimit = 0;
  // Called with each line qfu prints on stdout while it runs (stdout is then
  // a pipe; out still gets all of it) and qfu's process id, to act at a
  // given point of a run (truncate its flash, send it a signal...).
  std::function<void(const std::string &line, int pid)> onLine;
  // With onLine: stop reading stdout (close the pipe, as `| head -N` does)
  // after this many lines; 0 reads to the end.
  int closeAfterLines = 0;
  // Called with qfu's process id as soon as it is started.
  std::function<void(int pid)> onStart;
  // Descriptors (0, 1, 2) qfu starts without, as after `>&-`.
  std::vector<int> closed;
  // NAME=VALUE settings added to qfu's environment.
  std::vector<std::string> env;
  // Run in the child just before qfu starts (to set up what qfu meets); a
  // false return ends the child with status 77 instead.
  std::function<bool()> inChild;
};
Result RunQfuWith(const std::vector<std::string> &args, const RunOptions &options);

// Runs qfu with its stdout and stderr on a pseudo-terminal; out gets all of it.
Result RunQfuOnTerminal(const std::vector<std::string> &args, int columns = 0);  // 0: the pty's default

// A fresh scratch folder per test, removed afterwards.
std::string MakeScratchDir();
void RemoveTree(const std::string &path);
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes);

// The version text every JSON document of qfu carries ("1.0.0 (commit
// a365e1d1b2c3)"), made from what `qfu --version` prints.
std::string QfuVersionText();

// qfu's --json output, read by qfu's own JSON reader (tools/qfu/json.h).
using Json = qfu::JsonValue;
// Parses a whole document; ok=false on any syntax error or trailing text.
Json ParseJson(const std::string &text, bool *ok);

}  // namespace qfutest

#endif  // TESTS_QFU_QFU_HARNESS_H
