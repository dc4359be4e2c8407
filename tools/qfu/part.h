// The NAND parts qfu knows by name, their dump geometry, and erased dumps.
#ifndef TOOLS_QFU_PART_H
#define TOOLS_QFU_PART_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/nand_faults.h"
#include "tools/dumpreader/dump_reader.h"
#include "tools/qfu/cli.h"

namespace qfu {

enum class PartId { kK9F5616, kNand512, kHynix, kUnknown };

struct PartInfo {
  PartId id;
  const char *name;         // command-line name
  const char *description;  // for people
  dumpreader::Part geometry;
};

const std::vector<PartInfo> &Parts();
// Throws a usage error naming the known parts for an unknown name.
const PartInfo &PartByName(const std::string &name);
std::string PartNames();  // "k9f5616, nand512, hynix, unknown"
// For a dump of `size` bytes that is the wrong size for `asked`: "; it looks
// like k9f5616: add --part k9f5616" when it is another part's size, else "".
std::string OtherPartHint(uint64_t size, const PartInfo &asked);

// Parses --bad-blocks and checks every block against the part; block 0 is
// allowed (the flash reader's block) and so is the top block.
std::vector<uint32_t> ParseBadBlocks(const std::string &list, const PartInfo &part);
// The --bad-blocks option of a command: given but empty is a usage error
// (it asks for nothing), absent is no bad block.
std::vector<uint32_t> BadBlocksOption(const Args &args, const PartInfo &part);
// Every --fault option (each a ';'-separated list), checked against the
// part. One that names no fault ("", ";") is a usage error.
sim::NandFaultPlan FaultOptions(const Args &args, const PartInfo &part);

// Loads a dump for inspection (read only). Throws InputError with the reason
// when it is unreadable or the wrong size for the part.
// With ignoreBadBlockMarks every block is taken as good, as the updater does
// when its mode word has the no-bad-block-check bit.
dumpreader::Dump LoadDump(const std::string &path, const PartInfo &part, bool ignoreBadBlockMarks = false);

}  // namespace qfu

#endif  // TOOLS_QFU_PART_H
