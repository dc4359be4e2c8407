// The one header set of the updater's target code: the Windows CE types,
// constants and calls it uses. On the box this maps onto the platform's own
// headers; on Linux the calls are provided by host/ and reach the simulated box.
#ifndef PLATFORM_CE_H
#define PLATFORM_CE_H

//
// Written in the box's language (C++03, no exceptions or RTTI): the target
// code sees nothing else. The box build replaces this header set with the one
// in platform/win32/, which takes the types and calls from the platform's
// headers and declares only what is particular to CE.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>  // before the CE stream overloads below, so that the C library sees only its own fclose
#include <string.h>
#include <wchar.h>

// Calling conventions of the platform's declarations. Empty on MIPS, where
// there is one convention; on x86 the platform's headers give them meaning,
// so every callback and entry point carries the mark its declaration has.
#define WINAPI
#define CALLBACK
#define APIENTRY WINAPI

// Fixed-width types as the box's 32-bit compiler has them. The host targets
// (x86-64 and 32-bit MIPS Linux) have 32-bit int, so DWORD is unsigned int
// here where CE writes unsigned long; pointer-sized types follow size_t.
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned int DWORD;
typedef int LONG;
typedef unsigned int ULONG;
typedef int INT;
typedef unsigned int UINT;
typedef int BOOL;
typedef unsigned char BOOLEAN;
typedef unsigned char UCHAR;
typedef char CHAR;
typedef wchar_t WCHAR;
// The compiler's 64-bit integer (__int64 on the box's compiler); long long is
// an extension in C++03 that every compiler of ours has; named only here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlong-long"
typedef unsigned long long ULONGLONG;
typedef long long LONGLONG;
#pragma GCC diagnostic pop
typedef ptrdiff_t INT_PTR;
typedef size_t UINT_PTR;
typedef size_t ULONG_PTR;
typedef ptrdiff_t LONG_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

typedef void *PVOID, *LPVOID, *HANDLE;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD, *PDWORD;
typedef ULONG *PULONG;
typedef UCHAR *PUCHAR;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;

struct HWND__;
typedef HWND__ *HWND;
struct HINSTANCE__;
typedef HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
struct HRSRC__;
typedef HRSRC__ *HRSRC;
typedef HANDLE HGLOBAL;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-1)))
#define INFINITE 0xFFFFFFFFu

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

struct _OVERLAPPED;
typedef struct _OVERLAPPED *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwOID;
  WCHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// ---- last error -------------------------------------------------------------
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_READ_FAULT 30u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_WINDOW_HANDLE 1400u

void SetLastError(DWORD dwErrCode);
DWORD GetLastError(void);

// ---- files and directory listing -------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_SIZE 0xFFFFFFFFu

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL CloseHandle(HANDLE hObject);
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// ---- wide text streams of the CE C runtime ---------------------------------
// The box's runtime calls its stream type FILE; on Linux the name belongs to
// the host C library, so the target code names it CE_FILE. Text mode turns
// CR LF into LF; each byte of the file becomes one wide character.
struct CeTextStream;
typedef CeTextStream CE_FILE;
CE_FILE *_wfopen(const WCHAR *filename, const WCHAR *mode);
WCHAR *fgetws(WCHAR *buffer, int count, CE_FILE *stream);
int fclose(CE_FILE *stream);

// ---- the box's C library: unsigned long is 32 bits --------------------------
// wcstoul as the box converts: a number that does not fit 32 bits gives
// 0xFFFFFFFF (the C library's overflow result), not its low 32 bits. The
// target code calls wcstoul; in its build the name maps to this function.
DWORD CeWcstoul(const WCHAR *str, WCHAR **endptr, int base);
#ifdef QFU_TARGET_CODE
#define wcstoul CeWcstoul
#endif

// ---- formatting (the CE runtime's rules: in the wide functions %s takes a
// wide string and %S a narrow one; in the narrow ones the reverse) ----------
int _snwprintf(WCHAR *buffer, size_t count, const WCHAR *format, ...);
int _snprintf(char *buffer, size_t count, const char *format, ...);
int _vsnprintf(char *buffer, size_t count, const char *format, va_list args);

