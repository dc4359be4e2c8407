// Judging one case of the fault sweep: the update with one chip fault, run to
// its end on a private copy of the initial flash, then (when it failed) a
// rerun the way a box powered up again meets it; the class by the dump
// reader (see sweep/fault_sweep.h).
#ifndef TOOLS_QFU_SWEEP_JUDGE_H
#define TOOLS_QFU_SWEEP_JUDGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qfu/sweep/fault_sweep.h"
#include "tools/qfu/sweep/flash.h"
#include "tools/qfu/sweep/inject.h"
#include "tools/qfu/sweep/setup.h"

namespace qfu::sweeper {

// What the sweep knows of the update without fault.
struct FaultAxes {
  std::vector<uint32_t> ops;  // see kEraseBit
  uint64_t reads = 0;
  std::vector<uint32_t> readPages;  // the page of each read
  bool directoryAgreed = false;     // of the initial flash
};

// One case on `copy` (equal to the initial flash `base` at the call; `m`
// maps it writable). The blocks the runs touched are added to *touched.
FaultResult JudgeFault(const SweepOptions &o, const Setup &s, const FaultAxes &axes, const FaultJob &job,
                       const std::string &copy, const MappedFlash &m, const MappedFlash &base,
                       Touched *touched);

}  // namespace qfu::sweeper

#endif  // TOOLS_QFU_SWEEP_JUDGE_H
