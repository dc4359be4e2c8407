// The updater's application shell: program start, the application object,
// the update worker and the progress dialog.
#ifndef APP_APP_H
#define APP_APP_H

#include "platform/ce.h"

// The application object: the worker thread and the progress dialog's
// windows. It is also the context of the update request, so the update
// job's callbacks get it back.
class UpdaterApp {
 public:
  explicit UpdaterApp(HINSTANCE hInst);
  virtual ~UpdaterApp();

  BOOL CreateWorker();
  DWORD ResumeWorker();
  BOOL WaitWorker(DWORD dwTimeout);

  void SetDialog(HWND hWnd);
  void SetProgressBar(HWND hWnd);
  void SetImageText(const WCHAR *pszText);
  BOOL SetProgressPos(DWORD dwPos);
  BOOL SetProgressRange(DWORD dwMax);
  BOOL SetProgressStep(DWORD dwStep);

  HANDLE hThread;
  DWORD dwThreadId;
  HWND hDlg;
  HINSTANCE hInstance;
  HWND hProgress;
};

extern UpdaterApp *g_pApp;
extern HWND g_hProgressBar;
extern BOOL g_bLcdPresent;

DWORD WINAPI WorkerThreadProc(LPVOID pvParameter);
DWORD UpdateWorker(UpdaterApp *pApp);

BOOL CALLBACK UpdateDlgProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam);
void OnStatusText(void *pvContext, const WCHAR *pszText);
void OnProgress(void *pvContext, DWORD dwPercent);

// The trace and panel digit that the worker gives an update error code;
// pszTrace is NULL for a code it does not know.
typedef struct {
  DWORD dwCode;
  const WCHAR *pszTrace;
  DWORD dwPanelDigit;
} UPDATE_ERROR_TEXT;

extern const UPDATE_ERROR_TEXT g_UpdateErrors[7];
const UPDATE_ERROR_TEXT *FindUpdateError(DWORD dwCode);

#endif  // APP_APP_H
