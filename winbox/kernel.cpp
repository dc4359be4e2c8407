// The box's kernel on the Windows side: debug output, physical memory, the
// OEM layer's RAM-size query, and time on the box's virtual clock.
#include <cstring>

#include "winbox/layer.h"
#include "winbox/live.h"

namespace winbox {
namespace {

// The driving thread of the NAND controller: the one whose status polls may
// still be batched (see host/nand_bus.cpp, which does the same on Linux).
DWORD g_nandDriver = 0;

// The Windows C library's own wide formatting (msvcrt's _vsnwprintf: in the
// wide functions %s takes a wide string and %S a narrow one), looked up by
// name so that no formatter of the compiler's runtime stands in for it.
typedef int(__cdecl *VsnwprintfFn)(wchar_t *, size_t, const wchar_t *, va_list);
VsnwprintfFn CrtVsnwprintf() {
  static VsnwprintfFn fn = reinterpret_cast<VsnwprintfFn>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "_vsnwprintf")));
  return fn;
}

}  // namespace

Box &TheBox() {
  static Box *box = new Box();  // lives until the process ends
  return *box;
}

void NoteNandDriver() {
  g_nandDriver = GetCurrentThreadId();
}

sim::VirtualClock &Clock() {
  Box &b = TheBox();
  if (g_nandDriver == GetCurrentThreadId()) b.nand.PublishPendingClock();
  return b.clock;
}

std::string Utf8(const std::wstring &text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

}  // namespace winbox

// The box's kernel prints without touching the caller's last error (the
// updater traces between setting an error code and reading it back);
// Windows' WriteFile and the C library may set it, so it is kept here.
extern "C" void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  const DWORD lastError = GetLastError();
  wchar_t buffer[1024];
  va_list ap;
  va_start(ap, lpszFmt);
  int n = winbox::CrtVsnwprintf()(buffer, sizeof buffer / sizeof buffer[0] - 1, lpszFmt, ap);
  va_end(ap);
  if (n < 0) n = static_cast<int>(sizeof buffer / sizeof buffer[0] - 1);  // cut at the buffer's end
  buffer[n] = L'\0';
  winbox::Box &b = winbox::TheBox();
  if (b.trace == INVALID_HANDLE_VALUE) {
    SetLastError(lastError);
    return;
  }
  const std::string utf8 = winbox::Utf8(std::wstring(buffer, static_cast<size_t>(n)));
  DWORD written = 0;
  WriteFile(b.trace, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  winbox::LiveText('T', winbox::Clock().NowMs(), "", utf8);
  SetLastError(lastError);
}

// dwFlags is reserved and must be 0: a call that sets it is refused rather
// than taken for an ordinary allocation.
extern "C" LPVOID AllocPhysMem(DWORD cbSize, DWORD, DWORD, DWORD dwFlags, PULONG pPhysicalAddress) {
  if (dwFlags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint32_t phys = 0;
  void *p = winbox::TheBox().phys.Alloc(cbSize, &phys);
  if (p == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (pPhysicalAddress) *pPhysicalAddress = phys;
  return p;
}

extern "C" BOOL FreePhysMem(LPVOID lpvAddress) {
  if (!winbox::TheBox().phys.Free(lpvAddress)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL KernelIoControl(DWORD dwIoControlCode, LPVOID, DWORD, LPVOID lpOutBuf, DWORD nOutBufSize,
                                LPDWORD lpBytesReturned) {
  if (dwIoControlCode != IOCTL_HAL_QV_GET_RAMSIZE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (lpOutBuf == nullptr || nOutBufSize < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const DWORD size = winbox::TheBox().ramSize;
  std::memcpy(lpOutBuf, &size, sizeof size);
  if (lpBytesReturned) *lpBytesReturned = sizeof size;
  return TRUE;
}

DWORD CeGetTickCount(void) {
  return static_cast<DWORD>(winbox::Clock().NowMs());
}

void CeSleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    Sleep(0);  // gives up the rest of the time slice
    return;
  }
  winbox::WaitIfClosing();
  winbox::Clock().AdvanceMs(dwMilliseconds);
}
