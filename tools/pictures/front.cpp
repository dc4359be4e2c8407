/*
 * Renders a snapshot of the box's front as SVG and records such snapshots over time. The picture
 * shows the emulated screen with its dialog above a panel holding the character LCD and four
 * seven-segment digits. LCD glyphs, the unlit-dot pattern and the icon are emitted once in <defs>
 * and referenced by id with <use>. FrontSvgElement therefore relies on the page also including
 * FrontDefs, while FrontSvg embeds its own Defs. FrontRecorder captures a Front outside its mutex
 * and keeps it only when its rendered picture differs from the last kept one; FrontAt and
 * OutcomeFront pick frames from such a list.
 */
#include "tools/pictures/front.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "host/box.h"
#include "sim/hd44780.h"
#include "tools/pictures/svg.h"

namespace pictures {
namespace {

constexpr uint32_t kWsCaption = 0x00C00000u;
constexpr int kCaptionH = 18;
constexpr char kFontFamily[] = "Tahoma, 'Liberation Sans', Arial, 'DejaVu Sans Condensed', sans-serif";

// Colours of the box: the dialog in the platform's grey, the LCD's yellow-green
// glass with dark dots, the display's red segments.
constexpr char kScreenFill[] = "#101418";
constexpr char kFace[] = "#d4d0c8";
constexpr char kLight[] = "#ffffff";
constexpr char kShadow[] = "#808080";
constexpr char kDark[] = "#404040";
constexpr char kBarFill[] = "#0a246a";
constexpr char kGlass[] = "#9bbc0f";
constexpr char kGlassOff[] = "#5c6b2a";
constexpr char kDotLit[] = "#1c2a10";
constexpr char kDotUnlit[] = "#8aab0c";
constexpr char kSegOn[] = "#ff2a1a";
constexpr char kSegOff[] = "#2a100d";

// Ids look like lcd-c41 for code 0x41: two lowercase hex digits make one distinct id per code.
std::string CodeId(uint8_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "lcd-c%02x", code);
  return buf;
}

// Little-endian reads, matching how the resource and bitmap headers store their fields.
uint16_t Le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

// Decodes one icon image. It holds a DIB header of at least 40 bytes, an optional palette, a
// colour bitmap and a 1-bit AND mask, both bitmaps stored bottom-up with rows padded to four
// bytes. The result in out is top-down ARGB. False means a compressed, oversized, unsupported or
// truncated image.
bool DecodeIconImage(const uint8_t *p, size_t size, Icon *out) {
  if (size < 40 || Le32(p) < 40) return false;
  const uint32_t headerSize = Le32(p);
  const int32_t w = static_cast<int32_t>(Le32(p + 4));
  const int32_t h2 = static_cast<int32_t>(Le32(p + 8));
  const uint16_t bits = Le16(p + 14);
  if (Le32(p + 16) != 0) return false;  // compressed
  if (w <= 0 || w > 256 || h2 <= 0 || h2 > 512) return false;
  // The header's height covers both bitmaps, so the image is half of it: 64 means 32 rows.
  const int h = h2 / 2;
  uint32_t colours = Le32(p + 32);
  // A zero colour count in a palette format means the full 2^bits entries, e.g. 16 for 4 bits.
  if (bits <= 8 && colours == 0) colours = 1u << bits;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  const size_t paletteAt = headerSize;
  const size_t paletteSize = bits <= 8 ? colours * 4u : 0;
  // For w = 32 at 4 bits, a colour row is (128 + 31) / 32 * 4 = 16 bytes, and a mask row is (32 +
  // 31) / 32 * 4 = 4 bytes.
  const size_t xorStride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
  const size_t andStride = ((static_cast<size_t>(w) + 31) / 32) * 4;
  const size_t xorAt = paletteAt + paletteSize;
  const size_t andAt = xorAt + xorStride * static_cast<size_t>(h);
  // The whole mask, which lies after everything else, must fit within size.
  if (andAt + andStride * static_cast<size_t>(h) > size) return false;
  out->width = w;
  out->height = h;
  out->pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  for (int row = 0; row < h; ++row) {
    // Output row 0 reads the last stored row because the bitmaps run bottom-up.
    const uint8_t *src = p + xorAt + xorStride * static_cast<size_t>(h - 1 - row);
    const uint8_t *mask = p + andAt + andStride * static_cast<size_t>(h - 1 - row);
    for (int col = 0; col < w; ++col) {
      uint32_t argb;
      if (bits <= 8) {
        const size_t bit = static_cast<size_t>(col) * bits;
        // Pixels pack from the high bits. At 4 bits, column 3 is bit 12, in byte 1, shifted by 8 -
        // 4 - 4 = 0, so it is the low nibble.
        const unsigned index = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (index >= colours) return false;
        const uint8_t *c = p + paletteAt + index * 4u;
        // Palette entries are stored blue, green, red, then a spare byte; palette pixels are made
        // opaque.
        argb = 0xFF000000u | (static_cast<uint32_t>(c[2]) << 16) | (static_cast<uint32_t>(c[1]) << 8) | c[0];
      } else {
        const uint8_t *c = src + static_cast<size_t>(col) * (bits / 8);
        // 24-bit pixels carry no alpha and become opaque.
        const uint32_t alpha = bits == 32 ? c[3] : 0xFFu;
        argb = (alpha << 24) | (static_cast<uint32_t>(c[2]) << 16) | (static_cast<uint32_t>(c[1]) << 8) | c[0];
      }
      if (mask[col / 8] & (0x80 >> (col % 8))) argb = 0;  // transparent
      out->pixels[static_cast<size_t>(row) * static_cast<size_t>(w) + static_cast<size_t>(col)] = argb;
    }
  }
  return true;
}

// Drops the alpha byte; IconDef writes opacity separately where it is needed.
std::string Colour(uint32_t argb) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06x", argb & 0xFFFFFFu);
  return buf;
}

