// The CE file system of the simulated box: a root ("\") whose entries are
// listed in a fixed, configured order, each backed by a host folder.
//
// Paths are resolved the way the box's FAT volumes do it: components are
// separated by '\' (or '/'), a leading '\' names the root, and each component
// is matched case-insensitively against the entries of the host folder. No
// path reaches outside the configured folders: ".." and "." components are
// refused, and a path whose real host location (symbolic links followed) lies
// outside its root entry's folder does not exist for the box.
#ifndef HOST_FS_H
#define HOST_FS_H

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct RootEntry {
  std::string name;           // name in the CE root, e.g. "Storage Card"
  std::string hostDir;        // host folder that backs it
  bool storageVolume = true;  // listed with FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_DIRECTORY
};

struct FsConfig {
  std::vector<RootEntry> entries;  // listing order of the root

  // A read fault of the card: when failReadPath (a CE path, e.g.
  // "\\Storage Card\\wince0.nb0") is non-empty, ReadFile on a handle of that
  // file fails (ERROR_READ_FAULT) from the first call that starts when the
  // handle has already delivered failReadAfterBytes bytes; every later read
  // on that handle fails too. 0 makes the first read fail.
  std::string failReadPath;
  uint32_t failReadAfterBytes = 0;
};

void BootFileSystem(const FsConfig &config);
void ShutdownFileSystem();

// Resolves a CE path to the real host path of an existing file or folder
// inside the configured folders. On failure returns false and sets *error to
// the CE error (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND). The root
// itself and the root entries resolve to their folders.
bool ResolveCePath(const wchar_t *cePath, std::string *hostPath, uint32_t *error);
// Opens a resolved host path for reading as the box opens a file: never
// blocking, and only a regular file (a folder is ERROR_ACCESS_DENIED,
// anything else ERROR_FILE_NOT_FOUND). Returns the descriptor or -1 with
// *error set.
int OpenBoxFile(const std::string &hostPath, uint32_t *error);

// A limit of the host itself (no descriptor left, no memory) met while
// opening a file or listing a folder for the box: not the box's doing nor
// the card's. A tool running the box installs a handler that stops the run
// and says so; without one the box sees the call fail, as before.
using HostLimitHandler = void (*)(const char *what, const std::string &hostPath, int error);
void SetHostLimitHandler(HostLimitHandler handler);

// A host file name as the box lists it: UTF-8 decoded, a byte that is not
// part of a UTF-8 sequence taken as Latin-1.
std::wstring DecodeHostName(const std::string &name);

}  // namespace host

#endif  // HOST_FS_H
