// Pictures of the dialog as Windows draws it: the window's pixels, once its
// controls have painted, copied into a bitmap (BitBlt from the window's DC)
// and written as a PNG, with the rectangles of its controls as Windows placed
// them (GetWindowRect, in pixels from the dialog's client area), the dialog
// base units (MapDialogRect) and the font Windows chose, in a text file.
#ifndef WINBOX_CAPTURE_H
#define WINBOX_CAPTURE_H

#include <string>

#include "winbox/layer.h"

namespace winbox {

// Writes <dir>\dialog-<name>.png and <dir>\dialog-<name>.txt.
void CaptureDialog(HWND dialog, const std::wstring &dir, const std::wstring &name);

}  // namespace winbox

#endif  // WINBOX_CAPTURE_H