// The icon as runs of equal pixels, row by row.
std::string IconDef(const Icon &icon) {
  // Each horizontal run of equal ARGB becomes one rect. A row of 3 red pixels then 7 fully
  // transparent ones yields a single 3-wide rect, because transparent runs are skipped. Partial
  // alpha adds fill-opacity, e.g. 128 / 255.
  std::string s = "<g id=\"icon\" class=\"icon\" data-w=\"" + std::to_string(icon.width) + "\" data-h=\"" +
                  std::to_string(icon.height) + "\">";
  for (int y = 0; y < icon.height; ++y) {
    int x = 0;
    while (x < icon.width) {
      const uint32_t px = icon.pixels[static_cast<size_t>(y * icon.width + x)];
      int run = 1;
      while (x + run < icon.width && icon.pixels[static_cast<size_t>(y * icon.width + x + run)] == px) ++run;
      if ((px >> 24) != 0) {
        s += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
             std::to_string(run) + "\" height=\"1\" fill=\"" + Colour(px) + "\"";
        if ((px >> 24) != 0xFF) s += " fill-opacity=\"" + Num((px >> 24) / 255.0) + "\"";
        s += "/>";
      }
      x += run;
    }
  }
  return s + "</g>";
}

// The dots of one character cell: lit dots as squares at dot-pitch spacing.
std::string GlyphDef(uint8_t code, const std::string &cgram, const std::string &id) {
  // Row bits map 0x10 to the leftmost of the five columns. A code that CharacterPattern does not
  // know yields an empty group.
  uint8_t rows[8];
  std::string s = "<g id=\"" + id + "\" fill=\"" + kDotLit + "\">";
  if (sim::Hd44780::CharacterPattern(code, reinterpret_cast<const uint8_t *>(cgram.data()), rows)) {
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 5; ++c)
        if (rows[r] & (0x10 >> c))
          s += "<rect x=\"" + std::to_string(c * FrontLayout::kDotPitch) + "\" y=\"" +
               std::to_string(r * FrontLayout::kDotPitch) + "\" width=\"" +
               std::to_string(FrontLayout::kDotSize) + "\" height=\"" + std::to_string(FrontLayout::kDotSize) +
               "\"/>";
  }
  return s + "</g>";
}

// The LCD's characters are drawn only when it is fitted, working and on, and its RAM holds at
// least the visible count of characters.
bool LcdShows(const Front &f) {
  return f.lcdFitted && f.panel.lcdWorking && f.panel.lcdDisplayOn &&
         f.panel.lcdRam.size() >= f.panel.lcdVisibleChars;
}

// Codes 0x00-0x0F read the character-generator RAM, which can differ between
// fronts: their definitions are per front, the ROM's are shared.
std::string GlyphId(uint8_t code, const std::string &cgramKey) {
  // Code 0x41 gives lcd-c41, while code 0x01 gives lcd-c01 followed by a dash and the CGRAM key.
  return code < 0x10 ? CodeId(code) + "-" + cgramKey : CodeId(code);
}

