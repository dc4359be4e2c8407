// The subcommands of qfu. Each writes its output to stdout, and returns an
// exit status or throws a qfu::Failure.
#ifndef TOOLS_QFU_COMMANDS_H
#define TOOLS_QFU_COMMANDS_H

#include <string>
#include <vector>

#include "tools/qfu/cli.h"

namespace qfu {

using ArgList = std::vector<std::string>;

// Each is given its command line parsed against its options in the command
// table (command_table.h).
int CmdRun(const Args &args);
int CmdSweep(const Args &args);
int CmdSweepMerge(const Args &args);
int CmdMediaNew(const Args &args);
int CmdFlashNew(const Args &args);
int CmdFlashInfo(const Args &args);
int CmdFlashVerify(const Args &args);
int CmdFlashExtract(const Args &args);
int CmdFlashDump(const Args &args);
int CmdFlashMap(const Args &args);
int CmdFlashDiff(const Args &args);
int CmdHelp(const Args &args);
int CmdCompletion(const Args &args);
int CmdVersion(const Args &args);

}  // namespace qfu

#endif  // TOOLS_QFU_COMMANDS_H
