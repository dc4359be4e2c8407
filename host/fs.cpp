// The CE file system of the simulated box: root listing, path resolution,
// file handles and directory listings (see host/fs.h).
#include "host/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "host/handles.h"
#include "platform/ce.h"

namespace host {
namespace {

// A configured root entry after boot: name is decoded to wide for matching, and realDir is
// canonical so that IsInside can compare it with resolved paths.
struct ResolvedRoot {
  std::wstring name;
  std::string realDir;  // empty when the host folder does not exist
  bool storageVolume = true;
};

// State shared by every file call: mu guards the roots and the read-fault settings and is held for
// a whole path walk.
struct FsState {
  std::mutex mu;
  std::vector<ResolvedRoot> roots;
  std::string failReadHostPath;  // real host path of the faulty file, empty for none
  uint32_t failReadAfterBytes = 0;
};

FsState &State() {
  // Allocated once and never deleted, so calls still work while statics are being destroyed.
  static FsState *state = new FsState();  // lives until the process ends
  return *state;
}

std::string RealPath(const std::string &path) {
  char buf[PATH_MAX];
  // realpath follows links and removes "." and ".."; any failure, such as a missing target or a
  // dangling link, gives the empty string.
  if (::realpath(path.c_str(), buf) == nullptr) return std::string();
  return buf;
}

bool IsInside(const std::string &real, const std::string &dir) {
  if (dir.empty() || real.empty()) return false;
  if (real == dir) return true;
  if (dir == "/") return true;
  // The character after the prefix must be '/', so "/a/bc" is not inside "/a/b"; "/" contains
  // every path.
  return real.size() > dir.size() && real.compare(0, dir.size(), dir) == 0 && real[dir.size()] == '/';
}

// Separators of either kind are treated alike and empty components are dropped, so "\\Storage
// Card\\\\x" splits like "\\Storage Card\\x", and "\\" yields no parts.
std::vector<std::wstring> SplitPath(const wchar_t *path) {
  std::vector<std::wstring> parts;
  std::wstring cur;
  for (const wchar_t *p = path; *p; ++p) {
    if (*p == L'\\' || *p == L'/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

wchar_t FoldChar(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + 32);
  // Only ASCII and Latin-1 capitals fold, for example 0xC0 to 0xE0; 0xD7, the multiplication sign,
  // is left alone.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<wchar_t>(c + 32);  // Latin-1 capitals
  return c;
}

bool FoldEqual(const std::wstring &a, const std::wstring &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}


struct HostDirEntry {
  std::string hostName;
  std::wstring wideName;
};

// Atomic, so a handler can be installed while other threads open files.
std::atomic<HostLimitHandler> g_hostLimit{nullptr};

// EMFILE, ENFILE, ENOMEM: the host's limits, handed to the handler.
void CheckHostLimit(const char *what, const std::string &hostPath, int error) {
  // Every other error is left to the caller to report as the box's own failure.
  if (error != EMFILE && error != ENFILE && error != ENOMEM) return;
  if (HostLimitHandler handler = g_hostLimit.load()) handler(what, hostPath, error);
}

std::vector<HostDirEntry> ListHostDir(const std::string &hostDir) {
  std::vector<HostDirEntry> out;
  DIR *d = ::opendir(hostDir.c_str());
  // errno is passed on at once, before any other call can overwrite it.
  if (d == nullptr) CheckHostLimit("list the folder", hostDir, errno);
  if (d == nullptr) return out;
  while (struct dirent *e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(HostDirEntry{n, DecodeHostName(n)});
  }
  ::closedir(d);
  // Host folders list in no particular order; the box sees a stable one.
  std::sort(out.begin(), out.end(),
            [](const HostDirEntry &a, const HostDirEntry &b) { return a.hostName < b.hostName; });
  return out;
}

// Where a path leads: the root, a root entry, or something inside one.
struct Walk {
  int root = -1;            // index of the root entry, -1 for the root itself
  std::string hostPath;     // real host path (root entries included)
  std::string rootRealDir;  // real folder of the root entry
};

// Follows the components of a CE path. Returns false with the CE error when a
// component is missing, is not a folder where one is needed, or leaves the
// configured folders.
bool WalkPath(const std::vector<std::wstring> &parts, size_t count, Walk *walk, uint32_t *error) {
  FsState &s = State();
  *walk = Walk();
  for (size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    // With "\\Storage Card\\a\\b", a missing "a" gives ERROR_PATH_NOT_FOUND and a missing "b"
    // gives ERROR_FILE_NOT_FOUND.
    const uint32_t missing = last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    const std::wstring &part = parts[i];
    if (part == L"." || part == L"..") {
      *error = ERROR_PATH_NOT_FOUND;
      return false;
    }
    // The first component is matched against the configured root names in configured order, not
    // against a host folder; the first match wins.
    if (i == 0) {
      int found = -1;
      for (size_t r = 0; r < s.roots.size() && found < 0; ++r)
        if (FoldEqual(s.roots[r].name, part)) found = static_cast<int>(r);
      // A root whose folder did not resolve at boot is reported as missing.
      if (found < 0 || s.roots[static_cast<size_t>(found)].realDir.empty()) {
        *error = missing;
        return false;
      }
      walk->root = found;
      walk->rootRealDir = s.roots[static_cast<size_t>(found)].realDir;
      walk->hostPath = walk->rootRealDir;
      continue;
    }
    std::string match;
    // An exact name ends the search at once; otherwise the first case-insensitive match in sorted
    // host-name order is kept, so with both "A" and "a" present, "a" finds "a".
    for (const HostDirEntry &e : ListHostDir(walk->hostPath)) {
      if (e.wideName == part) {
        match = e.hostName;
        break;
      }
      if (match.empty() && FoldEqual(e.wideName, part)) match = e.hostName;
    }
    if (match.empty()) {
      *error = missing;
      return false;
    }
    // An intermediate component may name a file; the next ListHostDir then finds nothing and the
    // walk reports it missing.
    std::string real = RealPath(walk->hostPath + "/" + match);
    // Checking against the root entry's folder also rejects links that lead into another root's
    // folder.
    if (!IsInside(real, walk->rootRealDir)) {
      *error = missing;
      return false;
    }
    walk->hostPath = real;
  }
  return true;
}

bool IsDirectory(const std::string &hostPath) {
  struct stat st;
  return ::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- file handles -----------------------------------------------------------

struct FileObject : KernelObject {
  int fd = -1;
  // delivered counts the bytes returned over all reads on this handle; faulty and failAfter are
  // fixed at open, and failed latches after the first injected fault.
  uint64_t delivered = 0;
  bool faulty = false;
  uint32_t failAfter = 0;
  bool failed = false;
  ~FileObject() override {
    if (fd >= 0) ::close(fd);
  }
};

// ---- directory listings ------------------------------------------------------

struct FindObject : KernelObject {
  // A snapshot taken at FindFirstFileW, so later changes to the folder are not seen; next indexes
  // the entry to hand out next.
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

// '*' matches any run, including an empty one, '?' matches exactly one character and everything
// else compares case-folded; after a star, each remaining suffix of the name is tried, so "*.nb0"
// matches "wince0.NB0".
bool MatchPattern(const wchar_t *pat, const wchar_t *name) {
  while (*pat) {
    if (*pat == L'*') {
      while (*pat == L'*') ++pat;
      if (*pat == 0) return true;
      for (const wchar_t *n = name; *n; ++n)
        if (MatchPattern(pat, n)) return true;
      return false;
    }
    if (*name == 0) return false;
    if (*pat != L'?' && FoldChar(*pat) != FoldChar(*name)) return false;
    ++pat;
    ++name;
  }
  return *name == 0;
}

FILETIME ToFileTime(time_t t) {
  // 100-ns intervals since 1601-01-01.
  uint64_t v = (static_cast<uint64_t>(t) + 11644473600ull) * 10000000ull;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

bool FillFindData(const std::wstring &name, DWORD attributes, const struct stat *st, WIN32_FIND_DATAW *fd) {
  // The name and its terminator must fit in cFileName.
  if (name.size() >= MAX_PATH) return false;  // cannot be named to the program
  std::memset(fd, 0, sizeof *fd);
  fd->dwFileAttributes = attributes;
  if (st != nullptr) {
    // The host's modification time stands in for all three times; folders keep size 0.
    fd->ftCreationTime = fd->ftLastAccessTime = fd->ftLastWriteTime = ToFileTime(st->st_mtime);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      uint64_t size = static_cast<uint64_t>(st->st_size);
      fd->nFileSizeLow = static_cast<DWORD>(size);
      fd->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    }
  }
  std::wmemcpy(fd->cFileName, name.c_str(), name.size() + 1);
  return true;
}

}  // namespace

// Each UTF-8 sequence is decoded independently: C3 A9 gives (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) =
// 0xE9, while a lone E9 byte fails the sequence checks and is taken as 0xE9 too.
std::wstring DecodeHostName(const std::string &s) {
  std::wstring out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
    // Every continuation byte must lie inside the string before any of them is read.
    if (c >= 0x80 && extra > 0 && i + static_cast<size_t>(extra) < s.size() + 0) {
      uint32_t cp = c & (0x3Fu >> extra);
      bool ok = true;
      for (int k = 1; k <= extra; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((cc & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (cc & 0x3Fu);
      }
      if (ok) {
        out += static_cast<wchar_t>(cp);
        i += static_cast<size_t>(extra) + 1;
        continue;
      }
    }
    out += static_cast<wchar_t>(c);  // ASCII, or a stray byte taken as Latin-1
    ++i;
  }
  return out;
}

void SetHostLimitHandler(HostLimitHandler handler) {
  g_hostLimit.store(handler);
}

int OpenBoxFile(const std::string &hostPath, uint32_t *error) {
  // Without blocking: a FIFO would otherwise hold the box in open() forever.
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) CheckHostLimit("open", hostPath, errno);
  if (fd < 0) {
    *error = errno == ENOENT || errno == ENXIO ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The box's volumes hold files and folders only; a folder cannot be
    // opened as a file, anything else is not there.
    *error = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool ResolveCePath(const wchar_t *cePath, std::string *hostPath, uint32_t *error) {
  // dummy lets callers pass a null error pointer.
  uint32_t dummy = 0;
  if (error == nullptr) error = &dummy;
  if (cePath == nullptr) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  FsState &s = State();
  // The lock covers the whole walk, so a concurrent boot or shutdown cannot change the roots
  // partway through.
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::wstring> parts = SplitPath(cePath);
  Walk walk;
  if (!WalkPath(parts, parts.size(), &walk, error)) return false;
  if (walk.root < 0) {
    *error = ERROR_ACCESS_DENIED;  // the root has no host folder
    return false;
  }
  *hostPath = walk.hostPath;
  return true;
}

void BootFileSystem(const FsConfig &config) {
  FsState &s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  // Booting again replaces the whole configuration, so the fault target is also cleared before
  // being set again.
  s.roots.clear();
  for (const RootEntry &e : config.entries)
    s.roots.push_back(ResolvedRoot{DecodeHostName(e.name), RealPath(e.hostDir), e.storageVolume});
  s.failReadHostPath.clear();
  s.failReadAfterBytes = config.failReadAfterBytes;
  if (!config.failReadPath.empty()) {
    std::wstring ce = DecodeHostName(config.failReadPath);
    std::vector<std::wstring> parts = SplitPath(ce.c_str());
    Walk walk;
    uint32_t err = 0;
    // The fault target is resolved once at boot and later compared by real host path, so any
    // spelling of the same file (case, separators) hits it, while a file missing at boot never
    // faults.
    if (WalkPath(parts, parts.size(), &walk, &err) && walk.root >= 0) s.failReadHostPath = walk.hostPath;
  }
}

void ShutdownFileSystem() {
  FsState &s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.roots.clear();
  s.failReadHostPath.clear();
}

}  // namespace host

// ---- the CE calls -------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD, HANDLE) {
  // Only opening an existing file for reading is allowed; sharing, attributes and template are
  // ignored.
  if (dwCreationDisposition != OPEN_EXISTING || (dwDesiredAccess & ~GENERIC_READ) != 0) {
    // The box's updater only reads; the card is not written.
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  std::string hostPath;
  uint32_t error = 0;
  if (!host::ResolveCePath(lpFileName, &hostPath, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  int fd = host::OpenBoxFile(hostPath, &error);
  if (fd < 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<host::FileObject>();
  file->fd = fd;
  {
    host::FsState &s = host::State();
    std::lock_guard<std::mutex> lock(s.mu);
    // Each new handle of the faulty file starts over with delivered 0.
    if (!s.failReadHostPath.empty() && s.failReadHostPath == hostPath) {
      file->faulty = true;
      file->failAfter = s.failReadAfterBytes;
    }
  }
  // As Win32 has it (and Windows does): a file that opens leaves the last
  // error 0, whatever an earlier call left there.
  SetLastError(ERROR_SUCCESS);
  return host::RegisterHandle(file);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED) {
  // The count is zeroed before any check, so it reads 0 on every failure.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto file = host::LookupHandleAs<host::FileObject>(hFile);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The check happens only when a call starts: with failAfter 100 and reads of 64, the reads
  // starting at 0 and 64 succeed and the one starting at 128 fails.
  if (file->faulty && (file->failed || file->delivered >= file->failAfter)) {
    file->failed = true;
    SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  DWORD total = 0;
  BYTE *out = static_cast<BYTE *>(lpBuffer);
  // read may return fewer bytes than asked, so it loops until the request is filled or the file
  // ends.
  while (total < nNumberOfBytesToRead) {
    ssize_t n = ::read(file->fd, out + total, nNumberOfBytesToRead - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(ERROR_READ_FAULT);
      return FALSE;
    }
    if (n == 0) break;  // end of file: a short read that succeeds
    total += static_cast<DWORD>(n);
  }
  file->delivered += total;
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = total;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto file = host::LookupHandleAs<host::FileObject>(hFile);
  struct stat st;
  if (!file || ::fstat(file->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The low 32 bits are the return value and the high 32 go to lpFileSizeHigh when it is given.
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  return static_cast<DWORD>(size);
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (lpFileName == nullptr || lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::wstring> parts = host::SplitPath(lpFileName);
  if (parts.empty()) {  // "\" alone names no entry
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The last component is the pattern and the ones before it name the folder to list.
  std::wstring pattern = parts.back();
  if (pattern == L"*.*") pattern = L"*";  // every name, with or without a dot
  auto find = std::make_shared<host::FindObject>();
  {
    host::FsState &s = host::State();
    std::lock_guard<std::mutex> lock(s.mu);
    host::Walk dir;
    uint32_t error = 0;
    // Any failure to reach the folder is reported as ERROR_PATH_NOT_FOUND, whatever WalkPath set.
    if (!host::WalkPath(parts, parts.size() - 1, &dir, &error)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    if (pattern == L"." || pattern == L"..") {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    WIN32_FIND_DATAW fd;
    // The root lists its configured entries in configured order, with no host stat.
    if (dir.root < 0) {
      for (const host::ResolvedRoot &r : s.roots) {
        if (!host::MatchPattern(pattern.c_str(), r.name.c_str())) continue;
        DWORD attr = FILE_ATTRIBUTE_DIRECTORY | (r.storageVolume ? FILE_ATTRIBUTE_TEMPORARY : 0u);
        if (host::FillFindData(r.name, attr, nullptr, &fd)) find->entries.push_back(fd);
      }
    } else {
      // The path names a file rather than a folder.
      if (!host::IsDirectory(dir.hostPath)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      // Entries arrive sorted by host name, so listings have a stable order.
      for (const host::HostDirEntry &e : host::ListHostDir(dir.hostPath)) {
        if (!host::MatchPattern(pattern.c_str(), e.wideName.c_str())) continue;
        std::string real = host::RealPath(dir.hostPath + "/" + e.hostName);
        struct stat st;
        // Links that lead out of the configured folders, or nowhere, do not exist for the box.
        if (!host::IsInside(real, dir.rootRealDir) || ::stat(real.c_str(), &st) != 0) continue;
        // Nor do FIFOs, devices and sockets: the box's volumes hold files and folders.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        // Regular files carry FILE_ATTRIBUTE_ARCHIVE.
        DWORD attr = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        if (host::FillFindData(e.wideName, attr, &st, &fd)) find->entries.push_back(fd);
      }
    }
  }
  // When nothing matches, no handle is registered.
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *lpFindFileData = find->entries[0];
  // The first entry is returned here, so FindNextFileW starts at the second.
  find->next = 1;
  return host::RegisterHandle(find);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto find = host::LookupHandleAs<host::FindObject>(hFindFile);
  if (!find || lpFindFileData == nullptr) {
    SetLastError(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (find->next >= find->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *lpFindFileData = find->entries[find->next++];
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  // The handle must look up as a listing before it is unregistered.
  if (!host::LookupHandleAs<host::FindObject>(hFindFile) || !host::UnregisterHandle(hFindFile)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