std::string CgramKey(const std::string &cgram) {
  // A 32-bit FNV-1a hash of the CGRAM bytes, printed as eight hex digits. Fronts with the same
  // custom characters share one key and so one set of definitions.
  uint32_t h = 2166136261u;
  for (char c : cgram) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

// Uses the done set so each glyph id is emitted once across all fronts. It adds the unlit-dot tile
// and, for a non-empty icon, the icon group. Fronts whose LCD does not show add no glyphs,
// matching DrawLcd, which then references none.
std::string Defs(const std::vector<const Front *> &fronts, const Icon *icon) {
  std::set<std::string> done;
  std::string s = "<defs>";
  // One unlit dot per pitch-sized tile. It fills every character cell, so the unlit dots show
  // beneath the lit glyph.
  s += "<pattern id=\"lcd-dots\" width=\"" + std::to_string(FrontLayout::kDotPitch) + "\" height=\"" +
       std::to_string(FrontLayout::kDotPitch) + "\" patternUnits=\"userSpaceOnUse\"><rect width=\"" +
       std::to_string(FrontLayout::kDotSize) + "\" height=\"" + std::to_string(FrontLayout::kDotSize) +
       "\" fill=\"" + kDotUnlit + "\"/></pattern>";
  for (const Front *f : fronts) {
    if (!LcdShows(*f)) continue;
    const std::string key = CgramKey(f->panel.lcdCgram);
    for (unsigned i = 0; i < f->panel.lcdVisibleChars; ++i) {
      const uint8_t code = static_cast<uint8_t>(f->panel.lcdRam[i]);
      const std::string id = GlyphId(code, key);
      if (!done.insert(id).second) continue;
      s += GlyphDef(code, f->panel.lcdCgram, id);
    }
  }
  if (icon && icon->width > 0) s += IconDef(*icon);
  return s + "</defs>";
}

std::string Rect(int x, int y, int w, int h, const std::string &fill, const std::string &extra = "") {
  return "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(w) +
         "\" height=\"" + std::to_string(h) + "\" fill=\"" + fill + "\"" + extra + "/>";
}

// A 3D edge: light on top and left, dark on bottom and right (or the other
// way round for a sunken one).
std::string Edge(int x, int y, int w, int h, bool raised) {
  // A raised edge is light at top-left and shadowed at bottom-right; a sunken one swaps the two.
  const std::string tl = raised ? kLight : kShadow, br = raised ? kShadow : kLight;
  const std::string l = "<path fill=\"none\" stroke-width=\"1\" stroke=\"";
  // Half-pixel offsets put the 1-pixel strokes on pixel centres. The first path runs up the left
  // side and across the top, the second down the right side and back along the bottom.
  return l + tl + "\" d=\"M" + Num(x + 0.5) + " " + Num(y + h - 0.5) + "V" + Num(y + 0.5) + "H" +
         Num(x + w - 0.5) + "\"/>" + l + br + "\" d=\"M" + Num(x + w - 0.5) + " " + Num(y + 0.5) + "V" +
         Num(y + h - 0.5) + "H" + Num(x + 0.5) + "\"/>";
}

// Splits on line feeds and drops carriage returns, so CRLF and LF give the same lines. Empty text
// still yields one empty line.
std::vector<std::string> TextLines(const std::wstring &text) {
  std::vector<std::string> lines(1);
  for (wchar_t c : text) {
    if (c == L'\r') continue;
    if (c == L'\n') {
      lines.emplace_back();
      continue;
    }
    lines.back() += Utf8(std::wstring(1, c));
  }
  return lines;
}

// Converts dialog units to pixels: horizontal values scale by the base width over 4, vertical ones
// by the base height over 8. With a 6 by 13 base, a 200 by 100 template becomes 300 by 163 pixels,
// since 1300 / 8 rounds up.
std::string DrawDialog(const host::DialogState &d, const Icon *icon, int screenX, int screenY) {
  if (!d.alive || !d.visible) return "";  // nothing on the screen
  const BaseUnits bu = DialogBaseUnits(d.fontFace, d.pointSize);
  const int clientW = MulDiv(d.cx, bu.width, 4), clientH = MulDiv(d.cy, bu.height, 8);
  // A title bar needs both bits of kWsCaption. It adds kCaptionH to the window height and pushes
  // the client area down.
  const bool caption = (d.style & kWsCaption) == kWsCaption;
  const int f = FrontLayout::kDialogFrame;
  const int winW = clientW + 2 * f, winH = clientH + 2 * f + (caption ? kCaptionH : 0);
  // DS_CENTER: centred on the screen.
  const int x0 = screenX + (FrontLayout::kScreenW - winW) / 2, y0 = screenY + (FrontLayout::kScreenH - winH) / 2;
  std::string s = "<g class=\"dialog\" data-w=\"" + std::to_string(clientW) + "\" data-h=\"" +
                  std::to_string(clientH) + "\" transform=\"translate(" + std::to_string(x0) + "," +
                  std::to_string(y0) + ")\">";
  s += Rect(0, 0, winW, winH, kFace, " stroke=\"" + std::string(kDark) + "\" stroke-width=\"1\"");
  s += Edge(1, 1, winW - 2, winH - 2, true);
  int cy = f;
  if (caption) {
    s += Rect(f, f, clientW, kCaptionH, kBarFill, " class=\"caption\"");
    s += "<text x=\"" + std::to_string(f + 4) + "\" y=\"" + std::to_string(f + kCaptionH / 2) +
         "\" dominant-baseline=\"central\" fill=\"#ffffff\" font-weight=\"bold\" font-size=\"12\" font-family=\"" +
         kFontFamily + "\">" + XmlEscape(Utf8(d.title)) + "</text>";
    cy += kCaptionH;
  }
  s += "<g class=\"client\" transform=\"translate(" + std::to_string(f) + "," + std::to_string(cy) + ")\">";
  for (const host::ControlState &c : d.controls) {
    if (!c.visible) continue;  // a hidden window draws nothing
    const int x = MulDiv(c.x, bu.width, 4), y = MulDiv(c.y, bu.height, 8);
    const std::string cls = Utf8(c.className);
    std::wstring lower;
    // Class names compare case-insensitively, lowering ASCII letters only.
    for (wchar_t ch : c.className) lower += static_cast<wchar_t>(ch >= L'A' && ch <= L'Z' ? ch + 32 : ch);
    const bool isStatic = lower == L"static";
    const bool isIcon = isStatic && (c.style & 0x1F) == 0x03;  // SS_ICON
    // A static with an icon takes the icon's size, whatever the template
    // gives it (as Windows places it: GetWindowRect under Wine says so).
    const bool iconSized = isIcon && c.iconFound && icon && icon->width > 0;
    const int w = iconSized ? icon->width : MulDiv(c.cx, bu.width, 4);
    const int h = iconSized ? icon->height : MulDiv(c.cy, bu.height, 8);
    std::string g = "<g class=\"control\" data-id=\"" + std::to_string(c.id) + "\" data-class=\"" + XmlEscape(cls) +
                    "\" data-x=\"" + std::to_string(x) + "\" data-y=\"" + std::to_string(y) + "\" data-w=\"" +
                    std::to_string(w) + "\" data-h=\"" + std::to_string(h) + "\"";
    if (lower == L"msctls_progress32") {
      const int span = c.rangeMax - c.rangeMin;
      const int innerW = w - 2;
      // The inner width scales by the clamped position. Range 0 to 100, position 50 and a
      // 102-pixel control give 50 filled pixels; an empty or inverted range fills nothing.
      const int filled = span > 0 ? MulDiv(innerW, std::clamp(c.pos, c.rangeMin, c.rangeMax) - c.rangeMin, span) : 0;
      s += g + " data-min=\"" + std::to_string(c.rangeMin) + "\" data-max=\"" + std::to_string(c.rangeMax) +
           "\" data-pos=\"" + std::to_string(c.pos) + "\">";
      s += Rect(x, y, w, h, kFace);
      s += Edge(x, y, w, h, false);
      s += Rect(x + 1, y + 1, filled, h - 2, kBarFill, " class=\"bar-fill\"");
      s += "</g>";
      continue;
    }
    if (isIcon) {  // the icon at its own size
      s += g + " data-icon=\"" + std::to_string(c.iconId) + "\">";
      if (c.iconFound && icon && icon->width > 0)
        s += "<use xlink:href=\"#icon\" href=\"#icon\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
             "\"/>";
      s += "</g>";
      continue;
    }
    // Text: a static's alignment from its style, other controls on the left.
    const unsigned align = isStatic ? (c.style & 0x1F) : 0;
    std::string anchor = "start";
    int tx = x;
    // Value 1 centres and 2 right-aligns. Every other value, including 0, anchors at the left
    // edge.
    if (align == 1) {
      anchor = "middle";
      tx = x + w / 2;
    } else if (align == 2) {
      anchor = "end";
      tx = x + w;
    }
    const std::vector<std::string> lines = TextLines(c.text);
    // Each line takes the base height, and line i's middle sits at top + i * lineH + lineH / 2
    // with a central baseline.
    const int lineH = bu.height;
    const int blockH = lineH * static_cast<int>(lines.size());
    // SS_CENTERIMAGE centres the text block in the control's height.
    const int top = (isStatic && (c.style & 0x200)) ? y + (h - blockH) / 2 : y;
    // The control clips its text to its own rectangle, as the box draws it.
    s += g + " data-text=\"" + XmlEscape(Utf8(c.text)) + "\"><svg x=\"" + std::to_string(x) + "\" y=\"" +
         std::to_string(y) + "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
         "\" overflow=\"hidden\">";
    // Coordinates inside the nested svg are relative to the control's corner, hence tx - x and top
    // - y.
    s += "<text x=\"" + std::to_string(tx - x) + "\" text-anchor=\"" + anchor + "\" font-size=\"" +
         std::to_string(bu.emPx) + "\" font-family=\"" + kFontFamily + "\" fill=\"#000000\">";
    for (size_t i = 0; i < lines.size(); ++i)
      s += "<tspan x=\"" + std::to_string(tx - x) + "\" y=\"" +
           std::to_string(top - y + lineH * static_cast<int>(i) + lineH / 2) + "\" dominant-baseline=\"central\">" +
           XmlEscape(lines[i]) + "</tspan>";
    s += "</text></svg></g>";
  }
  s += "</g></g>";
  return s;
}

// widthOut is set before the early return, so the caller can place the digits whether or not an
// LCD is fitted. With no visible count, the glass is sized for 20 cells. The extra kDotPitch
// leaves a gap after the last cell.
std::string DrawLcd(const Front &fr, int x0, int y0, int *widthOut) {
  const host::PanelSnapshot &p = fr.panel;
  const unsigned cells = p.lcdVisibleChars > 0 ? p.lcdVisibleChars : 20;
  const int pad = 10;
  const int glassW = static_cast<int>(cells) * FrontLayout::kCellW + FrontLayout::kDotPitch + 2 * pad;
  const int glassH = FrontLayout::kCellH + 2 * pad;
  const int bezel = 8;
  *widthOut = glassW + 2 * bezel;
  const bool shows = LcdShows(fr);
  std::string s = "<g class=\"lcd\" data-fitted=\"" + std::string(fr.lcdFitted ? "1" : "0") + "\" data-on=\"" +
                  (shows ? "1" : "0") + "\" data-cursor=\"" + (p.lcdCursorOn ? "1" : "0") + "\" data-blink=\"" +
                  (p.lcdBlinkOn ? "1" : "0") + "\" data-text=\"" + XmlEscape(LcdLine(fr)) + "\" transform=\"translate(" +
                  std::to_string(x0) + "," + std::to_string(y0) + ")\">";
  s += Rect(0, 0, glassW + 2 * bezel, glassH + 2 * bezel, "#202020", " rx=\"6\"");
  if (!fr.lcdFitted) {
    s += "<text x=\"" + std::to_string(bezel + glassW / 2) + "\" y=\"" + std::to_string(bezel + glassH / 2) +
         "\" text-anchor=\"middle\" dominant-baseline=\"central\" fill=\"#808080\" font-size=\"12\" font-family=\"" +
         kFontFamily + "\">no LCD fitted</text></g>";
    return s;
  }
  s += Rect(bezel, bezel, glassW, glassH, shows ? kGlass : kGlassOff);
  if (shows) {
    const std::string key = CgramKey(p.lcdCgram);
    for (unsigned i = 0; i < cells; ++i) {
      const int cx = bezel + pad + static_cast<int>(i) * FrontLayout::kCellW;
      const int cy = bezel + pad;
      const uint8_t code = static_cast<uint8_t>(p.lcdRam[i]);
      uint8_t rows[8];
      const bool known =
          sim::Hd44780::CharacterPattern(code, reinterpret_cast<const uint8_t *>(p.lcdCgram.data()), rows);
      char codeText[8];
      std::snprintf(codeText, sizeof codeText, "0x%02X", code);
      s += "<g class=\"cell\" data-i=\"" + std::to_string(i) + "\" data-code=\"" + codeText + "\">";
      // The dot pattern fills the full 5 by 8 cell first, and a known glyph's lit dots are placed
      // over it.
      s += Rect(cx, cy, 5 * FrontLayout::kDotPitch, 8 * FrontLayout::kDotPitch, "url(#lcd-dots)");
      if (known) {
        const std::string id = GlyphId(code, key);
        s += "<use xlink:href=\"#" + id + "\" href=\"#" + id + "\" x=\"" + std::to_string(cx) + "\" y=\"" +
             std::to_string(cy) + "\"/>";
      } else {  // a code this ROM does not hold: an outline, not a guess
        s += "<rect class=\"nochar\" x=\"" + std::to_string(cx) + "\" y=\"" + std::to_string(cy) + "\" width=\"" +
             std::to_string(5 * FrontLayout::kDotPitch - 1) + "\" height=\"" +
             std::to_string(8 * FrontLayout::kDotPitch - 1) + "\" fill=\"none\" stroke=\"" + kDotLit + "\"/>";
      }
      // The cursor underlines the eighth dot row of the cell at lcdAddress, and blink covers that
      // whole cell at half opacity; both can show at once.
      if (p.lcdAddress == i && p.lcdCursorOn)
        s += Rect(cx, cy + 7 * FrontLayout::kDotPitch, 5 * FrontLayout::kDotPitch - 1, FrontLayout::kDotSize,
                  kDotLit, " class=\"cursor\"");
      if (p.lcdAddress == i && p.lcdBlinkOn)
        s += Rect(cx, cy, 5 * FrontLayout::kDotPitch - 1, 8 * FrontLayout::kDotPitch - 1, kDotLit,
                  " class=\"blink\" fill-opacity=\"0.5\"");
      s += "</g>";
    }
  }
  s += "</g>";
  return s;
}

// Builds a six-point hexagon with pointed tips at x0 and x1, centred on y and t thick. Vseg builds
// the same shape upright.
std::string Hseg(double x0, double x1, double y, double t) {
  return Num(x0) + "," + Num(y) + " " + Num(x0 + t / 2) + "," + Num(y - t / 2) + " " + Num(x1 - t / 2) + "," +
         Num(y - t / 2) + " " + Num(x1) + "," + Num(y) + " " + Num(x1 - t / 2) + "," + Num(y + t / 2) + " " +
         Num(x0 + t / 2) + "," + Num(y + t / 2);
}
std::string Vseg(double x, double y0, double y1, double t) {
  return Num(x) + "," + Num(y0) + " " + Num(x + t / 2) + "," + Num(y0 + t / 2) + " " + Num(x + t / 2) + "," +
         Num(y1 - t / 2) + " " + Num(x) + "," + Num(y1) + " " + Num(x - t / 2) + "," + Num(y1 - t / 2) + " " +
         Num(x - t / 2) + "," + Num(y0 + t / 2);
}

// Draws four digits side by side in one dark box padded by 10, each kDigitW wide and skewed by -6
// degrees. Segment geometry is in digit-local units: verticals at l and r, horizontals at top, mid
// and bot. Each segment is trimmed by gap so neighbouring segments do not touch.
std::string DrawDigits(const host::PanelSnapshot &p, int x0, int y0, int *widthOut) {
  const int pad = 10;
  const int w = 4 * FrontLayout::kDigitW + 2 * pad, h = FrontLayout::kDigitH + 2 * pad;
  *widthOut = w;
  std::string s = "<g class=\"digits\" transform=\"translate(" + std::to_string(x0) + "," + std::to_string(y0) + ")\">";
  s += Rect(0, 0, w, h, "#0c0c0c", " rx=\"6\"");
  // Segment bits: 0 b, 1 c, 2 d, 3 e, 4 f, 5 a, 6 g, 7 the decimal point.
  const double t = 7, l = 9, r = 33, top = 8, mid = 36, bot = 64, gap = 1.5;
  struct Seg {
    const char *name;
    int bit;
    std::string points;
  };
  const Seg segs[] = {
      {"a", 5, Hseg(l + gap, r - gap, top, t)},      {"b", 0, Vseg(r, top + gap, mid - gap, t)},
      {"c", 1, Vseg(r, mid + gap, bot - gap, t)},    {"d", 2, Hseg(l + gap, r - gap, bot, t)},
      {"e", 3, Vseg(l, mid + gap, bot - gap, t)},    {"f", 4, Vseg(l, top + gap, mid - gap, t)},
      {"g", 6, Hseg(l + gap, r - gap, mid, t)},
  };
  for (int i = 0; i < 4; ++i) {
    // A set bit lights its segment. For example, 0x3F sets bits 0 to 5 and lights b, c, d, e, f
    // and a, leaving g and the point dark.
    const uint8_t pat = p.segments[static_cast<size_t>(i)];
    char patText[8];
    std::snprintf(patText, sizeof patText, "0x%02X", pat);
    const int dx = pad + i * FrontLayout::kDigitW, dy = pad;
    s += "<g class=\"digit\" data-i=\"" + std::to_string(i) + "\" data-pattern=\"" + patText +
         "\" transform=\"translate(" + std::to_string(dx) + "," + std::to_string(dy) + ") skewX(-6)\">";
    for (const Seg &sg : segs) {
      const bool on = (pat >> sg.bit) & 1;
      s += "<polygon data-seg=\"" + std::string(sg.name) + "\" class=\"" + (on ? "on" : "off") + "\" fill=\"" +
           (on ? kSegOn : kSegOff) + "\" points=\"" + sg.points + "\"/>";
    }
    const bool dp = (pat >> 7) & 1;
    s += "<circle data-seg=\"dp\" class=\"" + std::string(dp ? "on" : "off") + "\" fill=\"" + (dp ? kSegOn : kSegOff) +
         "\" cx=\"" + Num(r + 7) + "\" cy=\"" + Num(bot) + "\" r=\"3.5\"/>";
    s += "</g>";
  }
  s += "</g>";
  return s;
}

struct Size {
  int w, h;
};

// Stacks the screen above the panel, with the LCD left of the digits, all spaced by kMargin, and
// reports the total size. The background rect is prepended so it is drawn beneath everything.
std::string Body(const Front &f, const Icon *icon, Size *size) {
  const int m = FrontLayout::kMargin;
  std::string s;
  s += "<g class=\"screen\">" + Rect(m, m, FrontLayout::kScreenW, FrontLayout::kScreenH, kScreenFill);
  s += DrawDialog(f.dialog, icon, m, m);
  s += "</g>";
  const int panelY = m + FrontLayout::kScreenH + m;
  int lcdW = 0, digitsW = 0;
  s += "<g class=\"panel\">";
  s += DrawLcd(f, m, panelY, &lcdW);
  s += DrawDigits(f.panel, m + lcdW + m, panelY, &digitsW);
  s += "</g>";
  // The panel row is as tall as the taller of two parts: the LCD, whose glass adds 2 * 10 padding
  // and 2 * 8 bezel, and the digit box.
  const int panelH = std::max(FrontLayout::kCellH + 2 * 10 + 16, FrontLayout::kDigitH + 20);
  // The width covers whichever is wider, the screen or the row of LCD and digits.
  size->w = std::max(2 * m + FrontLayout::kScreenW, m + lcdW + m + digitsW + m);
  size->h = panelY + panelH + m;
  return Rect(0, 0, size->w, size->h, "#2b2b2e", " class=\"background\"") + s;
}

std::string TimeAttr(const Front &f) {
  return "data-time-ns=\"" + std::to_string(f.timeNs) + "\"";
}

}  // namespace

