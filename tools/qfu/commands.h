// The subcommands of qfu. Each takes its arguments after the subcommand
// words, writes its output to stdout, and returns an exit status or throws
// a qfu::Failure.
#ifndef TOOLS_QFU_COMMANDS_H
#define TOOLS_QFU_COMMANDS_H

#include <string>
#include <vector>

namespace qfu {

using ArgList = std::vector<std::string>;

int CmdRun(const ArgList &args);
int CmdSweep(const ArgList &args);
int CmdSweepMerge(const ArgList &args);
int CmdMediaNew(const ArgList &args);
int CmdFlashNew(const ArgList &args);
int CmdFlashInfo(const ArgList &args);
int CmdFlashVerify(const ArgList &args);
int CmdFlashExtract(const ArgList &args);
int CmdFlashDump(const ArgList &args);
int CmdFlashMap(const ArgList &args);

// Help texts, printed by --help and after usage errors.
extern const char kHelpMain[];
extern const char kHelpRun[];
extern const char kHelpSweep[];
extern const char kHelpSweepMerge[];
extern const char kHelpMedia[];
extern const char kHelpMediaNew[];
extern const char kHelpFlash[];
extern const char kHelpFlashNew[];
extern const char kHelpFlashInfo[];
extern const char kHelpFlashVerify[];
extern const char kHelpFlashExtract[];
extern const char kHelpFlashDump[];
extern const char kHelpFlashMap[];

}  // namespace qfu

#endif  // TOOLS_QFU_COMMANDS_H
