/*
 * Writes the live event lines through one shared handle and lock that only OpenLive sets up, so it
 * must run first; until then, or if the file cannot be created, LiveText and LiveLine write
 * nothing. LiveText escapes each event onto one line and LiveLine writes it under the lock.
 */
#include "winbox/live.h"

#include "winbox/layer.h"

namespace winbox {

namespace {

HANDLE g_live = INVALID_HANDLE_VALUE;
CRITICAL_SECTION g_liveLock;

}  // namespace

void OpenLive(const std::wstring &path) {
  InitializeCriticalSection(&g_liveLock);
  // On failure g_live stays INVALID_HANDLE_VALUE, which turns every later write off.
  g_live = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void LiveLine(const std::string &line) {
  if (g_live == INVALID_HANDLE_VALUE) return;
  const DWORD lastError = GetLastError();  // the box's own calls keep theirs
  EnterCriticalSection(&g_liveLock);
  DWORD written = 0;
  WriteFile(g_live, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  LeaveCriticalSection(&g_liveLock);
  SetLastError(lastError);
}

void LiveText(char kind, uint64_t ms, const std::string &head, const std::string &text) {
  if (g_live == INVALID_HANDLE_VALUE) return;
  std::string line(1, kind);
  // For example, LiveText('S', 1200, "5", "a\nb") writes "S 1200 5 a\nb" with the LF as backslash
  // and n; an empty head leaves no double space.
  line += ' ' + std::to_string(ms) + (head.empty() ? "" : " " + head) + ' ';
  for (char c : text) {
    if (c == '\\')
      line += "\\\\";
    else if (c == '\r')
      line += "\\r";
    else if (c == '\n')
      line += "\\n";
    else
      line += c;
  }
  LiveLine(line + '\n');
}

}  // namespace winbox
