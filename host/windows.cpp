// The simulated box's window manager. One modal dialog at a time; its
// windows belong to the thread that runs its loop (see windows.h for the
// cross-thread rules).
#include "host/windows.h"

#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace host {
namespace {

// Runs one modal dialog at a time, built from a binary dialog template, with all window state held
// in a single lazily created WindowManager guarded by its mutex. DialogBoxIndirectParamW parses
// the template and hands out handles for the dialog and its controls. It then sends WM_INITDIALOG
// and loops over a queue until EndDialog sets endRequested. Other threads reach the dialog only
// through that queue: PostMessageW and InjectDialogCommand append messages, while Serve appends a
// SyncCall and blocks until the loop runs it. When the loop ends, DestroyDialog completes every
// waiting call with 0 and empties the handle map, so later calls fail at once.
constexpr DWORD kErrorControlIdNotFound = 1421;

// A function queued for the dialog thread; done and result are written under mu, either by the
// loop after running fn or by DestroyDialog with result 0.
struct SyncCall {
  std::function<LONG_PTR()> fn;  // runs on the dialog thread with the lock held
  bool done = false;
  LONG_PTR result = 0;
};

// Either a message for hwnd, or, when call is set, a SyncCall; for a call the loop ignores hwnd,
// which was only checked before queuing.
struct Item {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::shared_ptr<SyncCall> call;  // set for a call served on behalf of another thread
};

// Every field is guarded by mu; cv wakes both the modal loop waiting for work and callers waiting
// for their SyncCall.
struct WindowManager {
  std::mutex mu;
  std::condition_variable cv;
  WindowConfig config;
  DialogState state;
  std::function<void()> listener;
  // The live dialog.
  bool running = false;
  std::thread::id owner;
  HWND dialog = nullptr;
  DLGPROC proc = nullptr;
  bool endRequested = false;
  std::map<HWND, int> windows;  // live windows: -1 the dialog, else the control's index
  std::deque<Item> queue;
  uintptr_t nextHandle = 0x00010010;  // window handles are never reused
};

WindowManager &Wm() {
  static WindowManager *wm = new WindowManager();  // lives until the process ends
  return *wm;
}

// Copies the listener under the lock and calls the copy without it, so the listener can call
// Dialog() or InjectDialogCommand(), which take mu themselves.
void Notify() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(Wm().mu);
    listener = Wm().listener;
  }
  if (listener) listener();
}

HWND NewHandle(WindowManager &wm) {
  HWND h = reinterpret_cast<HWND>(wm.nextHandle);
  // Handles step by 4 and are never reused, so a handle kept past its dialog misses the map and
  // reads as not live: the first dialog gets 0x00010010, its first control 0x00010014.
  wm.nextHandle += 4;
  return h;
}

// Index of the control behind a live window, -1 for the dialog, -2 when not live.
int WindowIndex(WindowManager &wm, HWND hwnd) {
  auto it = wm.windows.find(hwnd);
  return it == wm.windows.end() ? -2 : it->second;
}

