#include "sim/temp_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace sim {

namespace {

constexpr char kMarker[] = ".qfu-";
constexpr size_t kRandom = 6;  // the XXXXXX of mkostemp
// An unlocked temporary this new and empty may be a live one between its
// creation and its lock.
constexpr time_t kFreshSeconds = 5;

// The live temporaries, for a signal handler: a slot is written while its
// state is kFilling and read only while it is kListed.
enum SlotState : int { kFree, kFilling, kListed };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
Slot g_slots[8];
// Working folders, with the descriptor that holds their lock.
struct FolderSlot {
  std::atomic<int> state{kFree};
  int fd = -1;
  char path[PATH_MAX];
};
FolderSlot g_folders[4];

void List(const std::string &path) {
  if (path.size() >= PATH_MAX) return;
  for (Slot &s : g_slots) {
    int expected = kFree;
    if (!s.state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.state.store(kListed);
    return;
  }
}

std::string FolderOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// ".NAME.qfu-XXXXXX" with at least one character of NAME.
bool RandomTail(const std::string &name) {
  for (size_t i = name.size() - kRandom; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// How deep a temporary folder's own folders go: a Wine run's work folder
// holds the staged card's folder of links (card/files/LINK).
constexpr int kFolderDepth = 2;

// Empties a folder (its files and links, and folders of them `depth` deep)
// and removes it, with system calls alone (for a signal handler). Links are
// removed, never followed.

void RemoveFolderNow(int parent, const char *path, int depth) {
  const int dir = ::openat(parent, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    long n;
    while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        struct Entry {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const Entry *e = reinterpret_cast<const Entry *>(buf + at);
        const bool dots =
            e->name[0] == '.' && (e->name[1] == '\0' || (e->name[1] == '.' && e->name[2] == '\0'));
        if (!dots && unlinkat(dir, e->name, 0) != 0 && (errno == EISDIR || errno == EPERM) && depth > 0)
          RemoveFolderNow(dir, e->name, depth - 1);
        at += e->reclen;
      }
    }
    ::close(dir);
  }
  unlinkat(parent, path, AT_REMOVEDIR);
}

bool LooksLikeTemporary(const std::string &name) {
  const size_t tail = sizeof kMarker - 1 + kRandom;
  if (name.size() < 2 + tail || name[0] != '.') return false;
  if (name.compare(name.size() - tail, sizeof kMarker - 1, kMarker) != 0) return false;
  return RandomTail(name);
}

// Whether `fd` (open on a temporary of ours) is stale: no one holds it, and
// it is not a new, empty one that its creator may not have locked yet. When
// true, this process holds its lock.
bool Stale(int fd, bool isFolder, time_t now) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return false;
  if (isFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  bool empty = st.st_size == 0;
  if (isFolder) {
    alignas(8) char buf[256];
    const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    empty = n >= 0 && n <= 48;  // "." and ".." only
  }
  if (empty && now - st.st_mtime <= kFreshSeconds) return false;
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

std::string TemporaryPrefix(const std::string &finalPath) {
  const size_t slash = finalPath.rfind('/');
  std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  const size_t room = NAME_MAX - 1 - (sizeof kMarker - 1) - kRandom;
  if (base.size() > room) base.resize(room);
  return FolderOf(finalPath) + "/." + base + kMarker;
}

int CreateTemporary(const std::string &finalPath, std::string *tempPath) {
  RemoveStaleTemporaries(FolderOf(finalPath));
  std::string temp = TemporaryPrefix(finalPath) + "XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return -1;
  // Ours alone from here on; listed before anything can go wrong.
  List(temp);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fchmod(fd, 0644) != 0) {
    const int error = errno;
    ::close(fd);
    unlink(temp.c_str());
    ForgetTemporary(temp);
    errno = error;
    return -1;
  }
  *tempPath = temp;
  return fd;
}

void ForgetTemporary(const std::string &tempPath) {
  for (Slot &s : g_slots) {
    if (s.state.load() == kListed && tempPath == s.path) s.state.store(kFree);
  }
}

void RemoveTemporariesAtStop() {
  for (Slot &s : g_slots) {
    if (s.state.load() == kListed) unlink(s.path);
  }
  for (FolderSlot &f : g_folders) {
    if (f.state.load() == kListed) RemoveFolderNow(AT_FDCWD, f.path, kFolderDepth);
  }
}

bool CreateTemporaryFolder(const std::string &parent, const std::string &prefix, std::string *path) {
  // Stale folders of killed processes first.
  if (DIR *dir = opendir(parent.c_str())) {
    const time_t now = std::time(nullptr);
    while (const struct dirent *e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() != prefix.size() + kRandom || name.compare(0, prefix.size(), prefix) != 0 || !RandomTail(name))
        continue;
      const std::string at = parent + "/" + name;
      const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (Stale(fd, true, now)) {
        std::error_code ec;
        std::filesystem::remove_all(at, ec);
      }
      ::close(fd);
    }
    closedir(dir);
  }
  std::string made = parent + "/" + prefix + "XXXXXX";
  if (mkdtemp(&made[0]) == nullptr || made.size() >= PATH_MAX) return false;
  const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    rmdir(made.c_str());
    errno = error;
    return false;
  }
  for (FolderSlot &f : g_folders) {
    int expected = kFree;
    if (!f.state.compare_exchange_strong(expected, kFilling)) continue;
    f.fd = fd;
    std::memcpy(f.path, made.c_str(), made.size() + 1);
    f.state.store(kListed);
    break;
  }
  *path = made;
  return true;
}

void RemoveTemporaryFolderNow(const char *path) {
  RemoveFolderNow(AT_FDCWD, path, kFolderDepth);
}

bool RemoveTemporaryFolder(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  for (FolderSlot &f : g_folders) {
    if (f.state.load() == kListed && path == f.path) {
      ::close(f.fd);
      f.fd = -1;
      f.state.store(kFree);
    }
  }
  return !ec;
}

void RemoveStaleTemporaries(const std::string &folder) {
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  const time_t now = std::time(nullptr);
  while (const struct dirent *e = readdir(dir)) {
    const std::string name = e->d_name;
    if (!LooksLikeTemporary(name)) continue;
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    // Removed while locked: a creator cannot take it up meanwhile.
    if (Stale(fd, false, now)) unlink(path.c_str());
    ::close(fd);
  }
  closedir(dir);
}

}  // namespace sim
