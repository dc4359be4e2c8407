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

}  // namespace

std::string ShellQuote(const std::string &word) {
  bool plain = !word.empty();
  for (const char c : word) plain = plain && Plain(c);
  if (plain) return word;
  std::string out = "'";
  for (size_t i = 0; i < word.size();) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (c == '\'') {
      out += "'\\''";
      ++i;
    } else if (c < 0x80) {
      out += word[i++];
    } else if (const size_t n = Utf8Length(word, i)) {
      out.append(word, i, n);
      i += n;
    } else {
      char octal[24];
      std::snprintf(octal, sizeof octal, "'\"$(printf '\\%03o')\"'", c);
      out += octal;
      ++i;
    }
  }
  return out + "'";
}

std::string ShellCommand(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words) out += (out.empty() ? "" : " ") + ShellQuote(w);
  return out;
}

}  // namespace qfu