// Caller must hold mu; failedCalls counts each call refused on a gone window.
BOOL FailGone(WindowManager &wm) {
  ++wm.state.failedCalls;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

// Runs fn on the dialog's thread for a call on `target`: at once when the
// caller is that thread, else queued to its loop while the caller waits. A
// window that is gone (or goes while the call waits) fails the call at once.
LONG_PTR Serve(HWND target, const std::function<LONG_PTR()> &fn, bool *served) {
  WindowManager &wm = Wm();
  std::unique_lock<std::mutex> lock(wm.mu);
  *served = false;
  // A gone window fails before anything is queued, so the caller never blocks on it.
  if (WindowIndex(wm, target) == -2) return FailGone(wm);
  // On the owner thread the loop is this same thread, so queuing and waiting would never return;
  // fn runs inline instead.
  if (std::this_thread::get_id() == wm.owner) {
    LONG_PTR r = fn();
    *served = true;
    lock.unlock();
    Notify();
    return r;
  }
  auto call = std::make_shared<SyncCall>();
  call->fn = fn;
  Item item;
  item.hwnd = target;
  item.call = call;
  wm.queue.push_back(item);
  wm.cv.notify_all();
  // Wakes when the loop has run fn or when DestroyDialog has completed the call with 0.
  wm.cv.wait(lock, [&] { return call->done; });
  *served = call->result != 0 || wm.running;
  if (!wm.running && call->result == 0) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return call->result;
}

// ---- template parsing ----------------------------------------------------------
class TemplateReader {
 public:
  explicit TemplateReader(const BYTE *base) : base_(base) {}
  // memcpy reads from any alignment; each read advances off_.
  WORD Word() {
    WORD w;
    std::memcpy(&w, base_ + off_, 2);
    off_ += 2;
    return w;
  }
  DWORD Dword() {
    DWORD d;
    std::memcpy(&d, base_ + off_, 4);
    off_ += 4;
    return d;
  }
  short Short() { return static_cast<short>(Word()); }
  // A UTF-16 string; false when it runs longer than any template string could.
  bool String(std::wstring *out) {
    out->clear();
    for (;;) {
      WORD c = Word();
      if (c == 0) return true;
      // A 1025th character makes the read fail, bounding a string that has no terminator.
      if (out->size() >= 1024) return false;
      *out += static_cast<wchar_t>(c);
    }
  }
  // A name or ordinal: 0x0000 none, 0xFFFF followed by a number, or a string.
  bool NameOrOrdinal(std::wstring *name, int *ordinal) {
    *ordinal = -1;
    WORD first;
    // Peeks without advancing, so for a string String reads this word again as its first
    // character; 0x0000 gives an empty name with ordinal -1.
    std::memcpy(&first, base_ + off_, 2);
    if (first == 0xFFFF) {
      off_ += 2;
      *ordinal = Word();
      name->clear();
      return true;
    }
    return String(name);
  }
  // Rounds the offset up to a multiple of 4 relative to the template start: 13 becomes 16, 16
  // stays.
  void AlignDword() { off_ = (off_ + 3) & ~static_cast<size_t>(3); }
  void Skip(size_t n) { off_ += n; }

 private:
  const BYTE *base_;
  size_t off_ = 0;
};

bool EqualsNoCase(const std::wstring &a, const wchar_t *b) {
  size_t n = std::wcslen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

// Only ordinals 0x80 to 0x85 map to a class; any other ordinal makes ParseTemplate reject the
// template.
const wchar_t *PredefinedClass(int ordinal) {
  switch (ordinal) {
    case 0x80:
      return L"button";
    case 0x81:
      return L"edit";
    case 0x82:
      return L"static";
    case 0x83:
      return L"listbox";
    case 0x84:
      return L"scrollbar";
    case 0x85:
      return L"combobox";
    default:
      return nullptr;
  }
}

// The progress bar can only be named by string, since it has no ordinal above.
bool KnownClass(const std::wstring &name) {
  for (const wchar_t *c :
       {L"button", L"edit", L"static", L"listbox", L"scrollbar", L"combobox", L"msctls_progress32"})
    if (EqualsNoCase(name, c)) return true;
  return false;
}

bool IsProgress(const ControlState &c) {
  return EqualsNoCase(c.className, L"msctls_progress32");
}

// Reads a plain dialog template into a fresh state. False when the template
// is not one this window manager can create.
bool ParseTemplate(HINSTANCE hInstance, const BYTE *base, DialogState *out) {
  TemplateReader r(base);
  DialogState s;
  s.style = r.Dword();
  // The extended template begins with version 1 and signature 0xFFFF, which read as one dword give
  // low word 1 and high word 0xFFFF.
  if ((s.style & 0xFFFF) == 0x0001 && (s.style >> 16) == 0xFFFF) return false;  // extended form
  r.Dword();                                                                    // extended style
  WORD count = r.Word();
  s.x = r.Short();
  s.y = r.Short();
  s.cx = r.Short();
  s.cy = r.Short();
  std::wstring name;
  int ordinal;
  if (!r.NameOrOrdinal(&name, &ordinal)) return false;  // menu
  // Only the 0x0000 form or ordinal 0 passes; any named or numbered menu rejects the template.
  if (!name.empty() || ordinal > 0) return false;       // menus are not modelled
  if (!r.NameOrOrdinal(&name, &ordinal)) return false;  // window class
  if (!name.empty() || ordinal > 0) return false;       // private dialog classes neither
  if (!r.String(&s.title)) return false;
  if (s.style & DS_SETFONT) {
    s.pointSize = r.Word();
    if (!r.String(&s.fontFace)) return false;
  }
  // More than 255 controls rejects the template before any control is read.
  if (count > 255) return false;
  for (WORD i = 0; i < count; ++i) {
    r.AlignDword();
    ControlState c;
    c.style = r.Dword();
    r.Dword();  // extended style
    c.x = r.Short();
    c.y = r.Short();
    c.cx = r.Short();
    c.cy = r.Short();
    // Read as signed, so 0xFFFF becomes -1, the id of unnamed controls.
    c.id = static_cast<short>(r.Word());
    if (!r.NameOrOrdinal(&name, &ordinal)) return false;
    // ordinal is 0 or more only for the 0xFFFF form.
    if (ordinal >= 0) {
      const wchar_t *predefined = PredefinedClass(ordinal);
      if (!predefined) return false;
      c.className = predefined;
    } else {
      if (!KnownClass(name)) return false;  // a class nobody registered
      c.className = name;
    }
    if (!r.NameOrOrdinal(&name, &ordinal)) return false;
    if (ordinal >= 0) {
      c.iconId = ordinal;
      // Only the icon's existence in the module is recorded; the control's text stays empty.
      c.iconFound = FindResourceW(hInstance, MAKEINTRESOURCEW(ordinal), RT_GROUP_ICON) != nullptr;
    } else {
      c.text = name;
    }
    // The creation-data byte count is skipped; the next control is realigned by AlignDword.
    WORD extra = r.Word();
    r.Skip(extra);
    c.visible = (c.style & WS_VISIBLE) != 0;
    s.controls.push_back(c);
  }
  s.visible = (s.style & WS_VISIBLE) != 0;
  *out = s;
  return true;
}

// Messages that move the position append the clamped result to positions; SETRANGE and SETSTEP
// return early without recording, and other messages are ignored.
void ApplyProgress(ControlState &c, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto clamp = [&c](long v) {
    if (v < c.rangeMin) return c.rangeMin;
    if (v > c.rangeMax) return c.rangeMax;
    return static_cast<int>(v);
  };
  switch (msg) {
    case PBM_SETRANGE:
      // LOWORD and HIWORD are unsigned, so a range set here spans 0 to 65535.
      c.rangeMin = LOWORD(lParam);
      c.rangeMax = HIWORD(lParam);
      c.pos = clamp(c.pos);
      return;
    case PBM_SETPOS:
      // wParam is taken as signed, so -5 clamps to rangeMin.
      c.pos = clamp(static_cast<long>(static_cast<int>(wParam)));
      break;
    case PBM_DELTAPOS:
      c.pos = clamp(static_cast<long>(c.pos) + static_cast<int>(wParam));
      break;
    case PBM_SETSTEP:
      c.step = static_cast<int>(wParam);
      return;
    case PBM_STEPIT: {
      long next = static_cast<long>(c.pos) + c.step;
      long span = static_cast<long>(c.rangeMax) - c.rangeMin;
      // Steps past the top wrap: range 0-100, step 10, pos 95 gives next 105, then 0 + 105 % 100 =
      // 5; an empty span clamps instead.
      if (span > 0 && next > c.rangeMax) next = c.rangeMin + (next - c.rangeMin) % span;
      c.pos = clamp(next);
      break;
    }
    default:
      return;
  }
  c.positions.push_back(c.pos);
}

// Caller holds mu; queued plain messages are dropped, while waiting calls wake with result 0 and
// fail in Serve.
void DestroyDialog(WindowManager &wm) {
  wm.windows.clear();
  wm.running = false;
  wm.dialog = nullptr;
  wm.proc = nullptr;
  wm.owner = std::thread::id();
  wm.state.alive = false;
  wm.state.visible = false;
  for (Item &item : wm.queue)
    if (item.call) {
      item.call->done = true;
      item.call->result = 0;
    }
  wm.queue.clear();
  wm.cv.notify_all();
}

}  // namespace

// Returns the first control in template order with that id, or nullptr.
const ControlState *DialogState::Control(int id) const {
  for (const ControlState &c : controls)
    if (c.id == id) return &c;
  return nullptr;
}

void BootWindows(const WindowConfig &config) {
  WindowManager &wm = Wm();
  std::lock_guard<std::mutex> lock(wm.mu);
  wm.config = config;
  // While a dialog runs only the config is replaced; its state and queue are kept.
  if (!wm.running) {
    wm.state = DialogState();
    wm.queue.clear();
  }
}

void ShutdownWindows() {}

DialogState Dialog() {
  std::lock_guard<std::mutex> lock(Wm().mu);
  return Wm().state;
}

void SetWindowListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(Wm().mu);
  Wm().listener = std::move(listener);
}

