// The progress dialog on the Windows side. Windows' own dialog manager runs
// it from the program's template; the layer only
//  - calls the box's dialog procedure, which returns BOOL as CE declares it,
//    from one of 64-bit Windows' form (INT_PTR);
//  - records what each control shows (every text set and every position the
//    progress bar takes) by subclassing the controls once the dialog exists;
//  - plays the user who presses Escape when a control shows a given text,
//    and holds the worker at its next pause or file open until the dialog is
//    gone (on the box the key comes at any time; here at one point of the
//    run, the same as in the Linux box's runs, so that the two compare);
//  - takes pictures of the dialog as Windows draws it (capture.cpp), once
//    when a control shows a given text and once at the outcome.
#include <map>

#include "app/resource.h"
#include "winbox/capture.h"
#include "winbox/layer.h"
#include "winbox/live.h"

namespace winbox {
namespace {

DialogOptions g_options;
CE_DLGPROC g_boxProc = nullptr;
HWND g_dialog = nullptr;
std::map<HWND, WNDPROC> g_controlProcs;
volatile LONG g_closing = 0;
HANDLE g_dialogGone = nullptr;
HANDLE g_settled = nullptr;
UINT g_settleMessage = 0;
bool g_capturedMidRun = false;

void Lock() {
  EnterCriticalSection(&TheBox().recordLock);
}
void Unlock() {
  LeaveCriticalSection(&TheBox().recordLock);
}

// The message line's texts that end a run.
bool IsOutcome(const std::wstring &text) {
  return text == L"SW Update finished!" || text == L"ERROR in flashing config" ||
         text.compare(0, 30, L"ERROR writing updated software") == 0;
}

std::wstring WindowText(HWND hwnd) {
  wchar_t text[512];
  const int n = GetWindowTextW(hwnd, text, sizeof text / sizeof text[0]);
  return std::wstring(text, static_cast<size_t>(n > 0 ? n : 0));
}

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const WNDPROC original = g_controlProcs[hwnd];
  const LRESULT result = CallWindowProcW(original, hwnd, msg, wParam, lParam);
  const int id = GetDlgCtrlID(hwnd);
  if (msg == WM_SETTEXT && result) {
    const std::wstring text = lParam != 0 ? reinterpret_cast<LPCWSTR>(lParam) : L"";
    Lock();
    TheBox().record.controls[id].texts.push_back({Clock().NowMs(), Utf8(text), 0});
    Unlock();
    LiveText('S', Clock().NowMs(), std::to_string(id), Utf8(text));
    if (!g_options.escapeAt.empty() && text == g_options.escapeAt && g_closing == 0) {
      InterlockedExchange(&g_closing, 1);
      PostMessageW(g_dialog, WM_KEYDOWN, VK_ESCAPE, 0);
    }
    if (!g_options.captureDir.empty()) {
      if (!g_capturedMidRun && text == g_options.captureAt) {
        g_capturedMidRun = true;
        CaptureDialog(g_dialog, g_options.captureDir, L"midrun");
      }
      if (id == IDC_MESSAGE && IsOutcome(text)) CaptureDialog(g_dialog, g_options.captureDir, L"outcome");
    }
  } else if (msg == PBM_SETPOS || msg == PBM_DELTAPOS || msg == PBM_STEPIT) {
    const int pos = static_cast<int>(CallWindowProcW(original, hwnd, PBM_GETPOS, 0, 0));
    Lock();
    TheBox().record.controls[id].positions.push_back({0, "", pos});
    Unlock();
    PBRANGE range = {0, 0};
    CallWindowProcW(original, hwnd, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    LiveText('P', Clock().NowMs(),
             std::to_string(id) + " " + std::to_string(pos) + " " + std::to_string(range.iLow) + " " +
                 std::to_string(range.iHigh),
             "");
  }
  return result;
}

BOOL CALLBACK StartRecording(HWND child, LPARAM) {
  const int id = GetDlgCtrlID(child);
  if (id <= 0 || id >= 0xFFFF) return TRUE;  // the unnamed controls (-1) show nothing that changes
  Lock();
  TheBox().record.controls[id].initial = Utf8(WindowText(child));
  Unlock();
  g_controlProcs[child] = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(child, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RecordingProc)));
  return TRUE;
}

INT_PTR CALLBACK WindowsDialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    g_dialog = hwnd;
    Lock();
    TheBox().record.dialogCreated = true;
    Unlock();
    EnumChildWindows(hwnd, &StartRecording, 0);
  } else if (msg == g_settleMessage && msg != 0) {
    SetEvent(g_settled);
    return TRUE;
  } else if (msg == WM_NCDESTROY && hwnd == g_dialog) {
    g_dialog = nullptr;
    SetEvent(g_dialogGone);
  }
  return g_boxProc(hwnd, msg, wParam, lParam);
}

}  // namespace

void SetDialogOptions(const DialogOptions &options) {
  g_options = options;
  g_dialogGone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_settled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_settleMessage = RegisterWindowMessageW(L"qfu-box-settle");
}

void SettleDialog() {
  const HWND dialog = g_dialog;
  if (dialog == nullptr || GetWindowThreadProcessId(dialog, nullptr) == GetCurrentThreadId()) return;
  // Posted after the worker's own messages, so handled after them.
  if (PostMessageW(dialog, g_settleMessage, 0, 0)) WaitForSingleObject(g_settled, 5000);
}

void WaitIfClosing() {
  if (g_closing != 0) WaitForSingleObject(g_dialogGone, 60000);
}

}  // namespace winbox

INT_PTR CeDialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                  CE_DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  winbox::g_boxProc = lpDialogFunc;
  const INT_PTR result =
      DialogBoxIndirectParamW(hInstance, lpTemplate, hWndParent, &winbox::WindowsDialogProc, dwInitParam);
  winbox::Lock();
  winbox::TheBox().record.result = result;
  winbox::Unlock();
  return result;
}
