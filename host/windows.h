// The simulated box's window manager: modal dialogs from binary templates,
// their controls (static texts and icons, the progress bar), the cross-thread
// rules of the box's windowing, and the module resources the templates come
// from.
//
// Cross-thread rules: a dialog's windows belong to the thread that runs its
// modal loop. Calls that change or query a window from another thread
// (SetDlgItemTextW, UpdateWindow, GetDlgItem, ShowWindow) are served by that
// thread inside its loop and the caller waits for it; PostMessageW queues;
// EndDialog may come from any thread and ends the loop. Once the dialog is
// gone, every call on its windows fails at once and never blocks.
#ifndef HOST_WINDOWS_H
#define HOST_WINDOWS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ce.h"

namespace host {

struct WindowConfig {
  bool dialogFails = false;  // DialogBoxIndirectParamW cannot create the dialog ...
  uint32_t dialogError = 8;  // ... and sets this last error (ERROR_NOT_ENOUGH_MEMORY)
};

void BootWindows(const WindowConfig &config);
void ShutdownWindows();

// ---- module resources -------------------------------------------------------
// Registers the resources of a module from the bytes of a compiled resource
// file (.res, as a resource compiler writes it). FindResourceW and
// LoadResource on that module then serve them. False when the bytes are not a
// well-formed resource file.
bool RegisterModuleResources(HMODULE module, const void *res, size_t size);
void UnregisterModuleResources(HMODULE module);
// Bytes of a resource found with FindResourceW (0 for an unknown handle).
size_t ResourceSize(HMODULE module, HRSRC resource);

// ---- observing the dialog ------------------------------------------------------
struct ControlState {
  int id = 0;              // -1 for the unnamed controls
  std::wstring className;  // "static", "button", "edit", ... or the class name of the template
  uint32_t style = 0;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  bool visible = false;
  std::wstring text;                // current text
  std::vector<std::wstring> texts;  // every text set after creation, in order
  int iconId = -1;                  // an icon given by resource number
  bool iconFound = false;           // that icon exists in the module
  // progress bar
  int rangeMin = 0, rangeMax = 100, step = 10, pos = 0;
  std::vector<int> positions;  // every position it took, in order
};

struct DialogState {
  bool created = false;  // a dialog was created in this box
  bool alive = false;    // it still exists
  bool visible = false;
  uint32_t style = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::wstring title;
  std::wstring fontFace;
  int pointSize = 0;
  std::vector<ControlState> controls;  // template order
  intptr_t result = 0;                 // the value given to EndDialog
  uint32_t repaints = 0;               // UpdateWindow calls served
  uint32_t commonControls = 0;         // the class flags given to InitCommonControlsEx
  uint32_t failedCalls = 0;            // window calls that failed because the window was gone
  const ControlState *Control(int id) const;
};

DialogState Dialog();
// Called after every change of the dialog's state, on the thread that made
// it (the dialog thread or a poster). The listener may call Dialog() and
// InjectDialogCommand().
void SetWindowListener(std::function<void()> listener);
// Sends the dialog procedure WM_COMMAND with this wParam as the dialog
// manager does for Enter (IDOK) and Escape (IDCANCEL). Queued to the dialog
// thread; false when no dialog is alive.
bool InjectDialogCommand(WPARAM wParam);
// Returns once the dialog's thread has handled what was posted to it before
// the call (and the listener has seen it); at once when no dialog is alive or
// the caller is that thread. For a record taken at a power cut, which would
// otherwise depend on whether the dialog's thread ran before the cut.
void SettleDialog();

}  // namespace host

#endif  // HOST_WINDOWS_H
