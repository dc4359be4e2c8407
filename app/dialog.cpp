// The progress dialog's procedure and the update job's two callbacks.
#include "app/app.h"
#include "app/panel.h"
#include "app/resource.h"

BOOL CALLBACK UpdateDlgProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam) {
  switch (uMessage) {
    case WM_INITDIALOG: {
      UpdaterApp *pApp = reinterpret_cast<UpdaterApp *>(lParam);
      pApp->SetDialog(hWnd);
      pApp->SetProgressBar(GetDlgItem(hWnd, IDC_PROGRESS));
      pApp->SetProgressPos(0);
      pApp->SetProgressStep(1);
      pApp->SetProgressRange(100);
      ShowWindow(hWnd, SW_SHOW);
      // The worker starts only now, with the windows stored and the bar prepared.
      pApp->ResumeWorker();
      return TRUE;
    }
    case WM_COMMAND:
      // Enter and Escape close the dialog; the worker goes on to its end.
      if (wParam == IDOK || wParam == IDCANCEL) EndDialog(hWnd, IDCANCEL);
      return FALSE;
    default:
      return FALSE;
  }
}

void OnStatusText(void *pvContext, const WCHAR *pszText) {
  UpdaterApp *pApp = static_cast<UpdaterApp *>(pvContext);
  SetDlgItemTextW(pApp->hDlg, IDC_MESSAGE, pszText);
  UpdateWindow(pApp->hDlg);
}

void OnProgress(void *, DWORD dwPercent) {
  char szText[21];
  _snprintf(szText, 20, "%3d%% finished", static_cast<int>(dwPercent));
  szText[20] = '\0';
  if (g_bLcdPresent) {
    LcdHome();
    LcdPuts(szText);
  }
  PanelShowNumber(dwPercent);
  PostMessageW(g_hProgressBar, PBM_SETPOS, dwPercent, 0);
}
