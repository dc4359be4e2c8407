// Pictures of the dialog as Windows draws it: the window printed into a
// bitmap (PrintWindow) and written as a PNG, with the rectangles of its
// controls as Windows placed them (GetWindowRect, in pixels from the
// dialog's client area) and as the template's dialog units convert
// (MapDialogRect), in a text file beside it.
#ifndef WINBOX_CAPTURE_H
#define WINBOX_CAPTURE_H

#include <string>

#include "winbox/layer.h"

namespace winbox {

// Writes <dir>\dialog-<name>.png and <dir>\dialog-<name>.txt.
void CaptureDialog(HWND dialog, const std::wstring &dir, const std::wstring &name);

}  // namespace winbox

#endif  // WINBOX_CAPTURE_H
