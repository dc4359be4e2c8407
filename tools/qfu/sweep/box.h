// One run of the updater program on a simulated box, in a forked child (a
// power cycle is a new process on the box): how it ended, what it touched,
// and on request the record of what it depended on (see rerun_record.h).
#ifndef TOOLS_QFU_SWEEP_BOX_H
#define TOOLS_QFU_SWEEP_BOX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/box.h"
#include "tools/qfu/sweep/flash.h"

namespace qfu::sweeper {

struct BoxRun {
  enum Kind { kFinished, kCut, kDied } kind = kDied;
  uint64_t ops = 0;
  uint64_t reads = 0;  // page reads
  // With BoxConfig::nand.recordOps, a run that ended: NandChip::OpLog and ReadLog.
  std::vector<uint32_t> opLog;
  std::vector<uint32_t> readLog;
  bool finishedMessage = false;  // the dialog said "SW Update finished!"
  size_t protocolFaults = 0;
  std::string cutWhat;  // "program of page 1234" / "erase of block 5"
  std::string detail;
  Touched touched;     // the blocks the run programmed or erased (all when it died)
  Touched claims;      // BlockSet::kClaims (at a cut, or at the end)
  Touched erased;      // at a cut: BlockSet::kErased
  std::string record;  // with `record`: the finished run as an encoded RerunRecord
};

// The outcome a rerun record keeps: "FINISHED-MESSAGE PROTOCOL-FAULTS".
std::string RerunOutcome(bool finishedMessage, size_t protocolFaults);

// With `record` the box records what the run depended on and changed, and a
// finished run brings back its RerunRecord.
BoxRun RunBox(host::BoxConfig box, bool record = false);

}  // namespace qfu::sweeper

#endif  // TOOLS_QFU_SWEEP_BOX_H
