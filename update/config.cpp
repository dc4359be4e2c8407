// The update source and its configuration file "flashing.txt": finding the
// storage volume that carries it and reading the mode word and the image
// directory from it.
#include "update/update.h"

namespace {

const DWORD VOLUME_ATTRIBUTES = FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_DIRECTORY;

// A line is an entry of a key when it starts with the key's exact name
// followed directly by one space; the value begins after that space.
const WCHAR *MatchKey(const WCHAR *pszLine, const WCHAR *pszKey) {
  size_t n = wcslen(pszKey);
  if (wcsncmp(pszLine, pszKey, n) != 0 || pszLine[n] != L' ') return NULL;
  return pszLine + n + 1;
}

}  // namespace

BOOL FindUpdateSource(WCHAR *pszName, DWORD dwCapacity) {
  WIN32_FIND_DATAW fd;
  WCHAR szPath[UPD_NAME_CHARS];

  NKDbgPrintfW(L"Storage devices:\r\n");
  HANDLE hFind = FindFirstFileW(L"\\*", &fd);
  if (hFind == INVALID_HANDLE_VALUE) return 0;

  if (dwCapacity > 0) {
    wcsncpy(pszName, L"Release", dwCapacity);
    pszName[dwCapacity - 1] = L'\0';
  }

  do {
    if ((fd.dwFileAttributes & VOLUME_ATTRIBUTES) != VOLUME_ATTRIBUTES) continue;
    NKDbgPrintfW(L"  \\%s\r\n", fd.cFileName);

    // A volume whose name does not fit the path or the caller's buffer is
    // passed over: a cut path is never opened, a cut name never returned.
    int nPath = _snwprintf(szPath, UPD_NAME_CHARS, L"\\%s\\" UPD_CONFIG_FILE_NAME, fd.cFileName);
    if (nPath < 0 || nPath >= UPD_NAME_CHARS || wcslen(fd.cFileName) >= dwCapacity) {
      NKDbgPrintfW(L"  WARNING: volume name too long, skipped\r\n");
      continue;
    }

    HANDLE hFile = CreateFileW(szPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (hFile != INVALID_HANDLE_VALUE) {
      CloseHandle(hFile);
      wcsncpy(pszName, fd.cFileName, dwCapacity);
      FindClose(hFind);
      return 1;
    }
  } while (FindNextFileW(hFind, &fd));

  FindClose(hFind);
  return 0;
}

BOOL ReadUpdateConfig(const WCHAR *pszPath, DWORD *pdwMode, WCHAR *pszStore) {
  WCHAR szLine[UPD_NAME_CHARS];

  pszStore[0] = L'\0';
  *pdwMode = 0;

  CE_FILE *pFile = _wfopen(pszPath, L"r");
  if (pFile == NULL) {
    NKDbgPrintfW(L"ERROR: cannot open config file\r\n");
    return 0;
  }

  // Each piece of at most 99 characters is examined as a line of its own.
  while (fgetws(szLine, UPD_NAME_CHARS, pFile) != NULL) {
    ParseNumberKey(szLine, L"mode", pdwMode);
    ParseStringKey(szLine, L"store", pszStore);
    WarnIgnoredKey(szLine, L"start");
    WarnIgnoredKey(szLine, L"name");
  }

  fclose(pFile);
  return 1;
}

BOOL ParseNumberKey(const WCHAR *pszLine, const WCHAR *pszKey, DWORD *pdwValue) {
  const WCHAR *pszValue = MatchKey(pszLine, pszKey);
  if (pszValue == NULL) return 0;
  *pdwValue = static_cast<DWORD>(wcstoul(pszValue, NULL, 0));
  NKDbgPrintfW(L"Key = %s, value = 0x%08x\r\n", pszKey, *pdwValue);
  return 1;
}

BOOL ParseStringKey(const WCHAR *pszLine, const WCHAR *pszKey, WCHAR *pszText) {
  const WCHAR *pszValue = MatchKey(pszLine, pszKey);
  if (pszValue == NULL) return 0;
  wcsncpy(pszText, pszValue, UPD_NAME_CHARS);
  pszText[UPD_NAME_CHARS - 1] = L'\0';
  WCHAR *pszEnd = wcschr(pszText, L'\n');
  if (pszEnd != NULL) *pszEnd = L'\0';
  NKDbgPrintfW(L"Key = %s, value = '%s'\r\n", pszKey, pszText);
  return 1;
}

BOOL WarnIgnoredKey(const WCHAR *pszLine, const WCHAR *pszKey) {
  if (MatchKey(pszLine, pszKey) == NULL) return 0;
  NKDbgPrintfW(L"WARNING: Ignoring Key '%s' \r\n", pszKey);
  return 1;
}
