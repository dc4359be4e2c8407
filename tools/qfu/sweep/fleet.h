// A fleet: the starting states of the boxes a card is sent to, each swept as
// its own sweep by one command (qfu sweep --fleet FILE). The file holds one
// state a line, a name then key=value words:
//
//   # name        what the box's flash is
//   erased        part=nand512 ram=256
//   last-release  earlier=cards/1.3 bad-blocks=40,41
//   worn          earlier=cards/1.3 grown-bad-blocks=52
//   field-dump    flash=dumps/box-1234.bin part=k9f5616 ram=128
//
// Keys: flash=FILE (a dump of the flash), or a recipe: bad-blocks=LIST
// (factory bad blocks of an erased flash) and earlier=DIR (repeatable: a card
// installed by an uncut update, in the order given); with either, part=NAME
// (default nand512), ram=MB (default 256) and grown-bad-blocks=LIST (blocks
// that fail every program and erase of the update swept and its reruns).
// Paths are relative to the fleet file's folder. Blank lines and lines
// starting with '#' are skipped.
#ifndef TOOLS_QFU_SWEEP_FLEET_H
#define TOOLS_QFU_SWEEP_FLEET_H

#include <string>
#include <vector>

#include "tools/qfu/sweep/sweep.h"

namespace qfu {

struct FleetState {
  std::string name;
  std::string where;  // "fleet.txt:3"
  std::string flash;  // a dump; empty for a recipe
  const PartInfo *part = nullptr;
  uint32_t ramMB = 256;
  std::vector<uint32_t> badBlocks;
  std::vector<std::string> earlierCards;
  std::vector<uint32_t> grownBadBlocks;
};

// Reads a fleet file. Throws InputError "FILE:LINE: why" for a fault in it
// (an unknown key, a bad value, a name given twice, a missing dump...).
std::vector<FleetState> ReadFleet(const std::string &path);

// The sweep of `state`: `common` (the card and the sweep's options) on the
// state's flash, part and RAM, its grown bad blocks as faults before the cut.
SweepOptions StateSweep(const SweepOptions &common, const FleetState &state);

// One state swept: its report, or why it could not be (the update does not
// finish without a cut there, an earlier card does not install): a failure
// of that state.
struct SweptState {
  std::string name;
  SweepOptions options;
  SweepReport report;
  std::string error;
};

// Sweeps every state in turn (of a split sweep, each state's cuts of the
// shard). Bad input in a state (a dump of the wrong size...) throws, named
// by its line.
std::vector<SweptState> SweepFleet(const SweepOptions &common, const std::vector<FleetState> &fleet);

// A fleet's JSON object: of the whole fleet with its verdict, or (the
// states' shardCount nonzero) a part with the fleet's digest.
std::string FleetJson(const std::string &fleet, const std::vector<SweptState> &states, double elapsed,
                      const std::string &digest);

// The fleet's table (one row a state, then the total and each state's
// failures) or JSON; the exit status: 1 when a state failed.
int ReportFleet(const std::string &fleet, const std::vector<SweptState> &states, double elapsed, bool json);

}  // namespace qfu

#endif  // TOOLS_QFU_SWEEP_FLEET_H
