// qfu completion bash|zsh: completion scripts made from the command table.
#include <algorithm>

#include "tools/qfu/command_table.h"

namespace qfu {

namespace {

// Puts `sep` between consecutive words, so {"a", "b"} with "|" gives "a|b"; an empty list gives an
// empty string.
std::string Join(const std::vector<std::string> &words, const std::string &sep = " ") {
  std::string out;
  for (const std::string &w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

std::string FirstWord(const std::string &words) {
  // A name with no space comes back whole, because find gives npos and substr then takes the rest;
  // "flash info" gives "flash".
  return words.substr(0, words.find(' '));
}

bool IsGroup(const std::string &word) {
  return FindGroup(word) != nullptr;
}

// The second words of a group's commands ("new info ...").
std::vector<std::string> SecondWords(const std::string &group) {
  std::vector<std::string> out;
  for (const CommandSpec &c : CommandTable()) {
    const std::string w = c.words;
    // Matches only names that begin with the group word and a space, so for "flash" the entry
    // "flash new" yields "new" while "flashx y" is skipped; results keep the table's order.
    if (w.compare(0, group.size() + 1, group + " ") == 0) out.push_back(w.substr(group.size() + 1));
  }
  return out;
}

// A fault kind as completion offers it: "powercut:" for one that takes
// parameters, "wp" alone.
std::vector<std::string> FaultWords() {
  std::vector<std::string> out;
  // Only "wp" is offered bare; every other kind gets a trailing colon so the user goes straight on
  // to its parameters, as in "powercut:".
  for (const std::string &k : CompletionWords(Completes::kFault, nullptr)) out.push_back(k == "wp" ? k : k + ":");
  return out;
}

std::string SingleQuoted(const std::string &text) {
  std::string out = "'";
  // Each quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s', which the
  // shell reads back as the original text.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The start of an option's help, for zsh's list: up to the first
// parenthesis, colon or semicolon, without brackets.
std::string ShortHelp(const std::string &help) {
  // With none of the three characters present, find_first_of gives npos and the whole help is
  // kept; "128 or 256 (default): ..." is cut to "128 or 256 ", whose trailing space the loop below
  // drops.
  std::string out = help.substr(0, help.find_first_of("(:;"));
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == '[' || c == ']'; }), out.end());
  while (!out.empty() && (out.back() == ' ' || out.back() == ',')) out.pop_back();
  // Text over 70 characters is cut at the last space at or before position 70; with no such space
  // rfind gives npos and the text stays whole.
  if (out.size() > 70) out = out.substr(0, out.rfind(' ', 70));
  return out;
}

// bash: what `kind` offers for the word "$cur".
std::string BashValues(Completes kind, const char *words) {
  switch (kind) {
    case Completes::kFile:
      return "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
    case Completes::kFolder:
      return "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\"))";
    case Completes::kFault:
      // nospace stops bash adding a space after a match such as "powercut:", so parameters can
      // follow at once.
      return "compopt -o nospace 2>/dev/null; COMPREPLY=($(compgen -W " + SingleQuoted(Join(FaultWords())) +
             " -- \"$cur\"))";
    case Completes::kNothing:
      return "COMPREPLY=()";
    default:
      return "COMPREPLY=($(compgen -W " + SingleQuoted(Join(CompletionWords(kind, words))) + " -- \"$cur\"))";
  }
}

// zsh: the action of an _arguments spec.
std::string ZshAction(Completes kind, const char *words) {
  switch (kind) {
    case Completes::kFile:
      return "_files";
    case Completes::kFolder:
      return "_files -/";
    case Completes::kFault:
      return "_qfu_faults";
    case Completes::kNothing:
      return " ";
    default:
      return "(" + Join(CompletionWords(kind, words)) + ")";
  }
}

}  // namespace

std::string BashCompletion() {
  std::string s =
      "# bash completion for qfu, made by 'qfu completion bash' from the texts of 'qfu --help'.\n"
      "_qfu() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} opt=\n"
      "  # bash splits '--part=x' and 'powercut:op=1' into words of their own.\n"
      "  if [[ $cur == = ]]; then opt=$prev; cur=\n"
      "  elif [[ $prev == = ]]; then opt=${COMP_WORDS[COMP_CWORD-2]}\n"
      "  elif [[ $prev == : || $cur == : ]]; then COMPREPLY=(); return\n"
      "  elif [[ $prev == -* ]]; then opt=$prev; fi\n"
      "  local cmd= i=1 w\n"
      "  while ((i < COMP_CWORD)); do\n"
      "    w=${COMP_WORDS[i]}\n"
      "    case \"${cmd:+$cmd }$w\" in\n";
  // Full command names are tried before group words: "qfu flash info F" walks flash (group,
  // cmd=flash), then "flash info" (command), then stops at F; "sweep merge" is reached the same
  // way from cmd=sweep.
  std::vector<std::string> commands, groups;
  for (const CommandSpec &c : CommandTable()) commands.push_back(SingleQuoted(c.words));
  for (const GroupSpec &g : GroupTable()) groups.push_back(g.word);
  s += "      " + Join(commands, "|") + ") cmd=\"${cmd:+$cmd }$w\";;\n";
  s += "      " + Join(groups, "|") + ") cmd=$w;;\n";
  // Any word that extends no name ends the walk, leaving i at the first word past the command's
  // name.
  s += "      *) break;;\n    esac\n    ((i++))\n  done\n";
  // The next word of a command's name.
  std::vector<std::string> top;
  for (const std::string &w : CompletionWords(Completes::kCommand, nullptr)) top.push_back(w);
  // Names are offered only while every earlier word belonged to the name and the current word is
  // no option; a full command such as run matches no arm here and falls through to its options.
  s += "  if ((i == COMP_CWORD)) && [[ $cur != -* ]]; then\n    case $cmd in\n";
  s += "      '') COMPREPLY=($(compgen -W " + SingleQuoted(Join(top)) + " -- \"$cur\")); return;;\n";
  for (const GroupSpec &g : GroupTable())
    s += "      " + std::string(g.word) + ") COMPREPLY=($(compgen -W " + SingleQuoted(Join(SecondWords(g.word))) +
         " -- \"$cur\")); return;;\n";
  s += "    esac\n  fi\n";
  // An option's value.
  s += "  if [[ -n $opt ]]; then\n    case \"$cmd $opt\" in\n";
  for (const CommandSpec &c : CommandTable()) {
    for (const OptionSpec &o : c.options) {
      // Flags take no value, so they get no arm; a flag just before the cursor falls through to
      // the option list.
      if (o.arg == nullptr) continue;
      std::string names = SingleQuoted(std::string(c.words) + " --" + o.name);
      if (o.shortName != 0) names += "|" + SingleQuoted(std::string(c.words) + " -" + o.shortName);
      s += "      " + names + ") " + BashValues(o.completes, o.words) + "; return;;\n";
    }
  }
  s += "    esac\n  fi\n";
  // The options of the command, or its positional arguments.
  s += "  case $cmd in\n";
  for (const CommandSpec &c : CommandTable()) {
    std::vector<std::string> options = {"--help"};
    for (const OptionSpec &o : c.options) {
      options.push_back(std::string("--") + o.name);
      if (o.shortName != 0) options.push_back(std::string("-") + o.shortName);
    }
    s += "    " + SingleQuoted(c.words) + ")\n";
    s += "      if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W " + SingleQuoted(Join(options)) +
         " -- \"$cur\")); else " + BashValues(c.positionals, c.positionalWords) + "; fi;;\n";
  }
  s += "  esac\n}\ncomplete -F _qfu qfu\n";
  return s;
}

std::string ZshCompletion() {
  std::string s =
      "#compdef qfu\n"
      "# zsh completion for qfu, made by 'qfu completion zsh' from the texts of 'qfu --help'.\n"
      "_qfu_faults() {\n";
  // Kinds with parameters go to a compadd with -S '' so zsh adds no space after the colon; wp is
  // added apart with the usual suffix.
  std::vector<std::string> withParameters;
  for (const std::string &w : FaultWords())
    if (w.back() == ':') withParameters.push_back(SingleQuoted(w));
  s += "  compadd -S '' -- " + Join(withParameters) + "\n  compadd -- wp\n}\n\n_qfu() {\n";
  s += "  if (( CURRENT == 2 )); then\n    local -a commands=(\n";
  std::vector<std::string> seen;
  for (const CommandSpec &c : CommandTable()) {
    const std::string first = FirstWord(c.words);
    // Several entries share a first word (flash new, flash info, sweep, sweep merge), so each word
    // is listed once, with the summary of its first entry in table order.
    if (std::find(seen.begin(), seen.end(), first) != seen.end()) continue;
    seen.push_back(first);
    // For a group word the summary is replaced by its second words, such as "commands: new" for
    // media.
    const std::string summary = IsGroup(first) ? "commands: " + Join(SecondWords(first), ", ") : c.summary;
    s += "      " + SingleQuoted(first + ":" + summary) + "\n";
  }
  s += "    )\n    _describe -t commands 'qfu command' commands\n    return\n  fi\n";
  s += "  local cmd=$words[2] n=2\n";
  s += "  if [[ $cmd == (" + Join([] {
         std::vector<std::string> g;
         for (const GroupSpec &group : GroupTable()) g.push_back(group.word);
         return g;
       }(), "|") + ") ]]; then\n";
  s += "    if (( CURRENT == 3 )); then\n      local -a sub\n      case $cmd in\n";
  for (const GroupSpec &g : GroupTable()) {
    s += "        " + std::string(g.word) + ") sub=(";
    for (const CommandSpec &c : CommandTable()) {
      const std::string w = c.words;
      if (w.compare(0, std::string(g.word).size() + 1, std::string(g.word) + " ") == 0)
        s += " " + SingleQuoted(w.substr(w.find(' ') + 1) + ":" + c.summary);
    }
    s += " );;\n";
  }
  s += "      esac\n      _describe -t commands \"qfu $cmd command\" sub\n      return\n    fi\n";
  s += "    cmd=\"$cmd $words[3]\"; n=3\n";
  // sweep is no group, so its two-word command "sweep merge" is recognised here by hand.
  s += "  elif [[ $cmd == sweep && $words[3] == merge ]]; then\n    cmd='sweep merge'; n=3\n  fi\n";
  // Drops the words before the command's last name word and lowers CURRENT by the same count, so
  // _arguments sees that word as words[1]; "qfu flash info F" with n=3 leaves (info F) and lowers
  // CURRENT by 2.
  s += "  words=(\"${(@)words[n,-1]}\"); (( CURRENT -= n - 1 ))\n  case $cmd in\n";
  for (const CommandSpec &c : CommandTable()) {
    s += "    " + SingleQuoted(c.words) + ")\n      _arguments -S \\\n";
    for (const OptionSpec &o : c.options) {
      const std::string help = "[" + ShortHelp(o.help) + "]";
      // A value is written as :ARG:action, for example :NAME: with the part action for --part;
      // flags get none.
      const std::string value = o.arg == nullptr ? "" : ":" + std::string(o.arg) + ":" + ZshAction(o.completes, o.words);
      const std::string repeat = o.repeatable ? "*" : "";
      // A long option that takes a value gets a trailing = so zsh also accepts the value after an
      // equals sign, as in --part=nand512.
      s += "        " + SingleQuoted(repeat + "--" + o.name + (o.arg ? "=" : "") + help + value) + " \\\n";
      if (o.shortName != 0)
        s += "        " + SingleQuoted(repeat + "-" + std::string(1, o.shortName) + help + value) + " \\\n";
    }
    if (c.positionals != Completes::kNothing) {
      const std::string name = c.positionals == Completes::kFolder ? "DIR"
                               : c.positionals == Completes::kFile ? "FILE"
                                                                   : "word";
      // *:NAME:action stands for any number of positional arguments; NAME is DIR, FILE or word by
      // completion kind.
      s += "        " + SingleQuoted("*:" + name + ":" + ZshAction(c.positionals, c.positionalWords)) + " \\\n";
    }
    s += "        '(- *)--help[describe the command]'\n      ;;\n";
  }
  s += "  esac\n}\n\n_qfu \"$@\"\n";
  return s;
}

}  // namespace qfu
