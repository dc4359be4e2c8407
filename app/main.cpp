// Program start: banner, start-up block, common controls, the application
// object, the worker and the modal progress dialog.
#include <new>

#include "app/app.h"
#include "app/resource.h"

#define STARTUP_BLOCK_SIZE 512u

// Runs the progress dialog from the module's template until it ends.
static void RunProgressDialog(HINSTANCE hInstance) {
  HRSRC hRes = FindResourceW(hInstance, MAKEINTRESOURCEW(IDD_UPDATE), RT_DIALOG);
  HGLOBAL hTemplate = hRes != NULL ? LoadResource(hInstance, hRes) : NULL;
  if (hTemplate == NULL) return;
  DialogBoxIndirectParamW(hInstance, static_cast<LPCDLGTEMPLATEW>(hTemplate), NULL, UpdateDlgProc,
                          reinterpret_cast<LPARAM>(g_pApp));
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
  NKDbgPrintfW(L"\r\nQuorvane Flash Updater %S %S\r\n", __DATE__, __TIME__);

  ULONG ulPhys = 0;
  void *pStartup = AllocPhysMem(STARTUP_BLOCK_SIZE, PAGE_READWRITE | PAGE_NOCACHE, 0, 0, &ulPhys);
  if (pStartup == NULL) {
    NKDbgPrintfW(L"ERROR - no memory\n");
    return 0;
  }
  memset(pStartup, 0, STARTUP_BLOCK_SIZE);

  INITCOMMONCONTROLSEX icc;
  icc.dwSize = sizeof icc;
  icc.dwICC = ICC_COOL_CLASSES | ICC_BAR_CLASSES;
  InitCommonControlsEx(&icc);

  g_pApp = new (std::nothrow) UpdaterApp(hInstance);
  if (g_pApp == NULL) {
    NKDbgPrintfW(L"ERROR: Not enough memory! Abort!!!\n");
    FreePhysMem(pStartup);
    return 0;
  }

  if (g_pApp->CreateWorker()) {
    RunProgressDialog(hInstance);
    if (g_pApp->hDlg == NULL) {
      // The dialog never came up, so nothing resumed the worker: the update
      // runs with the front panel and the debug output as its only feedback.
      NKDbgPrintfW(L"ERROR: progress dialog not created (%u), updating without it\r\n", GetLastError());
      g_pApp->ResumeWorker();
    }
    g_pApp->WaitWorker(INFINITE);
  }

  if (FreePhysMem(pStartup))
    NKDbgPrintfW(L"Kestima end\r\n");
  else
    NKDbgPrintfW(L"ERROR FreePhysMem\n");
  return 0;
}
