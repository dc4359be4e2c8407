// Kernel calls of the simulated box: last error, physical memory, the OEM
// layer's RAM-size query.
#include <atomic>
#include <cstring>

#include "host/box.h"
#include "host/handles.h"
#include "platform/ce.h"

namespace {
thread_local DWORD t_lastError = 0;
}

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
DWORD GetLastError(void) { return t_lastError; }

// dwFlags is reserved and must be 0: a call that sets it is refused rather
// than taken for an ordinary allocation.
LPVOID AllocPhysMem(DWORD cbSize, DWORD, DWORD, DWORD dwFlags, PULONG pPhysicalAddress) {
  if (dwFlags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint32_t phys = 0;
  void *p = host::Phys().Alloc(cbSize, &phys);
  if (p == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (pPhysicalAddress) *pPhysicalAddress = phys;
  return p;
}

namespace host {
// Calls of FreePhysMem since the box was booted (for physFreeFailAt).
std::atomic<uint32_t> g_physFreeCalls{0};
}  // namespace host

BOOL FreePhysMem(LPVOID lpvAddress) {
  const bool failed =
      host::Config().physFreeFailAt != 0 && ++host::g_physFreeCalls == host::Config().physFreeFailAt;
  if (!host::Phys().Free(lpvAddress) || failed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL KernelIoControl(DWORD dwIoControlCode, LPVOID, DWORD, LPVOID lpOutBuf, DWORD nOutBufSize,
                     LPDWORD lpBytesReturned) {
  const host::BoxConfig &cfg = host::Config();
  if (dwIoControlCode != IOCTL_HAL_QV_GET_RAMSIZE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (cfg.ramQueryFails) {
    SetLastError(cfg.ramQueryError);
    return FALSE;
  }
  if (lpOutBuf == nullptr || nOutBufSize < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD size = cfg.ramSize;
  std::memcpy(lpOutBuf, &size, sizeof size);
  if (lpBytesReturned) *lpBytesReturned = sizeof size;
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  if (!host::UnregisterHandle(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
