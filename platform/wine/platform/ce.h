// The Windows build of the box program, run under Wine: the box build's
// header set (platform/win32) with the calls that are the box's own, not
// desktop Windows', taken over by the program's Windows-side layer (winbox/).
//
// What desktop Windows and the box share (dialogs from a template, the
// progress bar, SetDlgItemTextW and UpdateWindow across threads, posted
// messages, threads and waits, resources, the C library's formatting and
// text streams) stays Windows' own. Bridged here:
//  - time: Sleep and GetTickCount run on the box's virtual clock;
//  - files: paths that start at the root ("\Storage Card\...") name the
//    box's storage volumes, which the layer keeps in a folder of their own
//    and lists as the box does (directories with the temporary attribute);
//  - the dialog procedure returns BOOL on the box and INT_PTR on 64-bit
//    Windows: the layer calls the box's procedure from one of Windows' form.
#ifndef PLATFORM_WINE_CE_H
#define PLATFORM_WINE_CE_H

#define QFU_CE_DLGPROC_BRIDGED
#include "../../win32/platform/ce.h"

DWORD CeGetTickCount(void);
void CeSleep(DWORD dwMilliseconds);

HANDLE CeCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE CeFindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL CeFindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL CeFindClose(HANDLE hFindFile);
FILE *CeWfopen(const wchar_t *filename, const wchar_t *mode);

typedef BOOL(CALLBACK *CE_DLGPROC)(HWND, UINT, WPARAM, LPARAM);
INT_PTR CeDialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                  CE_DLGPROC lpDialogFunc, LPARAM dwInitParam);

#ifndef QFU_WINE_LAYER
#define GetTickCount CeGetTickCount
#define Sleep CeSleep
#define CreateFileW CeCreateFileW
#define FindFirstFileW CeFindFirstFileW
#define FindNextFileW CeFindNextFileW
#define FindClose CeFindClose
#define _wfopen CeWfopen
#define DialogBoxIndirectParamW CeDialogBoxIndirectParamW
#endif

#endif  // PLATFORM_WINE_CE_H
