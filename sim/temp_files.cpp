#include "sim/temp_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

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
bool LooksLikeTemporary(const std::string &name) {
  const size_t tail = sizeof kMarker - 1 + kRandom;
  if (name.size() < 2 + tail || name[0] != '.') return false;
  if (name.compare(name.size() - tail, sizeof kMarker - 1, kMarker) != 0) return false;
  for (size_t i = name.size() - kRandom; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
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
    struct stat st;
    const bool stale = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                       (st.st_size > 0 || now - st.st_mtime > kFreshSeconds) &&
                       flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Removed while locked: a creator cannot take it up meanwhile.
    if (stale) unlink(path.c_str());
    ::close(fd);
  }
  closedir(dir);
}

}  // namespace sim
