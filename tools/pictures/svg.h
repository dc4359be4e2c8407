// Small helpers for writing SVG and HTML text.
#ifndef TOOLS_PICTURES_SVG_H
#define TOOLS_PICTURES_SVG_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/debug_output.h"

namespace pictures {

// Text for an XML text node or attribute value: & < > " escaped, control
// characters other than tab and line feed dropped.
inline std::string XmlEscape(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n') break;
        out += ch;
    }
  }
  return out;
}

// A wide string (the box's texts) as UTF-8, as the debug output gives it.
inline std::string Utf8(const std::wstring &w) {
  return host::DebugOutput::ToUtf8(w);
}

inline std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

inline std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace pictures

#endif  // TOOLS_PICTURES_SVG_H
