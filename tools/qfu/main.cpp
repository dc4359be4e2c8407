// qfu: run the box's firmware updater on a simulated box, and look inside
// NAND flash dumps.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "tools/qfu/cli.h"
#include "tools/qfu/commands.h"
#include "tools/qfu/output.h"
#include "tools/qfu/safe_io.h"
#include "tools/qfu/version.h"

namespace {

struct Command {
  // Matched against the first one or two arguments; a space marks a two-word command.
  const char *words;  // "flash info"
  int (*run)(const qfu::ArgList &);
  const char *help;
};

// The loop in main takes the first entry that matches, so "sweep merge" must come before "sweep".
// Otherwise "sweep" would match "qfu sweep merge ..." and get "merge" as its first argument.
const Command kCommands[] = {
    {"run", qfu::CmdRun, qfu::kHelpRun},
    {"sweep merge", qfu::CmdSweepMerge, qfu::kHelpSweepMerge},  // before "sweep"
    {"sweep", qfu::CmdSweep, qfu::kHelpSweep},
    {"media new", qfu::CmdMediaNew, qfu::kHelpMediaNew},
    {"flash new", qfu::CmdFlashNew, qfu::kHelpFlashNew},
    {"flash info", qfu::CmdFlashInfo, qfu::kHelpFlashInfo},
    {"flash verify", qfu::CmdFlashVerify, qfu::kHelpFlashVerify},
    {"flash extract", qfu::CmdFlashExtract, qfu::kHelpFlashExtract},
    {"flash dump", qfu::CmdFlashDump, qfu::kHelpFlashDump},
    {"flash map", qfu::CmdFlashMap, qfu::kHelpFlashMap},
};

bool IsHelp(const std::string &arg) {
  return arg == "-h" || arg == "--help" || arg == "help";
}

// With where "flash info" this prints "qfu flash info: <message>" and then "Try 'qfu flash info
// --help'."; with an empty where it prints "qfu: ..." and "Try 'qfu --help'.". Either way it
// returns the usage status.
int Usage(const std::string &where, const std::string &message) {
  std::fprintf(stderr, "qfu%s%s: %s\nTry 'qfu%s%s --help'.\n", where.empty() ? "" : " ", where.c_str(),
               message.c_str(), where.empty() ? "" : " ", where.c_str());
  return qfu::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything is opened: no file may take the place of a closed
  // stdout, and no signal a user sends ends qfu without cleaning up.
  qfu::PrepareProcess();
  const qfu::ArgList all(argv + 1, argv + argc);
  // With no arguments the help goes to stderr as a usage error; asking for it prints to stdout and
  // succeeds.
  if (all.empty()) {
    std::fputs(qfu::kHelpMain, stderr);
    return qfu::kExitUsage;
  }
  if (IsHelp(all[0])) {
    std::fputs(qfu::kHelpMain, stdout);
    return qfu::kExitDone;
  }
  if (all[0] == "--version" || all[0] == "version") {
    if (all.size() > 1) return Usage("", "'" + all[0] + "' takes no arguments");
    std::fputs(qfu::VersionBanner().c_str(), stdout);
    try {
      // Throws a Failure when the banner could not be written, for example to a full disk or a
      // closed pipe.
      qfu::FinishStdout();
    } catch (const qfu::Failure &f) {
      std::fprintf(stderr, "qfu: %s\n", f.what());
      return f.status();
    }
    return qfu::kExitDone;
  }
  const std::string group = all[0];
  // A bare group name, or a group followed by help, is answered here rather than falling through
  // to "unknown command".
  if (group == "media" || group == "flash") {
    const char *groupHelp = group == "media" ? qfu::kHelpMedia : qfu::kHelpFlash;
    if (all.size() < 2) {
      std::fputs(groupHelp, stderr);
      return qfu::kExitUsage;
    }
    if (IsHelp(all[1])) {
      std::fputs(groupHelp, stdout);
      return qfu::kExitDone;
    }
  }
  for (const Command &c : kCommands) {
    const std::string words = c.words;
    const bool twoWords = words.find(' ') != std::string::npos;
    // A two-word entry needs at least two arguments whose joined pair equals it. "flash info"
    // matches only when all[0] is "flash" and all[1] is "info".
    if (twoWords ? (all.size() < 2 || words != all[0] + " " + all[1]) : words != all[0]) continue;
    const qfu::ArgList rest(all.begin() + (twoWords ? 2 : 1), all.end());
    // Only -h and --help count here, not the bare word "help". The scan stops at "--", so a
    // "--help" after it is passed on to the command.
    for (const std::string &arg : rest) {
      if (arg == "--") break;
      if (arg == "-h" || arg == "--help") {
        std::fputs(c.help, stdout);
        return qfu::kExitDone;
      }
    }
    qfu::SetStopCommand("qfu " + words);
    try {
      const int status = c.run(rest);
      // Inside the try, so a failed write to stdout becomes a reported Failure even when the
      // command itself returned success.
      qfu::FinishStdout();
      return status;
    } catch (const qfu::Failure &f) {
      // Usage faults get the "Try ... --help" hint; other Failures keep their own exit status.
      if (f.status() == qfu::kExitUsage) return Usage(words, f.what());
      std::fprintf(stderr, "qfu %s: %s\n", words.c_str(), f.what());
      return f.status();
    } catch (const std::bad_alloc &) {
      std::fprintf(stderr, "qfu %s: out of memory\n", words.c_str());
      return qfu::kExitFailed;
    } catch (const std::exception &e) {
      std::fprintf(stderr, "qfu %s: %s\n", words.c_str(), e.what());
      return qfu::kExitFailed;
    }
  }
  // all[1] exists here: a media or flash group with fewer than two arguments already returned
  // above.
  if (group == "media" || group == "flash") return Usage(group, "unknown command '" + all[1] + "'");
  return Usage("", "unknown command '" + group + "'");
}
