// Judging one case of the fault sweep: the update with one chip fault, run to
// its end on a private copy of the initial flash, then (when it failed) a
// rerun the way a box powered up again meets it; the class by the dump
// reader (see sweep/fault_sweep.h).
#ifndef TOOLS_QFU_SWEEP_JUDGE_H
#define TOOLS_QFU_SWEEP_JUDGE_H

#include <cstdint>
#include <optional>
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
  // A claim of the initial flash that is not whole as the box reads it (an
  // old directory naming a session whose header a fault that stays on reads
  // hides): the runs did not make it ("" none).
  std::string initialFalseClaim;
};

// The flash as the box reads it: through the faults every run meets that
// stay on reads (bitflip:page=P,bit=B given with --fault-before-cut), which
// the boot loader meets too. Null with *error when the dump cannot be read.
std::optional<dumpreader::Dump> ReadAsTheBox(const Setup &s, const uint8_t *data, size_t size,
                                             std::string *error);

// One case on `copy` (equal to the initial flash `base` at the call; `m`
// maps it writable). The blocks the runs touched are added to *touched.
FaultResult JudgeFault(const SweepOptions &o, const Setup &s, const FaultAxes &axes, const FaultJob &job,
                       const std::string &copy, const MappedFlash &m, const MappedFlash &base,
                       Touched *touched);

}  // namespace qfu::sweeper

#endif  // TOOLS_QFU_SWEEP_JUDGE_H
