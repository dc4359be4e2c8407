// The storage volumes as the box sees them, handed from qfu to the box
// program under Wine. qfu walks the card folders with the Linux box's own
// rules (host/fs.h: names decoded from the host's bytes, links followed only
// while they stay on their volume, FIFOs and devices present but not files)
// and writes what it found: each volume, each folder's entries in the box's
// listing order, and for each file the name of a link to it in a staging
// folder. The box program resolves every path the updater gives against
// this view, with the same component rules as the Linux box (separator '\'
// or '/', "." and ".." refused, the exact name first, then the first that
// differs only in ASCII or Latin-1 case), and opens the file through its
// staging link. So names Windows cannot hold (con, "a?b", "rel.", a newline,
// a stray byte) and links leading off the card are what they are on the
// Linux box. Header only: built into qfu and into the Windows program.
#ifndef WINBOX_CARD_VIEW_H
#define WINBOX_CARD_VIEW_H

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cardview {

// Win32's error codes, as the box's calls set them.
constexpr uint32_t kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5;

enum class Kind : char {
  kFolder = 'd',
  kFile = 'f',
  kOther = 'o',  // a FIFO, device or socket: listed by no one, opened as no file
  kGone = 'g',   // a link leading off its volume, or nowhere: not there at all
};

using Name = std::u32string;
using Entry = std::pair<Name, int>;  // a name and the node it leads to

struct Node {
  Kind kind = Kind::kGone;
  uint64_t size = 0;
  int64_t mtime = 0;           // seconds since 1970
  std::string staged;          // a file's link in the staging folder
  std::vector<Entry> entries;  // a folder's, in the box's listing order
};

struct View {
  std::vector<Entry> volumes;  // the root, in the box's order
  std::vector<Node> nodes;
};

inline std::string Utf8(const Name &name) {
  std::string out;
  for (char32_t c : name) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Only what Utf8 writes is read back.
inline Name FromUtf8(const std::string &text) {
  Name out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    char32_t v = extra == 0 ? c : c & (0x3Fu >> extra);
    for (size_t k = 1; k <= extra && i + k < text.size(); ++k)
      v = v << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    out += v;
    i += extra + 1;
  }
  return out;
}

// Names as hex digits of their UTF-8 bytes: any name, one token.
inline std::string Hex(const Name &name) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char b : Utf8(name)) {
    out += kDigits[static_cast<unsigned char>(b) >> 4];
    out += kDigits[static_cast<unsigned char>(b) & 15];
  }
  return out.empty() ? "-" : out;
}

inline bool FromHex(const std::string &hex, Name *name) {
  if (hex == "-") return name->clear(), true;
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char h = hex[i + k];
      const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    bytes += static_cast<char>(v);
  }
  *name = FromUtf8(bytes);
  return true;
}

// One line a node ("n KIND SIZE MTIME STAGED"), an entry of the last node
// ("e NAME NODE") or a volume ("v NAME NODE").
inline std::string Format(const View &view) {
  std::ostringstream out;
  out << "qfu-card-view 1\n";
  for (const Entry &v : view.volumes) out << "v " << Hex(v.first) << ' ' << v.second << '\n';
  for (const Node &n : view.nodes) {
    out << "n " << static_cast<char>(n.kind) << ' ' << n.size << ' ' << n.mtime << ' '
        << (n.staged.empty() ? "-" : n.staged) << '\n';
    for (const Entry &e : n.entries) out << "e " << Hex(e.first) << ' ' << e.second << '\n';
  }
  return out.str();
}

inline bool Parse(const std::string &text, View *view) {
  *view = View();
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "qfu-card-view 1") return false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string what, a;
    fields >> what >> a;
    if (what == "n") {
      Node n;
      if (a.size() != 1) return false;
      n.kind = static_cast<Kind>(a[0]);
      fields >> n.size >> n.mtime >> n.staged;
      if (n.staged == "-") n.staged.clear();
      view->nodes.push_back(n);
    } else if (what == "e" || what == "v") {
      Entry e;
      if (!FromHex(a, &e.first) || !(fields >> e.second)) return false;
      if (what == "v") {
        view->volumes.push_back(e);
      } else if (!view->nodes.empty()) {
        view->nodes.back().entries.push_back(e);
      } else {
        return false;
      }
    } else if (!line.empty()) {
      return false;
    }
    if (!fields && !fields.eof()) return false;
  }
  for (const Entry &v : view->volumes)
    if (v.second < 0 || static_cast<size_t>(v.second) >= view->nodes.size()) return false;
  for (const Node &n : view->nodes)
    for (const Entry &e : n.entries)
      if (e.second < 0 || static_cast<size_t>(e.second) >= view->nodes.size()) return false;
  return true;
}

// ---- the box's path rules ----

inline std::vector<Name> SplitPath(const Name &path) {
  std::vector<Name> parts;
  Name cur;
  for (char32_t c : path) {
    if (c == U'\\' || c == U'/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

inline char32_t Fold(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;  // Latin-1 capitals
  return c;
}

inline bool FoldEqual(const Name &a, const Name &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

inline bool MatchPattern(const char32_t *pat, const char32_t *name) {
  while (*pat) {
    if (*pat == U'*') {
      while (*pat == U'*') ++pat;
      if (*pat == 0) return true;
      for (const char32_t *n = name; *n; ++n)
        if (MatchPattern(pat, n)) return true;
      return false;
    }
    if (*name == 0) return false;
    if (*pat != U'?' && Fold(*pat) != Fold(*name)) return false;
    ++pat;
    ++name;
  }
  return *name == 0;
}

// Follows the first `count` components: the node they lead to, -1 for the
// root itself, or -2 with the box's error (a component missing, not a folder
// where one is needed, ".", "..", or a link off the card).
inline int Walk(const View &view, const std::vector<Name> &parts, size_t count, uint32_t *error) {
  int at = -1;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t missing = i + 1 == count ? kFileNotFound : kPathNotFound;
    const Name &part = parts[i];
    if (part == U"." || part == U"..") {
      *error = kPathNotFound;
      return -2;
    }
    const std::vector<Entry> *entries = &view.volumes;
    if (at >= 0) entries = &view.nodes[static_cast<size_t>(at)].entries;  // none unless a folder
    int match = -1;
    for (const Entry &e : *entries) {
      if (at >= 0 && e.first == part) {  // volumes: the first in any case
        match = e.second;
        break;
      }
      if (match < 0 && FoldEqual(e.first, part)) match = e.second;
    }
    if (match < 0 || view.nodes[static_cast<size_t>(match)].kind == Kind::kGone) {
      *error = missing;
      return -2;
    }
    at = match;
  }
  return at;
}

}  // namespace cardview

#endif  // WINBOX_CARD_VIEW_H