// Multiplies in 64 bits and divides, rounding half away from zero; a zero divisor returns -1.
// MulDiv(8, 96, 72) = (768 + 36) / 72 = 11, and MulDiv(-5, 1, 2) = (-5 - 1) / 2 = -3.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const int64_t p = static_cast<int64_t>(a) * b;
  const int64_t half = (c < 0 ? -c : c) / 2;
  const int64_t q = ((p < 0) != (c < 0)) ? (p - half) / c : (p + half) / c;
  return static_cast<int>(q);
}

BaseUnits DialogBaseUnits(const std::wstring &face, int pointSize) {
  (void)face;
  // The box's screen has 96 pixels per inch. The face's cell height is 1.207
  // of its character height and its alphabet's average width 0.526 of it
  // (the dialog face's proportions; 8 points give the familiar 6 by 13).
  BaseUnits b;
  // A zero or negative size falls back to 8 points.
  const int points = pointSize > 0 ? pointSize : 8;
  // At 8 points this gives 11 pixels. The height is then (11 * 2472 + 1024) / 2048 = 13 and the
  // width (11 * 1078 + 1024) / 2048 = 6, each rounded to the nearest unit of 2048ths.
  b.emPx = MulDiv(points, 96, 72);
  b.height = (b.emPx * 2472 + 1024) / 2048;
  b.width = (b.emPx * 1078 + 1024) / 2048;
  return b;
}

