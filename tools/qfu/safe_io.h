// How qfu holds up when scripts drive it: closed standard streams, signals,
// and pipes whose reader went away.
//
//  - Descriptors 0, 1 and 2 are always open: a closed one is opened on
//    /dev/null the wrong way round (stdin for writing, stdout and stderr for
//    reading), so no file qfu opens can take its place, and writes to a
//    closed stdout fail (and are reported) instead of vanishing.
//  - SIGPIPE is ignored: a write to a pipe nobody reads is an ordinary write
//    error (EPIPE). SIGXFSZ is ignored: a write beyond the file size limit
//    fails with EFBIG.
//  - Every signal that ends a process by default and that a user may send
//    (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, ...) stops
//    qfu cleanly: the command's stop hook says where it stopped (or a plain
//    "stopped by SIGxxx" line is printed), the temporaries of files being
//    written are removed (sim/temp_files.h), and qfu exits 128 + the signal's
//    number (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP). Processes
//    forked by qfu exit with the same status and leave the cleaning up to
//    qfu itself.
#ifndef TOOLS_QFU_SAFE_IO_H
#define TOOLS_QFU_SAFE_IO_H

#include <string>

namespace qfu {

// Called first thing in main(), before anything is opened.
void PrepareProcess();

// The errno of the first write to stdout that failed, or 0 (after
// PrepareProcess, stdout is a stream that keeps it).
int StdoutError();

// Whether descriptor 0, 1 or 2 was closed when qfu started.
bool WasClosedAtStart(int fd);

// The command being run, for the plain stop message ("qfu run").
void SetStopCommand(const std::string &words);

// A command's own stop message: called in the signal handler (so
// async-signal-safe only) with the cause (" by SIGTERM"), before the
// temporaries go; it writes its message to stderr. nullptr: the plain
// message "<command>: stopped by SIGTERM".
using StopHook = void (*)(const char *cause);
void SetStopHook(StopHook hook);

// Stops qfu as a signal does, from any thread of qfu: the hook (or the plain
// message) with `cause`, the temporaries, then _exit(status). For a run
// whose output lost its reader (EPIPE).
[[noreturn]] void StopNow(int status, const char *cause);

}  // namespace qfu

#endif  // TOOLS_QFU_SAFE_IO_H
