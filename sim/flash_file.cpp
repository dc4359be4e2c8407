/*
 * Opens, creates and locks flash dump files on the host, and turns every system error into a
 * FlashFileFailure of one kind. Open takes a nonblocking descriptor, refuses anything but a
 * regular file, and then takes a flock without waiting. Create writes a complete new file under a
 * temporary name and gives it its name only once it is full; when replacing, it holds the old
 * file's exclusive lock the whole time. A FlashFile owns its descriptor, and so its lock, and can
 * be moved but not copied. The SIGBUS guard keeps four mapped ranges with ready-made messages, and
 * one process-wide handler looks them up.
 */
#include "sim/flash_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/temp_files.h"

namespace sim {

namespace {

std::string Quoted(const std::string &path) {
  return "'" + path + "'";
}

[[noreturn]] void Fail(FlashFileError kind, const std::string &message) {
  throw FlashFileFailure(kind, message);
}

// The disk or the file size limit cannot take more.
bool IsNoSpace(int error) {
  return error == ENOSPC || error == EFBIG || error == EDQUOT;
}

// Picks the kind from the errno: ENOSPC, EFBIG or EDQUOT during a write becomes kNoSpace with "no
// space for the flash file ...", and any other code becomes kIo with `what` and the system's text.
[[noreturn]] void FailErrno(int error, const std::string &what, const std::string &path) {
  if (IsNoSpace(error)) Fail(FlashFileError::kNoSpace, "no space for the flash file " + Quoted(path) + " (" +
                                                          std::strerror(error) + ")");
  Fail(FlashFileError::kIo, what + " " + Quoted(path) + ": " + std::strerror(error));
}

void Lock(int fd, FlashLock lock, const std::string &path) {
  // Tries once without blocking and retries only after EINTR. A lock held elsewhere gives
  // EWOULDBLOCK, which becomes kInUse instead of a wait.
  while (flock(fd, (lock == FlashLock::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    if (error == EWOULDBLOCK) Fail(FlashFileError::kInUse, "flash file in use by another qfu: " + Quoted(path));
    FailErrno(error, "cannot lock flash file", path);
  }
}

}  // namespace

FlashFile::~FlashFile() {
  Close();
}

FlashFile::FlashFile(FlashFile &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The source keeps fd -1, so only one object closes the descriptor and releases the lock.
  other.fd_ = -1;
}

FlashFile &FlashFile::operator=(FlashFile &&other) noexcept {
  if (this != &other) {
    // Closes this object's own descriptor, and so drops its lock, before taking over.
    // Self-assignment is skipped so that it does not close what it is about to take.
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void FlashFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second Close, or the destructor after an explicit Close, do nothing.
  fd_ = -1;
}

FlashFile FlashFile::Open(const std::string &path, FlashLock lock) {
  // O_NONBLOCK: a FIFO must not hold us up before it is refused below.
  const int flags = (lock == FlashLock::kExclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // If a later step throws, f's destructor closes the descriptor, so no failing path keeps it or
  // its lock.
  FlashFile f;
  f.path_ = path;
  f.fd_ = ::open(path.c_str(), flags);
  if (f.fd_ < 0) {
    const int error = errno;
    if (error == ENOENT) Fail(FlashFileError::kNotFound, "no flash file " + Quoted(path));
    // EISDIR and ENXIO mean a folder or a special file, so they are reported as not a file rather
    // than as an I/O error.
    if (error == EISDIR || error == ENXIO) Fail(FlashFileError::kNotAFile, Quoted(path) + " is not a file");
    FailErrno(error, "cannot open flash file", path);
  }
  struct stat st;
  if (fstat(f.fd_, &st) != 0) FailErrno(errno, "cannot examine flash file", path);
  // A FIFO or device that opened anyway is refused here, before any lock is taken.
  if (!S_ISREG(st.st_mode)) Fail(FlashFileError::kNotAFile, Quoted(path) + " is not a file");
  // Clears O_NONBLOCK so that later reads and writes on the regular file block as usual.
  fcntl(f.fd_, F_SETFL, fcntl(f.fd_, F_GETFL) & ~O_NONBLOCK);
  Lock(f.fd_, lock, path);
  return f;
}

FlashFile FlashFile::Create(const std::string &path, uint64_t size, const Filler &fill, bool replace) {
  // Replacing: the old file is held locked until the new one has taken its
  // name, so no one is writing it while it goes.
  FlashFile old;
  if (replace) {
    try {
      // The exclusive open throws kInUse while another process holds any lock on the file, so a
      // file in use is never replaced. A missing file is simply created.
      old = Open(path, FlashLock::kExclusive);
    } catch (const FlashFileFailure &e) {
      if (e.kind() != FlashFileError::kNotFound) throw;
    }
  } else {
    struct stat st;
    // lstat counts even a dangling symbolic link as a taken name.
    if (lstat(path.c_str(), &st) == 0) Fail(FlashFileError::kExists, Quoted(path) + " exists");
  }

  // Locked, and removed by a stop on a signal or by the next creator in
  // the folder if this process dies before it has its name.
  std::string temp;
  FlashFile f;
  f.fd_ = CreateTemporary(path, &temp);
  if (f.fd_ < 0) FailErrno(errno, "cannot create flash file", path);
  f.path_ = path;
  bool named = false;
  try {
    // The space first, for real: a sparse file would fail page by page later.
    const int reserved = posix_fallocate(f.fd_, 0, static_cast<off_t>(size));
    // EOPNOTSUPP and EINVAL mean the file system cannot reserve space this way, and the full write
    // below still allocates every block. Other errors, such as ENOSPC, fail before any data is
    // written.
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) FailErrno(reserved, "cannot size", path);
    const size_t kChunk = size_t{1} << 20;
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t at = 0; at < size;) {
      // The file is written in 1 MiB blocks. For a size of 2.5 MiB, fill is called at offsets 0,
      // 1048576 and 2097152 with lengths 1048576, 1048576 and 524288.
      const size_t len = size - at < kChunk ? static_cast<size_t>(size - at) : kChunk;
      fill(at, chunk.data(), len);
      size_t done = 0;
      while (done < len) {
        const ssize_t n = pwrite(f.fd_, chunk.data() + done, len - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes makes no progress, so it is treated as a full disk instead of
        // looping.
        if (n <= 0) FailErrno(n < 0 ? errno : ENOSPC, "cannot write flash file", path);
        done += static_cast<size_t>(n);
      }
      at += len;
    }
    if (replace) {
      // rename swaps the name in one step while `old` still holds the old file's exclusive lock.
      if (rename(temp.c_str(), path.c_str()) != 0) FailErrno(errno, "cannot create flash file", path);
      named = true;
    } else if (link(temp.c_str(), path.c_str()) == 0) {
      unlink(temp.c_str());
      named = true;
    } else {
      const int error = errno;
      if (error == EEXIST) Fail(FlashFileError::kExists, Quoted(path) + " exists");
      // A file system without hard links: the name was free a moment ago.
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) Fail(FlashFileError::kExists, Quoted(path) + " exists");
      if (rename(temp.c_str(), path.c_str()) != 0) FailErrno(errno, "cannot create flash file", path);
      named = true;
    }
  } catch (...) {
    // Once the file has its name it stays, even if a later step throws. Before that, the temporary
    // is removed.
    if (!named) unlink(temp.c_str());
    ForgetTemporary(temp);
    throw;
  }
  ForgetTemporary(temp);
  return f;
}

uint64_t FlashFile::Size() const {
  struct stat st;
  // A closed file or a failed fstat gives 0, so 0 does not prove the file is empty.
  if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void FlashFile::ReadAll(uint8_t *bytes, uint64_t size) const {
  uint64_t done = 0;
  while (done < size) {
    // Reads in pieces of at most 16 MiB (1 << 24 bytes).
    const size_t want = size - done < (size_t{1} << 24) ? static_cast<size_t>(size - done) : size_t{1} << 24;
    const ssize_t n = pread(fd_, bytes + done, want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno(errno, "cannot read flash file", path_);
    // pread returns 0 only at end of file, so a file shorter than `size` stops here instead of
    // looping forever.
    if (n == 0) Fail(FlashFileError::kIo, "flash file " + Quoted(path_) + " shrank while it was read");
    done += static_cast<uint64_t>(n);
  }
}

// ---- SIGBUS guard ------------------------------------------------------------------

namespace {

// begin is nonzero only while the slot is in use. fd, end and both messages are set before begin,
// so a handler that sees begin finds them complete. The messages are formatted in advance because
// snprintf is not one of the calls a signal handler may make.
struct GuardSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  int fd = -1;
  char shrank[600], noRoom[600];
};
GuardSlot g_guards[4];
std::atomic<bool> g_handlerInstalled{false};

void WriteText(const char *text) {
  const ssize_t ignored = write(2, text, std::strlen(text));
  (void)ignored;
}

void OnSigbus(int signal, siginfo_t *info, void *) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardSlot &slot : g_guards) {
    const uintptr_t begin = slot.begin.load();
    if (begin != 0 && at >= begin && at < slot.end.load()) {
      // Only a file shorter than the mapping was truncated; a file of full
      // size has a page the disk could not give (a hole on a full disk).
      struct stat st;
      // For example, a 64 MiB mapping over a file now 32 MiB long reports shrank, while a file
      // still 64 MiB long reports noRoom.
      const bool shrank = fstat(slot.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < slot.end - begin;
      WriteText(shrank ? slot.shrank : slot.noRoom);
      _exit(65);
    }
  }
  // Not ours: the usual end.
  struct sigaction dfl;
  // Restores the default action and raises the signal again, so a fault outside every guarded
  // range ends the process as SIGBUS normally does.
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, nullptr);
  raise(signal);
}

}  // namespace

void GuardFlashMapping(const void *address, size_t length, int fd, const std::string &path) {
  // exchange installs the handler only once, however many mappings are guarded.
  if (!g_handlerInstalled.exchange(true)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnSigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
  }
  // Takes the first free slot. When all four are in use, the mapping stays unguarded and nothing
  // is reported.
  for (GuardSlot &slot : g_guards) {
    if (slot.begin.load() != 0) continue;
    std::snprintf(slot.shrank, sizeof slot.shrank,
                  "%s: flash file '%s' shrank while in use (truncated by another program): stopped\n",
                  program_invocation_short_name, path.c_str());
    std::snprintf(slot.noRoom, sizeof slot.noRoom,
                  "%s: cannot write the flash file '%s': its disk has no room for a page of it (a file with "
                  "holes on a full disk) or cannot write it: stopped\n",
                  program_invocation_short_name, path.c_str());
    slot.fd = fd;
    slot.end = reinterpret_cast<uintptr_t>(address) + length;
    slot.begin = reinterpret_cast<uintptr_t>(address);
    return;
  }
}

void UnguardFlashMapping(const void *address) {
  for (GuardSlot &slot : g_guards) {
    // Clearing begin alone frees the slot. The next GuardFlashMapping overwrites the old end, fd
    // and messages.
    if (slot.begin.load() == reinterpret_cast<uintptr_t>(address)) slot.begin = 0;
  }
}

}  // namespace sim
