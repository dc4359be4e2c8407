// qfu: run the box's firmware updater on a simulated box, and look inside
// NAND flash dumps. The commands, their options and their help come from
// one table (command_table.h).
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "tools/qfu/cli.h"
#include "tools/qfu/command_table.h"
#include "tools/qfu/commands.h"
#include "tools/qfu/json.h"
#include "tools/qfu/output.h"
#include "tools/qfu/safe_io.h"
#include "tools/qfu/suggest.h"
#include "tools/qfu/version.h"

namespace {

bool IsHelp(const std::string &arg) {
  return arg == "-h" || arg == "--help" || arg == "help";
}

int Usage(const std::string &where, const std::string &message) {
  std::fprintf(stderr, "qfu%s%s: %s\nTry 'qfu%s%s --help'.\n", where.empty() ? "" : " ", where.c_str(),
               message.c_str(), where.empty() ? "" : " ", where.c_str());
  return qfu::kExitUsage;
}

// Help asked for goes to stdout, and fails like any output that cannot be
// written (a closed or full stdout).
int PrintHelp(const std::string &text) {
  try {
    std::fputs(text.c_str(), stdout);
    qfu::FinishStdout();
    return qfu::kExitDone;
  } catch (const qfu::Failure &f) {
    std::fprintf(stderr, "qfu: %s\n", f.what());
    return f.status();
  }
}

// Whether the command line asks for JSON: a command with --json given
// before any "--".
bool WantsJson(const qfu::CommandSpec &command, const qfu::ArgList &args) {
  bool hasOption = false;
  for (const qfu::OptionSpec &o : command.options) hasOption = hasOption || std::string(o.name) == "json";
  for (const std::string &arg : args) {
    if (arg == "--") break;
    if (hasOption && arg == "--json") return true;
  }
  return false;
}

int Fail(const qfu::CommandSpec &command, bool json, int status, const std::string &message) {
  const std::string words = command.words;
  if (json) qfu::PrintJsonError("qfu " + words, status, message);
  if (status == qfu::kExitUsage) return Usage(words, message);
  std::fprintf(stderr, "qfu %s: %s\n", words.c_str(), message.c_str());
  return status;
}

int Run(const qfu::CommandSpec &command, const qfu::ArgList &args) {
  const bool json = WantsJson(command, args);
  qfu::SetStopCommand(std::string("qfu ") + command.words);
  try {
    const int status = command.run(qfu::Args(args, qfu::ParserOptions(command)));
    qfu::FinishStdout();
    return status;
  } catch (const qfu::Failure &f) {
    return Fail(command, json, f.status(), f.what());
  } catch (const std::bad_alloc &) {
    return Fail(command, json, qfu::kExitFailed, "out of memory");
  } catch (const std::exception &e) {
    return Fail(command, json, qfu::kExitFailed, e.what());
  }
}

std::vector<std::string> SecondWords(const std::string &group) {
  std::vector<std::string> out;
  for (const qfu::CommandSpec &c : qfu::CommandTable()) {
    const std::string w = c.words;
    if (w.compare(0, group.size() + 1, group + " ") == 0) out.push_back(w.substr(group.size() + 1));
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything is opened: no file may take the place of a closed
  // stdout, and no signal a user sends ends qfu without cleaning up.
  qfu::PrepareProcess();
  const qfu::ArgList all(argv + 1, argv + argc);
  if (all.empty()) {
    std::fputs(qfu::MainHelp().c_str(), stderr);
    return qfu::kExitUsage;
  }
  if (all[0] == "-h" || all[0] == "--help") return PrintHelp(qfu::MainHelp());
  if (all[0] == "--version") {
    if (all.size() > 1) return Usage("", "'--version' takes no arguments");
    return PrintHelp(qfu::VersionBanner());
  }
  // The command: two words ("flash info", "sweep merge") before one.
  const qfu::CommandSpec *command = all.size() >= 2 ? qfu::FindCommand(all[0] + " " + all[1]) : nullptr;
  size_t used = 2;
  if (command == nullptr) {
    command = qfu::FindCommand(all[0]);
    used = 1;
  }
  if (command == nullptr) {
    if (const qfu::GroupSpec *group = qfu::FindGroup(all[0])) {
      if (all.size() < 2) {
        std::fputs(qfu::GroupHelp(*group).c_str(), stderr);
        return qfu::kExitUsage;
      }
      if (IsHelp(all[1])) return PrintHelp(qfu::GroupHelp(*group));
      return Usage(all[0], "unknown command '" + all[1] + "'" + qfu::DidYouMean(all[1], SecondWords(all[0])));
    }
    return Usage("", "unknown command '" + all[0] + "'" +
                         qfu::DidYouMean(all[0], qfu::CompletionWords(qfu::Completes::kCommand, nullptr)));
  }
  const qfu::ArgList rest(all.begin() + static_cast<long>(used), all.end());
  for (const std::string &arg : rest) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return PrintHelp(qfu::CommandHelp(*command));
  }
  return Run(*command, rest);
}