// Snapshots the host's clock, dialog and panel. The per-control text and position lists and the
// display history are emptied, so a stored frame carries only the current state.
Front CaptureFront(bool lcdFitted) {
  Front f;
  f.timeNs = host::Clock().NowNs();
  f.dialog = host::Dialog();
  for (host::ControlState &c : f.dialog.controls) {
    c.texts.clear();
    c.positions.clear();
  }
  f.panel = host::Panel();
  f.panel.displayHistory.clear();
  f.lcdFitted = lcdFitted;
  return f;
}

// Reads an RT_GROUP_ICON directory. It has a 6-byte header with the entry count at offset 4, then
// 14-byte entries whose first byte is the width (0 meaning 256) and whose bytes 12 and 13 give the
// RT_ICON id. The last entry of the requested width is used, or entry 0 if none matches.
bool LoadIcon(HMODULE module, int id, int size, Icon *icon) {
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(id), RT_GROUP_ICON);
  if (group == nullptr) return false;
  const uint8_t *dir = static_cast<const uint8_t *>(LoadResource(module, group));
  const size_t dirSize = host::ResourceSize(module, group);
  if (dir == nullptr || dirSize < 6) return false;
  const unsigned count = Le16(dir + 4);
  if (dirSize < 6 + 14u * count || count == 0) return false;
  unsigned pick = 0;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned w = dir[6 + 14 * i] == 0 ? 256 : dir[6 + 14 * i];
    if (static_cast<int>(w) == size) pick = i;
  }
  const int imageId = Le16(dir + 6 + 14 * pick + 12);
  HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(imageId), RT_ICON);
  if (image == nullptr) return false;
  const uint8_t *bytes = static_cast<const uint8_t *>(LoadResource(module, image));
  if (bytes == nullptr) return false;
  return DecodeIconImage(bytes, host::ResourceSize(module, image), icon);
}

