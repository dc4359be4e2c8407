// The texts made from the command table: --help of every command and group,
// the list of commands, and the manual page qfu(1).
#include <algorithm>
#include <sstream>

#include "sim/nand_faults.h"
#include "tools/qfu/command_table.h"
#include "tools/qfu/part.h"

namespace qfu {

namespace {

// A line is broken before any word that would take it past kWidth characters. A word is never
// split, so a word longer than the space left still sits alone on a line.
constexpr size_t kWidth = 79;
// Option help starts in this column when the first part (two spaces plus the label) is at most 19
// characters long. A longer label is followed by two spaces instead, and only its continuation
// lines are indented to this column.
constexpr size_t kOptionColumn = 21;

// A text's paragraphs, each on one line.
std::vector<std::string> Paragraphs(const char *text) {
  // Paragraphs are separated by "\n\n", and the newlines inside a paragraph become spaces.
  // Example: "a\nb\n\nc" gives "a b" and "c". A null text gives no paragraphs, and empty pieces,
  // such as one after a trailing "\n\n", are dropped.
  std::vector<std::string> out;
  const std::string all = text == nullptr ? "" : text;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find("\n\n", start);
    if (end == std::string::npos) end = all.size();
    std::string p = all.substr(start, end - start);
    std::replace(p.begin(), p.end(), '\n', ' ');
    if (!p.empty()) out.push_back(p);
    // This steps past the two-newline separator. At the last paragraph `end` is the size, so
    // `start` passes the end and the loop stops.
    start = end + 2;
  }
  return out;
}

// `text` filled to kWidth: the first line after `first`, the others indented
// by `indent` spaces.
std::string Fill(const std::string &text, size_t indent, const std::string &first) {
  // `line` tracks only the line being built, so its length decides where to break, while `out`
  // collects all lines. `lineEmpty` starts true even though `first` is already in `line`, so the
  // first word follows `first` with no space added. Example: with indent 17 and a 75-character
  // line, a 5-letter word needs 75+1+5 = 81 > 79, so it starts a new line of 17 spaces.
  std::string out = first, line = first;
  bool lineEmpty = true;
  std::istringstream words(text);
  std::string w;
  // Words are read on whitespace, so runs of spaces collapse to one space. An empty text yields
  // just `first` followed by a newline.
  while (words >> w) {
    if (!lineEmpty && line.size() + 1 + w.size() > kWidth) {
      out += "\n";
      line = std::string(indent, ' ');
      out += line;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += " ";
      line += " ";
    }
    out += w;
    line += w;
    lineEmpty = false;
  }
  return out + "\n";
}

std::string OptionLabel(const OptionSpec &o) {
  // Example: short name 'o', name "out" and argument "FILE" give "-o, --out FILE". Without a short
  // name the result is "--out FILE".
  std::string label = o.shortName != 0 ? std::string("-") + o.shortName + ", --" : "--";
  label += o.name;
  if (o.arg != nullptr) label += std::string(" ") + o.arg;
  return label;
}

std::string ExitList(const std::vector<ExitSpec> &exits) {
  size_t width = 0;
  // `width` is the longest status. Each status is padded to width+2 after two leading spaces, so
  // meanings start at column width+4. Example: for statuses "0" and "10", "0" gets three spaces,
  // and meanings start and wrap at column 6.
  for (const ExitSpec &e : exits) width = std::max(width, std::string(e.status).size());
  std::string out = "Exit status:\n";
  for (const ExitSpec &e : exits) {
    std::string first = "  " + std::string(e.status);
    first += std::string(width + 2 - std::string(e.status).size(), ' ');
    out += Fill(e.meaning, width + 4, first);
  }
  return out;
}

std::string CommandList(const std::string &group) {
  std::string out = "Commands:\n";
  for (const CommandSpec &c : CommandTable()) {
    const std::string words = c.words;
    // With a group, only commands whose words begin with the group word and a space are listed.
    // Example: group "dump" matches "dump pages" but not "dump" alone or "dumpall". An empty group
    // lists every command.
    if (!group.empty() && words.compare(0, group.size() + 1, group + " ") != 0) continue;
    std::string first = "  " + words;
    // Command names are padded to column 17. If the first part is already 17 or more characters,
    // two spaces are used instead; continuation lines are indented 17.
    first += std::string(first.size() < 17 ? 17 - first.size() : 2, ' ');
    out += Fill(c.summary, 17, first);
  }
  return out;
}

// roff: a backslash, a minus (every '-': options are copied from the page)
// and a line starting with a control character are escaped.
std::string Roff(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // The "\\&" prefix stops roff from reading a leading '.' or '\'' as a request. Only the first
  // character of the whole string is checked.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string RoffParagraphs(const char *text) {
  std::string out;
  for (const std::string &p : Paragraphs(text)) out += ".PP\n" + Roff(p) + "\n";
  return out;
}

std::string RoffExits(const std::vector<ExitSpec> &exits) {
  std::string out;
  for (const ExitSpec &e : exits) out += ".TP\n.B " + Roff(e.status) + "\n" + Roff(e.meaning) + "\n";
  return out;
}

std::string Upper(std::string s) {
  // This uppercases ASCII only, independent of locale, and is used for the .SH headings of the
  // commands.
  for (char &c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

}  // namespace

// The search is linear and compares the whole words string exactly. It returns the first match, or
// nullptr when no command matches.
const CommandSpec *FindCommand(const std::string &words) {
  for (const CommandSpec &c : CommandTable()) {
    if (words == c.words) return &c;
  }
  return nullptr;
}

const GroupSpec *FindGroup(const std::string &word) {
  for (const GroupSpec &g : GroupTable()) {
    if (word == g.word) return &g;
  }
  return nullptr;
}

std::vector<OptionDef> ParserOptions(const CommandSpec &command) {
  std::vector<OptionDef> out;
  for (const OptionSpec &o : command.options) out.push_back({o.name, o.arg != nullptr, o.repeatable, o.shortName});
  return out;
}

// Each kind has its own source: kPart lists the part names, and kFault lists the fault kind names.
// kCommand gives each distinct first word in table order; find returning npos makes substr take
// the whole words string. kWords splits `words` on whitespace. Any other kind, or a null `words`,
// gives an empty list.
std::vector<std::string> CompletionWords(Completes completes, const char *words) {
  std::vector<std::string> out;
  if (completes == Completes::kPart) {
    for (const PartInfo &p : Parts()) out.push_back(p.name);
  } else if (completes == Completes::kFault) {
    out = sim::NandFaultKindNames();
  } else if (completes == Completes::kCommand) {
    for (const CommandSpec &c : CommandTable()) {
      const std::string first = std::string(c.words).substr(0, std::string(c.words).find(' '));
      if (std::find(out.begin(), out.end(), first) == out.end()) out.push_back(first);
    }
  } else if (completes == Completes::kWords && words != nullptr) {
    std::istringstream in(words);
    for (std::string w; in >> w;) out.push_back(w);
  }
  return out;
}

std::string MainHelp() {
  std::string out = "Usage: qfu <command> [options]\n\n";
  for (const std::string &p : Paragraphs(ProgramAbout())) out += Fill(p, 0, "") + "\n";
  out += CommandList("") + "\n";
  out += "'qfu <command> --help' (or 'qfu help <command>') describes a command.\n\n";
  return out + ExitList(ProgramExits());
}

std::string GroupHelp(const GroupSpec &group) {
  std::string out = std::string("Usage: ") + group.usage + "\n\n" + CommandList(group.word);
  for (const std::string &p : Paragraphs(group.note)) out += "\n" + Fill(p, 0, "");
  return out;
}

std::string CommandHelp(const CommandSpec &c) {
  std::string out;
  // The first usage line gets "Usage: ". Later lines get seven spaces, the same length, so all
  // usage lines line up.
  for (size_t i = 0; i < c.usage.size(); ++i) out += (i == 0 ? "Usage: " : "       ") + std::string(c.usage[i]) + "\n";
  for (const std::string &p : Paragraphs(c.about)) out += "\n" + Fill(p, 0, "");
  if (!c.options.empty()) {
    out += "\nOptions:\n";
    for (const OptionSpec &o : c.options) {
      std::string first = "  " + OptionLabel(o);
      first += first.size() + 2 <= kOptionColumn ? std::string(kOptionColumn - first.size(), ' ') : "  ";
      out += Fill(o.help, kOptionColumn, first);
    }
  }
  for (const std::string &p : Paragraphs(c.more)) out += "\n" + Fill(p, 0, "");
  if (!c.exits.empty()) out += "\n" + ExitList(c.exits);
  return out;
}

std::string ManPage() {
  std::string out = ".\\\" qfu(1), made by 'qfu help --man' from the texts of 'qfu --help'.\n";
  // The date field of .TH is left empty. The NAME line uses "\\-", as roff expects between the
  // name and the summary.
  out += ".TH QFU 1 \"\" \"qfu\" \"User Commands\"\n.SH NAME\nqfu \\- " + Roff(ProgramSummary()) + "\n";
  out += ".SH SYNOPSIS\n.nf\n";
  for (const CommandSpec &c : CommandTable()) {
    for (const char *u : c.usage) out += Roff(u) + "\n";
  }
  out += ".fi\n.SH DESCRIPTION\n" + RoffParagraphs(ProgramAbout());
  out += ".PP\nEach command is described in a section of its own below, as 'qfu COMMAND \\-\\-help' "
         "describes it.\n.SH COMMANDS\n";
  for (const CommandSpec &c : CommandTable()) out += ".TP\n.B qfu " + Roff(c.words) + "\n" + Roff(c.summary) + "\n";
  for (const CommandSpec &c : CommandTable()) {
    // The heading is quoted because it contains spaces, for example "QFU DUMP PAGES".
    out += ".SH \"" + Upper(std::string("qfu ") + c.words) + "\"\n.nf\n";
    for (const char *u : c.usage) out += Roff(u) + "\n";
    out += ".fi\n" + RoffParagraphs(c.about);
    if (!c.options.empty()) {
      out += ".SS Options\n";
      for (const OptionSpec &o : c.options) {
        out += ".TP\n";
        if (o.shortName != 0) out += "\\fB\\-" + std::string(1, o.shortName) + "\\fR, ";
        out += "\\fB\\-\\-" + Roff(o.name) + "\\fR";
        if (o.arg != nullptr) out += " \\fI" + Roff(o.arg) + "\\fR";
        out += "\n" + Roff(o.help) + "\n";
      }
    }
    out += RoffParagraphs(c.more);
    if (!c.exits.empty()) out += ".SS \"Exit status\"\n" + RoffExits(c.exits);
  }
  out += ".SH \"EXIT STATUS\"\n" + RoffExits(ProgramExits());
  return out;
}

}  // namespace qfu
