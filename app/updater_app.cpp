// The application object: the worker thread and the dialog's windows.
#include "app/app.h"
#include "app/resource.h"

// Holds the worker thread and the progress dialog's windows. CreateWorker starts the thread
// suspended, and ResumeWorker lets it run once the dialog has stored its windows. The progress
// setters post to the bar instead of sending, so the worker never waits on the dialog's thread.
UpdaterApp *g_pApp = NULL;

UpdaterApp::UpdaterApp(HINSTANCE hInst)
    : hThread(INVALID_HANDLE_VALUE), dwThreadId(0xFFFFFFFF), hDlg(NULL), hInstance(hInst), hProgress(NULL) {}

UpdaterApp::~UpdaterApp() {}

BOOL UpdaterApp::CreateWorker() {
  dwThreadId = 0xFFFFFFFF;
  // CREATE_SUSPENDED keeps UpdateWorker from reading hDlg and hProgress before SetDialog and
  // SetProgressBar have set them.
  hThread = CreateThread(NULL, 0, WorkerThreadProc, this, CREATE_SUSPENDED, &dwThreadId);
  return hThread != NULL ? TRUE : FALSE;
}

DWORD UpdaterApp::ResumeWorker() {
  return ResumeThread(hThread);
}

BOOL UpdaterApp::WaitWorker(DWORD dwTimeout) {
  return WaitForSingleObject(hThread, dwTimeout) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

void UpdaterApp::SetDialog(HWND hWnd) {
  hDlg = hWnd;
}

void UpdaterApp::SetProgressBar(HWND hWnd) {
  hProgress = hWnd;
}

void UpdaterApp::SetImageText(const WCHAR *pszText) {
  SetDlgItemTextW(hDlg, IDC_IMAGE, pszText);
  UpdateWindow(hDlg);
  Sleep(1);
}

BOOL UpdaterApp::SetProgressPos(DWORD dwPos) {
  return PostMessageW(hProgress, PBM_SETPOS, dwPos, 0);
}

BOOL UpdaterApp::SetProgressRange(DWORD dwMax) {
  // Only the low 16 bits of the maximum reach the bar, so 100 gives a range of 0 to 100.
  return PostMessageW(hProgress, PBM_SETRANGE, 0, MAKELPARAM(0, dwMax & 0xFFFF));
}

BOOL UpdaterApp::SetProgressStep(DWORD dwStep) {
  return PostMessageW(hProgress, PBM_SETSTEP, dwStep, 0);
}

DWORD WINAPI WorkerThreadProc(LPVOID pvParameter) {
  return UpdateWorker(static_cast<UpdaterApp *>(pvParameter));
}
