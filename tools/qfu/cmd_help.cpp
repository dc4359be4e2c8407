// qfu help [COMMAND] | --man, and qfu completion bash|zsh: texts made from
// the command table.
#include <cstdio>

#include "tools/qfu/command_table.h"
#include "tools/qfu/commands.h"
#include "tools/qfu/suggest.h"
#include "tools/qfu/version.h"

namespace qfu {

// With --man, the whole manual page is printed and no command may be named. Otherwise the words
// are joined with single spaces, so "flash diff" is looked up as one command name.
int CmdHelp(const Args &args) {
  const std::vector<std::string> &words = args.positionals();
  if (args.has("man")) {
    if (!words.empty()) throw UsageError("--man prints the whole manual page: name no command");
    std::fputs(ManPage().c_str(), stdout);
    return kExitDone;
  }
  std::string joined;
  for (const std::string &w : words) joined += (joined.empty() ? "" : " ") + w;
  if (joined.empty()) {
    std::fputs(MainHelp().c_str(), stdout);
  } else if (const CommandSpec *c = FindCommand(joined)) {
    std::fputs(CommandHelp(*c).c_str(), stdout);
  } else if (const GroupSpec *g = FindGroup(joined)) {
    std::fputs(GroupHelp(*g).c_str(), stdout);
  } else {
    // An unknown name gets a suggestion drawn from every command's words and every group's word.
    std::vector<std::string> known;
    for (const CommandSpec &each : CommandTable()) known.push_back(each.words);
    for (const GroupSpec &group : GroupTable()) known.push_back(group.word);
    throw UsageError("no command 'qfu " + joined + "'" + DidYouMean(joined, known));
  }
  return kExitDone;
}

int CmdVersion(const Args &args) {
  if (!args.positionals().empty()) throw UsageError("'version' takes no arguments");
  std::fputs(VersionBanner().c_str(), stdout);
  return kExitDone;
}

int CmdCompletion(const Args &args) {
  const std::vector<std::string> &shells = args.positionals();
  // Exactly one shell must be named. Any name but "bash" or "zsh" is refused with a suggestion.
  if (shells.size() != 1) throw UsageError("name one shell: bash or zsh");
  if (shells[0] == "bash") {
    std::fputs(BashCompletion().c_str(), stdout);
  } else if (shells[0] == "zsh") {
    std::fputs(ZshCompletion().c_str(), stdout);
  } else {
    throw UsageError("no completion for the shell '" + shells[0] + "' (bash or zsh)" +
                     DidYouMean(shells[0], {"bash", "zsh"}));
  }
  return kExitDone;
}

}  // namespace qfu
