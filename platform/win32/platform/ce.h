// The box build's view of platform/ce.h: the Windows types, constants and
// calls come from the platform's own headers (<windows.h>, <commctrl.h>);
// this header adds only what is particular to CE and its device-driver kit,
// declared as the target code uses them.
//
// Here it is compiled by a desktop Windows cross compiler for 32-bit x86
// (mingw-w64), which proves that the target code agrees with the platform's
// declarations: types, calling conventions (WINAPI, CALLBACK, which are empty
// on the box's MIPS compiler and real on x86) and the C runtime's signatures.
// Where desktop Windows differs from CE, the box's side is the one declared
// here and the difference is named.
#ifndef PLATFORM_CE_H
#define PLATFORM_CE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <stdlib.h>

#include <windows.h>
#include <commctrl.h>

// ---- wide text streams -------------------------------------------------------
// CE's C runtime calls its stream FILE, as here; the host build cannot use
// that name for it, so the target code says CE_FILE.
typedef FILE CE_FILE;

// wcstoul: unsigned long is 32 bits on both CE and Windows, so the C
// runtime's own conversion is the box's (the host build maps the name).

// ---- kernel ----------------------------------------------------------------
extern "C" void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

#ifndef FILE_DEVICE_HAL
#define FILE_DEVICE_HAL 0x00000101
#endif
#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#endif
// The box's OEM layer: the size of its RAM in bytes.
#define IOCTL_HAL_QV_GET_RAMSIZE CTL_CODE(FILE_DEVICE_HAL, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)

extern "C" BOOL KernelIoControl(DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize, LPVOID lpOutBuf,
                                DWORD nOutBufSize, LPDWORD lpBytesReturned);

// Physically contiguous memory for DMA; the physical address comes back
// through the last parameter.
extern "C" LPVOID AllocPhysMem(DWORD cbSize, DWORD fdwProtect, DWORD dwAlignmentMask, DWORD dwFlags,
                               PULONG pPhysicalAddress);
extern "C" BOOL FreePhysMem(LPVOID lpvAddress);

// ---- device-driver kit (CEDDK) and the maker's control library -------------
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
#include "platform/ce_ddk.h"

// ---- program entry -----------------------------------------------------------
// CE's entry point takes the command line as a wide string (CE has no ANSI
// entry); desktop Windows declares WinMain with LPSTR. The box's form is
// compiled here under its own name, which a desktop program would not call.
#define WinMain CeWinMain
extern "C" int WINAPI CeWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);

// ---- dialogs -----------------------------------------------------------------
// CE declares DLGPROC as returning BOOL, desktop Windows as returning INT_PTR.
// On 32-bit targets both are int, so the box's dialog procedure passes as it
// is; nothing is bridged. (The 64-bit Windows build run under Wine bridges it:
// platform/wine.)
#ifndef QFU_CE_DLGPROC_BRIDGED
typedef char CeDlgProcResultMatches[sizeof(BOOL) == sizeof(INT_PTR) ? 1 : -1];
#endif

#endif  // PLATFORM_CE_H
