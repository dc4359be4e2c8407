#include "tools/qfu/quote.h"

#include <cstdio>
#include <cstring>

namespace qfu {

namespace {

bool Plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-_./:,=+@%", c) != nullptr;
}

// Length of the valid UTF-8 sequence of two or more bytes at `at`, or 0.
size_t Utf8Length(const std::string &s, size_t at) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Bytes written as printf's octal escapes, so that the line holds no byte a
// terminal acts on: "'"$(printf '\033')"'" for ESC.
std::string Printed(const std::string &bytes) {
  std::string out = "'\"$(printf '";
  for (const char c : bytes) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
    out += octal;
  }
  return out + "')\"'";
}

// A control character: C0 (but the newline, which "$(...)" would drop and
// a shell takes as it is inside quotes), DEL, and C1 (U+0080 to U+009F,
// which some terminals act on as they do on ESC).
bool Control(const std::string &s, size_t at, size_t n) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  if (n == 1) return (c < 0x20 && c != '\n') || c == 0x7F;
  return n == 2 && c == 0xC2 && static_cast<unsigned char>(s[at + 1]) < 0xA0;
}

}  // namespace

std::string ShellQuote(const std::string &word) {
  bool plain = !word.empty();
  for (const char c : word) plain = plain && Plain(c);
  if (plain) return word;
  std::string out = "'";
  for (size_t i = 0; i < word.size();) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    const size_t n = c < 0x80 ? 1 : Utf8Length(word, i);
    if (c == '\'') {
      out += "'\\''";
    } else if (n == 0 || Control(word, i, n)) {
      out += Printed(word.substr(i, n == 0 ? 1 : n));  // not UTF-8, or a control character
    } else {
      out.append(word, i, n);
    }
    i += n == 0 ? 1 : n;
  }
  return out + "'";
}

std::string ShellCommand(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words) out += (out.empty() ? "" : " ") + ShellQuote(w);
  return out;
}

}  // namespace qfu