// Non-printable codes show as '?', and a dark or absent LCD gives spaces. The result always has
// lcdVisibleChars characters.
std::string LcdLine(const Front &f) {
  const unsigned n = f.panel.lcdVisibleChars;
  if (!LcdShows(f)) return std::string(n, ' ');
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(f.panel.lcdRam[i]);
    s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return s;
}

std::string FrontDefs(const std::vector<Front> &fronts, const Icon *icon) {
  std::vector<const Front *> all;
  for (const Front &f : fronts) all.push_back(&f);
  return Defs(all, icon);
}

// Emits no defs, so its glyph, dot-pattern and icon references resolve only if the page also holds
// FrontDefs for this front and icon. A non-empty attributes string is appended to the opening tag.
std::string FrontSvgElement(const Front &front, const Icon *icon, const std::string &attributes) {
  Size size{0, 0};
  const std::string body = Body(front, icon, &size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" +
         std::to_string(size.w) + "\" height=\"" + std::to_string(size.h) + "\" viewBox=\"0 0 " +
         std::to_string(size.w) + " " + std::to_string(size.h) + "\" " + TimeAttr(front) +
         (attributes.empty() ? "" : " " + attributes) + ">" + body + "</svg>";
}

std::string FrontSvg(const Front &front, const Icon *icon, const std::string &label) {
  Size size{0, 0};
  const std::string body = Body(front, icon, &size);
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" +
       std::to_string(size.w) + "\" height=\"" + std::to_string(size.h) + "\" viewBox=\"0 0 " +
       std::to_string(size.w) + " " + std::to_string(size.h) + "\" " + TimeAttr(front) + ">\n";
  // For example, timeNs 1500000000 prints as 1.500 s.
  char title[96];
  std::snprintf(title, sizeof title, "The box's front at %.3f s of virtual time",
                static_cast<double>(front.timeNs) / 1e9);
  s += "<title>" + std::string(title) + (label.empty() ? "" : ": " + XmlEscape(label)) + "</title>\n";
  // The stand-alone document carries its own defs for this one front.
  s += Defs({&front}, icon) + "\n" + body + "\n";
  if (!label.empty()) {
    // The label sits in the top margin, 4 pixels above the screen.
    s += "<text class=\"label\" x=\"" + std::to_string(FrontLayout::kMargin) + "\" y=\"" +
         std::to_string(FrontLayout::kMargin - 4) + "\" font-family=\"sans-serif\" font-size=\"11\" "
         "fill=\"#b00000\">" + XmlEscape(label) + "</text>\n";
  }
  s += "</svg>\n";
  return s;
}

// Captures outside the lock, then takes it to update the frame list and the display log together.
void FrontRecorder::Record() {
  Front f = CaptureFront(lcdFitted_);
  std::lock_guard<std::mutex> lock(mu_);
  // A change in the displayUpdates counter, not in the text, marks a display update.
  const bool displayUpdated = f.panel.displayUpdates != seenDisplayUpdates_;
  seenDisplayUpdates_ = f.panel.displayUpdates;
  const uint64_t timeNs = f.timeNs;
  const std::string displayText = f.panel.displayText;
  // A capture whose time is behind the last frame is raised to that time, so frames stay in time
  // order as FrontAt needs. The display log keeps the unadjusted time.
  if (!frames_.empty() && f.timeNs < frames_.back().timeNs) f.timeNs = frames_.back().timeNs;
  // Equal pictures apart from the time are not a change.
  std::string picture = FrontSvgElement(f, nullptr, "");
  // Erasing up to the first '>' removes the opening <svg> tag with its data-time-ns, so pictures
  // that differ only in time compare equal. The icon plays no part in this comparison.
  picture.erase(0, picture.find('>'));
  const bool changed = frames_.empty() || picture != lastPicture_;
  if (changed) {
    frames_.push_back(std::move(f));
    lastPicture_ = std::move(picture);
  }
  // The log entry stores the frame count at this point, after any push.
  if (displayUpdated) displayUpdates_.push_back({timeNs, displayText, frames_.size()});
}

std::vector<Front> FrontRecorder::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy taken under the lock, so callers can use it while recording continues.
  return frames_;
}

std::vector<FrontRecorder::DisplayUpdate> FrontRecorder::DisplayUpdates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return displayUpdates_;
}

// Picks the last frame at or before timeNs, relying on times ascending as Record keeps them. A
// time before every frame yields the first frame. With frames at 0, 5 and 9 ns, time 7 gives the
// one at 5.
const Front *FrontAt(const std::vector<Front> &frames, uint64_t timeNs) {
  if (frames.empty()) return nullptr;
  const Front *pick = &frames.front();
  for (const Front &f : frames)
    if (f.timeNs <= timeNs) pick = &f;
  return pick;
}

// Picks the last frame with a live, visible dialog, or the last frame if none has one; an empty
// list gives nullptr.
const Front *OutcomeFront(const std::vector<Front> &frames) {
  if (frames.empty()) return nullptr;
  const Front *pick = nullptr;
  for (const Front &f : frames)
    if (f.dialog.alive && f.dialog.visible) pick = &f;
  return pick ? pick : &frames.back();
}

}  // namespace pictures
