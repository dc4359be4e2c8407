/*
 * Writes a picture of a dialog and a text description of its layout into a folder. CaptureDialog
 * repaints the dialog, copies the whole window, frame included, into a 32-bit DIB section and
 * reorders its pixels to RGB. Png wraps them in a PNG whose zlib stream holds only stored blocks.
 * A header of window size, client offset, base units and font metrics follows, and
 * EnumChildWindows calls AddControl once per child to add one line each. WriteWhole writes both
 * files and returns silently if one cannot be created.
 */
#include "winbox/capture.h"

#include <cstdio>
#include <vector>

namespace winbox {
namespace {

// Bitwise CRC-32 with the reflected polynomial; the mask 0u - (crc & 1) is all ones when the low
// bit is set and zero otherwise, so no branch is needed.
uint32_t Crc32(const uint8_t *p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Big-endian, as PNG requires: 13 becomes 00 00 00 0D.
void Put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length counts only the data, but the CRC covers the type and the data, so both are joined
// first.
void Chunk(std::vector<uint8_t> &png, const char *type, const std::vector<uint8_t> &data) {
  Put32(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  Put32(png, Crc32(body.data(), body.size()));
}

// An RGB picture as a PNG whose image data is stored, not compressed: a few
// hundred kilobytes for the dialog, and no library needed.
std::vector<uint8_t> Png(int width, int height, const std::vector<uint8_t> &rgb) {
  // Each row is a filter byte followed by width*3 bytes, so rgb must hold at least width*height*3
  // bytes.
  std::vector<uint8_t> raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), rgb.begin() + static_cast<long>(y) * width * 3,
               rgb.begin() + static_cast<long>(y + 1) * width * 3);
  }
  // The zlib header: 0x7801 is 31*991, so its check bits pass.
  std::vector<uint8_t> z = {0x78, 0x01};
  // Adler-32 of the uncompressed rows, appended big-endian after the last block.
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block holds at most 65535 bytes: 200000 bytes go as 65535, 65535, 65535 and 3395,
  // only the last marked final. The at == 0 test still emits one empty final block when raw is
  // empty.
  for (size_t at = 0; at < raw.size() || at == 0;) {
    const size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
    // Final flag in bit 0, block type 00 (stored).
    z.push_back(at + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    // LEN and its one's complement NLEN, both little-endian.
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
    at += n;
    // Stops after the empty block, since at never moves past 0.
    if (n == 0) break;
  }
  Put32(z, (b << 16) | a);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  Put32(header, static_cast<uint32_t>(width));
  Put32(header, static_cast<uint32_t>(height));
  // Bit depth 8, colour type 2 (truecolour), no interlace.
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

void WriteWhole(const std::wstring &path, const void *bytes, size_t size) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, bytes, static_cast<DWORD>(size), &written, nullptr);
  CloseHandle(h);
}

struct RectLines {
  HWND dialog;
  std::string text;
};

// The screen rectangle is mapped into the dialog's client coordinates. The id goes through short
// so an id of 0xFFFF prints as -1.
BOOL CALLBACK AddControl(HWND child, LPARAM param) {
  RectLines &r = *reinterpret_cast<RectLines *>(param);
  RECT rc;
  GetWindowRect(child, &rc);
  MapWindowPoints(nullptr, r.dialog, reinterpret_cast<POINT *>(&rc), 2);
  wchar_t cls[64];
  GetClassNameW(child, cls, 64);
  wchar_t text[256];
  const int n = GetWindowTextW(child, text, 256);
  char line[512];
  std::snprintf(line, sizeof line, "control %d %s %ld %ld %ld %ld ",
                static_cast<int>(static_cast<short>(GetDlgCtrlID(child))), Utf8(cls).c_str(), rc.left, rc.top,
                rc.right - rc.left, rc.bottom - rc.top);
  // Only the n characters copied are kept; longer texts are cut at 255.
  r.text += line + boxrecord::Quote(Utf8(std::wstring(text, static_cast<size_t>(n > 0 ? n : 0)))) + "\n";
  return TRUE;
}

}  // namespace

void CaptureDialog(HWND dialog, const std::wstring &dir, const std::wstring &name) {
  RECT window, client;
  GetWindowRect(dialog, &window);
  GetClientRect(dialog, &client);
  const int width = window.right - window.left, height = window.bottom - window.top;
  if (width <= 0 || height <= 0) return;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  // A negative height makes the DIB top-down.
  bi.bmiHeader.biHeight = -height;  // top row first
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void *bits = nullptr;
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bmp);
  // Every control painted in its latest state, then the window's pixels as
  // its own surface holds them (Wine's PrintWindow and WM_PRINT leave the
  // controls out; the X screen may lag behind while the worker waits here).
  RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  HDC windowDc = GetWindowDC(dialog);
  BitBlt(dc, 0, 0, width, height, windowDc, 0, 0, SRCCOPY);
  ReleaseDC(dialog, windowDc);
  // Makes sure the BitBlt has landed in bits before they are read.
  GdiFlush();
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  const uint8_t *px = static_cast<const uint8_t *>(bits);
  // The DIB holds each pixel as blue, green, red, unused.
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    rgb[i * 3] = px[i * 4 + 2];
    rgb[i * 3 + 1] = px[i * 4 + 1];
    rgb[i * 3 + 2] = px[i * 4];
  }
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  const std::vector<uint8_t> png = Png(width, height, rgb);
  WriteWhole(dir + L"\\dialog-" + name + L".png", png.data(), png.size());

  // Where the client area lies in the picture, the dialog's base units, and
  // each control's rectangle in pixels from the client area's corner.
  POINT origin = {0, 0};
  // origin minus window.left and window.top gives the client area's offset in the picture.
  ClientToScreen(dialog, &origin);
  // Four by eight dialog units map to one horizontal and one vertical base unit, so the result is
  // the base units in pixels.
  RECT units = {0, 0, 4, 8};
  MapDialogRect(dialog, &units);
  HDC fontDc = GetDC(dialog);
  HGDIOBJ oldFont = SelectObject(fontDc, reinterpret_cast<HGDIOBJ>(SendMessageW(dialog, WM_GETFONT, 0, 0)));
  wchar_t face[64] = L"";
  GetTextFaceW(fontDc, 64, face);
  TEXTMETRICW tm = {};
  GetTextMetricsW(fontDc, &tm);
  SelectObject(fontDc, oldFont);
  ReleaseDC(dialog, fontDc);
  char head[512];
  std::snprintf(
      head, sizeof head,
      "window %d %d\nclient %ld %ld %ld %ld\nunits %ld %ld\nfont \"%s\" height %ld ascent %ld average %ld\n",
      width, height, origin.x - window.left, origin.y - window.top, client.right, client.bottom, units.right,
      units.bottom, Utf8(face).c_str(), tm.tmHeight, tm.tmAscent, tm.tmAveCharWidth);
  RectLines lines{dialog, head};
  EnumChildWindows(dialog, &AddControl, reinterpret_cast<LPARAM>(&lines));
  WriteWhole(dir + L"\\dialog-" + name + L".txt", lines.text.data(), lines.text.size());
}

}  // namespace winbox