bool InjectDialogCommand(WPARAM wParam) {
  WindowManager &wm = Wm();
  std::lock_guard<std::mutex> lock(wm.mu);
  // Refused once EndDialog was called, since the loop would exit without serving the command.
  if (!wm.running || wm.endRequested) return false;
  Item item;
  item.hwnd = wm.dialog;
  item.msg = WM_COMMAND;
  item.wParam = wParam;
  wm.queue.push_back(item);
  wm.cv.notify_all();
  return true;
}

}  // namespace host

using host::Wm;

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX *lpInitCtrls) {
  // Flags accumulate here and are copied into each new dialog's state when it is created.
  if (lpInitCtrls == nullptr || lpInitCtrls->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
  {
    std::lock_guard<std::mutex> lock(Wm().mu);
    Wm().state.commonControls |= lpInitCtrls->dwICC;
  }
  return TRUE;
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND, DLGPROC lpDialogFunc,
                                LPARAM dwInitParam) {
  host::WindowManager &wm = Wm();
  host::DialogState parsed;
  {
    std::lock_guard<std::mutex> lock(wm.mu);
    // The configured failure wins over every argument check.
    if (wm.config.dialogFails) {
      SetLastError(wm.config.dialogError);
      return -1;
    }
    // A second dialog while one runs fails with -1.
    if (wm.running || lpTemplate == nullptr || lpDialogFunc == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
  }
  // Parsed outside the lock: looking up an icon reaches the resource table.
  if (!host::ParseTemplate(hInstance, reinterpret_cast<const BYTE *>(lpTemplate), &parsed)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  HWND hDlg;
  {
    std::lock_guard<std::mutex> lock(wm.mu);
    parsed.commonControls = wm.state.commonControls;
    parsed.created = true;
    parsed.alive = true;
    wm.state = parsed;
    hDlg = host::NewHandle(wm);
    wm.dialog = hDlg;
    wm.windows[hDlg] = -1;
    for (size_t i = 0; i < wm.state.controls.size(); ++i)
      wm.windows[host::NewHandle(wm)] = static_cast<int>(i);
    wm.proc = lpDialogFunc;
    // Calls from this thread are then run inline by Serve.
    wm.owner = std::this_thread::get_id();
    wm.running = true;
    wm.endRequested = false;
    wm.queue.clear();
  }
  host::Notify();
  // Sent without the lock; an EndDialog from inside it sets endRequested, so the loop below never
  // waits.
  lpDialogFunc(hDlg, WM_INITDIALOG, 0, dwInitParam);

  std::unique_lock<std::mutex> lock(wm.mu);
  while (!wm.endRequested) {
    // An end request wins over pending items, which DestroyDialog then drops or fails.
    wm.cv.wait(lock, [&] { return wm.endRequested || !wm.queue.empty(); });
    if (wm.endRequested) break;
    host::Item item = wm.queue.front();
    wm.queue.pop_front();
    if (item.call) {
      // fn runs with mu held and touches wm directly, so it must not take the lock.
      item.call->result = item.call->fn();
      item.call->done = true;
      wm.cv.notify_all();
      lock.unlock();
      host::Notify();
      lock.lock();
      continue;
    }
    int index = host::WindowIndex(wm, item.hwnd);
    if (index == -1) {
      DLGPROC proc = wm.proc;
      lock.unlock();
      // The lock is released so the procedure can call EndDialog or window calls, which Serve runs
      // inline on this thread.
      proc(item.hwnd, item.msg, item.wParam, item.lParam);
      lock.lock();
    } else if (index >= 0) {
      host::ControlState &c = wm.state.controls[static_cast<size_t>(index)];
      if (host::IsProgress(c)) {
        host::ApplyProgress(c, item.msg, item.wParam, item.lParam);
        lock.unlock();
        host::Notify();
        lock.lock();
      }
    }
  }
  // The state stays readable through Dialog() after destruction, with alive false.
  INT_PTR result = wm.state.result;
  host::DestroyDialog(wm);
  lock.unlock();
  host::Notify();
  return result;
}

BOOL EndDialog(HWND hDlg, INT_PTR nResult) {
  host::WindowManager &wm = Wm();
  {
    std::lock_guard<std::mutex> lock(wm.mu);
    // A second EndDialog fails and counts in failedCalls.
    if (!wm.running || hDlg != wm.dialog || wm.endRequested) return host::FailGone(wm);
    wm.endRequested = true;
    wm.state.result = nResult;
    wm.cv.notify_all();
  }
  host::Notify();
  return TRUE;
}

// Queues a no-op call behind everything already posted; the loop serves the queue in order and
// notifies after each earlier item before taking the next.
void host::SettleDialog() {
  HWND dialog = nullptr;
  {
    host::WindowManager &wm = Wm();
    std::lock_guard<std::mutex> lock(wm.mu);
    if (!wm.running || wm.endRequested) return;
    dialog = wm.dialog;
  }
  bool served = false;
  // Returns nonzero so the result is never mistaken for a dropped call.
  const auto nothing = [] { return LONG_PTR{1}; };
  host::Serve(dialog, nothing, &served);  // queued behind what was posted, served in turn
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  host::WindowManager &wm = Wm();
  std::lock_guard<std::mutex> lock(wm.mu);
  // Returns TRUE without waiting; the message is delivered later and is lost if the loop ends
  // first.
  if (host::WindowIndex(wm, hWnd) == -2) return host::FailGone(wm);
  host::Item item;
  item.hwnd = hWnd;
  item.msg = Msg;
  item.wParam = wParam;
  item.lParam = lParam;
  wm.queue.push_back(item);
  wm.cv.notify_all();
  return TRUE;
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
  bool served;
  LONG_PTR r = host::Serve(
      hDlg,
      [hDlg, nIDDlgItem]() -> LONG_PTR {
        host::WindowManager &wm = Wm();
        // Only the dialog's own handle finds controls; a control's handle returns 0.
        if (hDlg != wm.dialog) return 0;
        // Handles grow in template order, so with duplicate ids the earliest control wins.
        for (const auto &w : wm.windows)
          if (w.second >= 0 && wm.state.controls[static_cast<size_t>(w.second)].id == nIDDlgItem)
            return reinterpret_cast<LONG_PTR>(w.first);
        SetLastError(host::kErrorControlIdNotFound);
        return 0;
      },
      &served);
  return reinterpret_cast<HWND>(r);
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  bool served;
  return static_cast<BOOL>(host::Serve(
      hWnd,
      [hWnd, nCmdShow]() -> LONG_PTR {
        host::WindowManager &wm = Wm();
        int index = host::WindowIndex(wm, hWnd);
        // Returns the previous visibility; any command other than SW_HIDE shows the window.
        bool &visible =
            index == -1 ? wm.state.visible : wm.state.controls[static_cast<size_t>(index)].visible;
        bool was = visible;
        visible = nCmdShow != SW_HIDE;
        return was ? TRUE : FALSE;
      },
      &served));
}

BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
  // The text is copied into the lambda, so the caller's buffer is not read on the dialog thread;
  // null becomes empty.
  std::wstring text = lpString ? lpString : L"";
  bool served;
  return static_cast<BOOL>(host::Serve(
      hDlg,
      [hDlg, nIDDlgItem, text]() -> LONG_PTR {
        host::WindowManager &wm = Wm();
        if (hDlg != wm.dialog) return FALSE;
        for (host::ControlState &c : wm.state.controls)
          if (c.id == nIDDlgItem) {
            c.text = text;
            c.texts.push_back(text);
            return TRUE;
          }
        SetLastError(host::kErrorControlIdNotFound);
        return FALSE;
      },
      &served));
}

BOOL UpdateWindow(HWND hWnd) {
  bool served;
  return static_cast<BOOL>(host::Serve(
      hWnd,
      []() -> LONG_PTR {
        // Any live window counts, a control as well as the dialog.
        ++Wm().state.repaints;
        return TRUE;
      },
      &served));
}