// ---- kernel ----------------------------------------------------------------
extern "C" void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

#define FILE_DEVICE_HAL 0x00000101u
#define METHOD_BUFFERED 0u
#define FILE_ANY_ACCESS 0u
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define IOCTL_HAL_QV_GET_RAMSIZE CTL_CODE(FILE_DEVICE_HAL, 0x801u, METHOD_BUFFERED, FILE_ANY_ACCESS)

extern "C" BOOL KernelIoControl(DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize, LPVOID lpOutBuf,
                                DWORD nOutBufSize, LPDWORD lpBytesReturned);

// The kernel's and CEDDK's exports have C linkage, as on CE: their names do
// not depend on how the types above are spelt (tests wrap them by name).
#define PAGE_READWRITE 0x04u
#define PAGE_NOCACHE 0x200u

extern "C" LPVOID AllocPhysMem(DWORD cbSize, DWORD fdwProtect, DWORD dwAlignmentMask, DWORD dwFlags,
                               PULONG pPhysicalAddress);
extern "C" BOOL FreePhysMem(LPVOID lpvAddress);

// ---- threads and time -------------------------------------------------------
typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID lpParameter);
#define CREATE_SUSPENDED 0x00000004u
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpsa, DWORD cbStack, LPTHREAD_START_ROUTINE lpStartAddr,
                    LPVOID lpvThreadParam, DWORD fdwCreate, LPDWORD lpIDThread);
DWORD ResumeThread(HANDLE hThread);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
void Sleep(DWORD dwMilliseconds);
DWORD GetTickCount(void);

// ---- resources, dialogs and windows ----------------------------------------
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)

#define LOWORD(l) (static_cast<WORD>(static_cast<ULONG_PTR>(l) & 0xFFFF))
#define HIWORD(l) (static_cast<WORD>((static_cast<ULONG_PTR>(l) >> 16) & 0xFFFF))
#define MAKELONG(a, b) \
  (static_cast<LONG>(static_cast<DWORD>(static_cast<WORD>(a)) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16)))
#define MAKELPARAM(l, h) (static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(l, h))))

#pragma pack(push, 2)
typedef struct {
  DWORD style;
  DWORD dwExtendedStyle;
  WORD cdit;
  short x;
  short y;
  short cx;
  short cy;
} DLGTEMPLATE;
typedef struct {
  DWORD style;
  DWORD dwExtendedStyle;
  short x;
  short y;
  short cx;
  short cy;
  WORD id;
} DLGITEMTEMPLATE;
#pragma pack(pop)
typedef const DLGTEMPLATE *LPCDLGTEMPLATEW;
// CE declares the dialog procedure as returning BOOL (desktop Windows: INT_PTR).
typedef BOOL(CALLBACK *DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_USER 0x0400u
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETSTEP (WM_USER + 4)
#define PBM_STEPIT (WM_USER + 5)
#define IDOK 1
#define IDCANCEL 2
#define SW_HIDE 0
#define SW_SHOW 5

#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_GROUP 0x00020000u
#define DS_MODALFRAME 0x0080u
#define DS_SETFONT 0x0040u
#define DS_CENTER 0x0800u
#define SS_CENTER 0x0001u
#define SS_ICON 0x0003u
#define SS_CENTERIMAGE 0x0200u

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
INT_PTR DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                DLGPROC lpDialogFunc, LPARAM dwInitParam);
BOOL EndDialog(HWND hDlg, INT_PTR nResult);
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
BOOL ShowWindow(HWND hWnd, int nCmdShow);
BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString);
BOOL UpdateWindow(HWND hWnd);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// ---- common controls --------------------------------------------------------
typedef struct tagINITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;
#define ICC_BAR_CLASSES 0x00000004u
#define ICC_COOL_CLASSES 0x00000400u
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX *lpInitCtrls);

#include "platform/ce_ddk.h"

// ---- program entry ---------------------------------------------------------
// CE's entry point: C linkage, the command line as a wide string.
extern "C" int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);

#endif  // PLATFORM_CE_H
