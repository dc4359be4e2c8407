// The one description of qfu's command line: every command with its words,
// usage lines, text, options (value names, descriptions, what a value
// completes to) and exit statuses. The option parser, --help, 'qfu help',
// the "did you mean" hints, the manual page and the shell completion are
// all made from it, so none of them can say something the others do not.
#ifndef TOOLS_QFU_COMMAND_TABLE_H
#define TOOLS_QFU_COMMAND_TABLE_H

#include <string>
#include <vector>

#include "tools/qfu/cli.h"

namespace qfu {

// What a value (an option's, or a positional argument) completes to.
enum class Completes {
  kNothing,  // free text or numbers
  kFile,
  kFolder,
  kPart,      // the part names (part.h)
  kFault,     // the fault kinds (sim/nand_faults.h)
  kWords,     // the words of OptionSpec::words
  kCommand,   // a command's words (qfu help CMD)
};

struct OptionSpec {
  const char *name;  // without the leading "--"
  const char *arg;   // the value's name ("DIR"); nullptr for a flag
  const char *help;  // what it does: one paragraph, filled to the width
  bool repeatable = false;
  Completes completes = Completes::kNothing;
  const char *words = nullptr;  // kWords: the values, separated by spaces
  char shortName = 0;           // 'o' for -o, or 0
};

struct ExitSpec {
  const char *status;  // "0", "128+N"
  const char *meaning;
};

struct CommandSpec {
  const char *words;    // "flash info"
  const char *summary;  // one line, for the list of commands
  std::vector<const char *> usage;  // each after "Usage: "
  // Paragraphs separated by "\n\n"; a paragraph's own line breaks are spaces.
  const char *about;
  std::vector<OptionSpec> options;
  const char *more;  // paragraphs after the options (may be "")
  std::vector<ExitSpec> exits;
  Completes positionals = Completes::kNothing;
  const char *positionalWords = nullptr;  // kWords
  int (*run)(const Args &args) = nullptr;
};

// The groups of two-word commands ("flash", "media"): their own usage line
// and a note after the list of their commands.
struct GroupSpec {
  const char *word;
  const char *usage;
  const char *note;
};

const std::vector<CommandSpec> &CommandTable();
const std::vector<GroupSpec> &GroupTable();
// The whole program: what qfu is, the notes after the list of commands and
// the exit statuses every command shares.
const char *ProgramSummary();
const char *ProgramAbout();
const std::vector<ExitSpec> &ProgramExits();

// nullptr when no command has these words.
const CommandSpec *FindCommand(const std::string &words);
const GroupSpec *FindGroup(const std::string &word);
// The parser's view of a command's options.
std::vector<OptionDef> ParserOptions(const CommandSpec &command);
// The values of a list of space-separated words, or of a kind of value that
// has a fixed list (parts, fault kinds); empty for the others.
std::vector<std::string> CompletionWords(Completes completes, const char *words);

// The texts made from the table.
std::string MainHelp();
std::string GroupHelp(const GroupSpec &group);
std::string CommandHelp(const CommandSpec &command);
std::string ManPage();  // qfu(1), roff
std::string BashCompletion();
std::string ZshCompletion();

}  // namespace qfu

#endif  // TOOLS_QFU_COMMAND_TABLE_H
