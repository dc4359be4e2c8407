// The flash file on the host: how a raw dump file is opened, created and
// locked, and what happens when it shrinks under a mapping. One place for
// every program that touches a flash file (the box's NAND, qfu's commands),
// so that they all follow the same rules:
//
//  - Locks are flock(2) locks on the open file, taken without waiting:
//    exclusive for whoever writes (a run, a new dump), shared for whoever
//    only reads. A lock held by another process is FlashFileError::kInUse.
//    The lock lives as long as the FlashFile (and so the descriptor).
//  - Only regular files are flash files; a FIFO or a device is refused,
//    and opening never blocks.
//  - A new file is written under a temporary name in the same folder, with
//    its space reserved first (posix_fallocate), filled in large blocks, and
//    only then given its name; a file that cannot be completed is removed.
//    A new dump so never has holes and never appears half written.
//  - A shared mapping of a flash file that another program truncates, or
//    whose holes the disk has no room to fill, would kill the process with
//    SIGBUS on its next touch; a guarded mapping ends the process instead
//    with a message naming the file and the reason, and status 65.
#ifndef SIM_FLASH_FILE_H
#define SIM_FLASH_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace sim {

enum class FlashFileError {
  kNotFound,   // no such file
  kNotAFile,   // a folder, FIFO, device...
  kInUse,      // another process holds a lock that excludes ours
  kNoSpace,    // the disk (or the file size limit) cannot hold the file
  kExists,     // a new file was asked for and the name is taken
  kIo,         // anything else the system refused (errno text in the message)
};

class FlashFileFailure : public std::runtime_error {
 public:
  FlashFileFailure(FlashFileError kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
  FlashFileError kind() const { return kind_; }

 private:
  FlashFileError kind_;
};

enum class FlashLock { kShared, kExclusive };

class FlashFile {
 public:
  // Fills `len` bytes of a new file's contents starting at file offset
  // `offset` (called block by block, in order).
  using Filler = std::function<void(uint64_t offset, uint8_t *bytes, size_t len)>;

  FlashFile() = default;
  ~FlashFile();
  FlashFile(FlashFile &&other) noexcept;
  FlashFile &operator=(FlashFile &&other) noexcept;
  FlashFile(const FlashFile &) = delete;
  FlashFile &operator=(const FlashFile &) = delete;

  // Opens an existing flash file: read-only with a shared lock, or
  // read-write with an exclusive one. Throws FlashFileFailure.
  static FlashFile Open(const std::string &path, FlashLock lock);

  // Creates `path` with `size` bytes from `fill`, locked exclusively and open
  // read-write. Without `replace` an existing name is kExists and is left
  // alone; with it an existing flash file is replaced (atomically, and only
  // when no one else holds a lock on it). Throws FlashFileFailure.
  static FlashFile Create(const std::string &path, uint64_t size, const Filler &fill, bool replace);

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  uint64_t Size() const;  // the file's current size

  // Reads the whole file (it must be exactly `size` bytes). Throws
  // FlashFileFailure on a read error or a size that changed.
  void ReadAll(uint8_t *bytes, uint64_t size) const;

  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Guards a shared mapping of a flash file (open as `fd`) against SIGBUS: a
// fault inside [address, address + length) ends the process with status 65
// and a message that says why the page could not be reached: "flash file
// '<path>' shrank while in use (truncated by another program)" when the
// file is shorter than the mapping, else that the disk could not back the
// page (no space for a page of a file with holes, or an I/O error). Faults
// elsewhere keep their usual effect. Up to four mappings at once.
void GuardFlashMapping(const void *address, size_t length, int fd, const std::string &path);
void UnguardFlashMapping(const void *address);

}  // namespace sim

#endif  // SIM_FLASH_FILE_H
