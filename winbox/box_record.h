// The record of one run of the box program: what its dialog showed (each
// control's texts and progress positions, in the order each control took
// them, with the box's virtual time), the front panel at the end and the
// virtual time the run took. Written alike by qfu for the simulated Linux box
// and by the Windows-side layer of the box program run under Wine, so that
// the two runs compare as files. Header only, C++17 and the standard library:
// both builds include it.
//
// Format (UTF-8 text, one item a line, strings in double quotes with \\, \",
// \r, \n, \t and \xHH escaped):
//   dialog created|none
//   control <id> "<template text>"        each control with an id, by id
//   text <id> <ms> "<text>"               every text set, by control, in order
//   pos <id> <position>                   every position the bar took, in order
// A text is set by the worker's call, which waits for the dialog thread: its
// time is the worker's. A position comes in a posted message, which the
// dialog thread takes whenever it gets to it: it has no time of its own.
//   result <value>                        the value the dialog ended with
//   lcd "<visible line>"
//   display "<reading>"
//   flash <reads> <programs> <erases>     the chip's operations
//   clock <ms>                            virtual time when the program returned
//   trace "<debug output>"                as emitted, line ends untouched (added by qfu)
#ifndef WINBOX_BOX_RECORD_H
#define WINBOX_BOX_RECORD_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace boxrecord {

struct Stamped {
  uint64_t ms = 0;
  std::string text;  // UTF-8
  int pos = 0;
};

struct Control {
  std::string initial;             // the template's text
  std::vector<Stamped> texts;      // each text set, in order
  std::vector<Stamped> positions;  // each position taken, in order
};

struct Record {
  bool dialogCreated = false;
  std::map<int, Control> controls;  // controls with an id
  long long result = 0;
  std::string lcd, display;
  unsigned long long reads = 0, programs = 0, erases = 0;
  uint64_t clockMs = 0;
  std::string trace;  // UTF-8
};

inline std::string Quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

inline std::string Format(const Record &r) {
  std::string out = std::string("dialog ") + (r.dialogCreated ? "created" : "none") + "\n";
  for (const auto &[id, c] : r.controls)
    out += "control " + std::to_string(id) + " " + Quote(c.initial) + "\n";
  for (const auto &[id, c] : r.controls)
    for (const Stamped &t : c.texts)
      out += "text " + std::to_string(id) + " " + std::to_string(t.ms) + " " + Quote(t.text) + "\n";
  for (const auto &[id, c] : r.controls)
    for (const Stamped &p : c.positions)
      out += "pos " + std::to_string(id) + " " + std::to_string(p.pos) + "\n";
  if (r.dialogCreated) out += "result " + std::to_string(r.result) + "\n";
  out += "lcd " + Quote(r.lcd) + "\n";
  out += "display " + Quote(r.display) + "\n";
  out += "flash " + std::to_string(r.reads) + " " + std::to_string(r.programs) + " " +
         std::to_string(r.erases) + "\n";
  out += "clock " + std::to_string(r.clockMs) + "\n";
  if (!r.trace.empty()) out += "trace " + Quote(r.trace) + "\n";
  return out;
}

// Parses what Format wrote; false for anything else.
inline bool Parse(const std::string &text, Record *r) {
  *r = Record();
  size_t at = 0;
  auto unquote = [](const std::string &line, size_t from, std::string *out) {
    if (from >= line.size() || line[from] != '"') return false;
    out->clear();
    for (size_t i = from + 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') return i + 1 == line.size();
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (++i >= line.size()) return false;
      switch (line[i]) {
        case 'r':
          *out += '\r';
          break;
        case 'n':
          *out += '\n';
          break;
        case 't':
          *out += '\t';
          break;
        case 'x': {
          unsigned v = 0;
          if (i + 2 >= line.size() || std::sscanf(line.substr(i + 1, 2).c_str(), "%2x", &v) != 1)
            return false;
          *out += static_cast<char>(v);
          i += 2;
          break;
        }
        default:
          *out += line[i];
      }
    }
    return false;
  };
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    int id = 0, n = 0, pos = 0;
    unsigned long long ms = 0;
    long long value = 0;
    std::string s;
    if (line == "dialog created" || line == "dialog none") {
      r->dialogCreated = line == "dialog created";
    } else if (std::sscanf(line.c_str(), "control %d %n", &id, &n) == 1 && n > 0) {
      if (!unquote(line, static_cast<size_t>(n), &s)) return false;
      r->controls[id].initial = s;
    } else if (std::sscanf(line.c_str(), "text %d %llu %n", &id, &ms, &n) == 2 && n > 0) {
      if (!unquote(line, static_cast<size_t>(n), &s)) return false;
      r->controls[id].texts.push_back({ms, s, 0});
    } else if (std::sscanf(line.c_str(), "pos %d %d", &id, &pos) == 2) {
      r->controls[id].positions.push_back({0, "", pos});
    } else if (std::sscanf(line.c_str(), "result %lld", &value) == 1) {
      r->result = value;
    } else if (line.compare(0, 4, "lcd ") == 0) {
      if (!unquote(line, 4, &r->lcd)) return false;
    } else if (line.compare(0, 6, "trace ") == 0) {
      if (!unquote(line, 6, &r->trace)) return false;
    } else if (line.compare(0, 8, "display ") == 0) {
      if (!unquote(line, 8, &r->display)) return false;
    } else if (std::sscanf(line.c_str(), "flash %llu %llu %llu", &r->reads, &r->programs, &r->erases) == 3) {
    } else if (std::sscanf(line.c_str(), "clock %llu", &ms) == 1) {
      r->clockMs = ms;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace boxrecord

#endif  // WINBOX_BOX_RECORD_H
