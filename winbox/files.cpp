// The box's file system on the Windows side. The box has no drives: its
// root ("\") lists the storage volumes (directories with the temporary
// attribute, which is how the updater tells a volume from a folder), and a
// path names a file on one of them ("\Storage Card\flashing.txt"). Here the
// volumes are folders inside one root folder (TheBox().root), and every path
// the program gives is taken from there; the root's own listing is served
// from the configured volumes, in the box's order. The calls themselves
// (opening, reading, listing a folder, the text streams) are Windows'.
#include <cwchar>
#include <cwctype>

#include "winbox/layer.h"

namespace winbox {
namespace {

// The folder path for a box path, or "" for one the box could not name
// (not from the root, or stepping out of it with "..").
std::wstring WindowsPath(LPCWSTR boxPath) {
  if (boxPath == nullptr || boxPath[0] != L'\\') return L"";
  std::wstring path(boxPath);
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find(L'\\', at);
    if (end == std::wstring::npos) end = path.size();
    if (path.compare(at, end - at, L"..") == 0) return L"";
    at = end + 1;
  }
  return TheBox().root + path;
}

bool SameName(const std::wstring &a, const std::wstring &b) {
  return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// A listing of the root: the volumes that match, as the box lists them.
struct RootFind {
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

bool IsRootPattern(LPCWSTR boxPath) {
  return boxPath != nullptr && boxPath[0] == L'\\' && std::wcschr(boxPath + 1, L'\\') == nullptr;
}

std::vector<RootFind *> &RootFinds() {
  static std::vector<RootFind *> *finds = new std::vector<RootFind *>();
  return *finds;
}

RootFind *AsRootFind(HANDLE h) {
  for (RootFind *f : RootFinds())
    if (static_cast<HANDLE>(f) == h) return f;
  return nullptr;
}

}  // namespace
}  // namespace winbox

HANDLE CeCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  winbox::WaitIfClosing();
  const std::wstring path = winbox::WindowsPath(lpFileName);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                     dwFlagsAndAttributes, hTemplateFile);
}

HANDLE CeFindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (!winbox::IsRootPattern(lpFileName)) {
    const std::wstring path = winbox::WindowsPath(lpFileName);
    if (path.empty()) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    return FindFirstFileW(path.c_str(), lpFindFileData);
  }
  const std::wstring pattern(lpFileName + 1);
  auto *find = new winbox::RootFind();
  for (const std::wstring &name : winbox::TheBox().volumes) {
    if (pattern != L"*" && pattern != L"*.*" && !winbox::SameName(pattern, name)) continue;
    WIN32_FIND_DATAW fd = {};
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW((winbox::TheBox().root + L"\\" + name).c_str(), GetFileExInfoStandard, &data))
      continue;
    fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
    fd.ftCreationTime = data.ftCreationTime;
    fd.ftLastAccessTime = data.ftLastAccessTime;
    fd.ftLastWriteTime = data.ftLastWriteTime;
    wcsncpy(fd.cFileName, name.c_str(), MAX_PATH - 1);
    find->entries.push_back(fd);
  }
  if (find->entries.empty()) {
    delete find;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *lpFindFileData = find->entries[0];
  find->next = 1;
  winbox::RootFinds().push_back(find);
  return static_cast<HANDLE>(find);
}

BOOL CeFindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  winbox::RootFind *find = winbox::AsRootFind(hFindFile);
  if (find == nullptr) return FindNextFileW(hFindFile, lpFindFileData);
  if (find->next >= find->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *lpFindFileData = find->entries[find->next++];
  return TRUE;
}

BOOL CeFindClose(HANDLE hFindFile) {
  winbox::RootFind *find = winbox::AsRootFind(hFindFile);
  if (find == nullptr) return FindClose(hFindFile);
  std::vector<winbox::RootFind *> &finds = winbox::RootFinds();
  for (size_t i = 0; i < finds.size(); ++i)
    if (finds[i] == find) finds.erase(finds.begin() + static_cast<long>(i));
  delete find;
  return TRUE;
}

FILE *CeWfopen(const wchar_t *filename, const wchar_t *mode) {
  const std::wstring path = winbox::WindowsPath(filename);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  return _wfopen(path.c_str(), mode);
}
