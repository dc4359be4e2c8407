// Temporary files that become a file only when whole (a new flash file, an
// output of qfu): ".NAME.qfu-XXXXXX" in the folder of NAME, renamed or
// linked to NAME at the end.
//
//  - The temporary's name fits whatever NAME is, up to NAME_MAX: a long NAME
//    is shortened in the temporary's name, never in the final one.
//  - Its creator holds an exclusive flock(2) lock on it for its whole life.
//    A temporary that no one holds belongs to a process that died without
//    cleaning up (SIGKILL, a crash): the next creator of a temporary in the
//    same folder removes it. A file of that form that someone holds, or that
//    is empty and new (a creator between creating and locking it), or that
//    belongs to another user, is left alone.
//  - Live temporaries are listed, so that a process stopped by a signal
//    removes them: RemoveTemporariesAtStop() may be called from a signal
//    handler.
#ifndef SIM_TEMP_FILES_H
#define SIM_TEMP_FILES_H

#include <string>

namespace sim {

// Creates, locks and lists the temporary for `finalPath` (mode 0644, open
// read-write, close-on-exec). Returns the descriptor, or -1 with errno set.
int CreateTemporary(const std::string &finalPath, std::string *tempPath);

// The temporary has its final name or is gone: no longer removed at a stop.
void ForgetTemporary(const std::string &tempPath);

// Removes every listed temporary. Async-signal-safe.
void RemoveTemporariesAtStop();

// Removes the stale temporaries (see above) in `folder`.
void RemoveStaleTemporaries(const std::string &folder);

// The temporary's name for `finalPath` before its random part ("dir/.NAME.qfu-").
std::string TemporaryPrefix(const std::string &finalPath);

// A private working folder "<parent>/<prefix>XXXXXX" that holds files and
// links, and folders of them two deep (a staged card: card/files/LINK),
// under the same rules: locked (flock on the folder, held by this process
// and the children it forks) for its whole life, listed for
// RemoveTemporariesAtStop(), and a stale one of the same prefix in `parent`
// (unlocked; not empty, or empty and not new) removed by the next creator.
// Returns false with errno set.
bool CreateTemporaryFolder(const std::string &parent, const std::string &prefix, std::string *path);

// Removes such a folder and what it holds (links are not followed), with
// system calls alone: for a signal handler, or a forked process that keeps
// it after its creator is gone. Its listing stays.
void RemoveTemporaryFolderNow(const char *path);

// Removes the folder and what it holds, and its listing and lock. Returns
// false (the folder may be partly left) when the system refused.
bool RemoveTemporaryFolder(const std::string &path);

}  // namespace sim

#endif  // SIM_TEMP_FILES_H
