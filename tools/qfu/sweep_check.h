// Checking one cut: the flash the cut left is inspected with the independent
// dump reader (no header page and no InfoBlock entry may claim an image that
// is not whole), the box is powered up again on the same card (or its
// recorded rerun replayed), and the card's images must then be in the flash
// byte for byte.
#ifndef TOOLS_QFU_SWEEP_CHECK_H
#define TOOLS_QFU_SWEEP_CHECK_H

#include <cstdint>
#include <optional>
#include <string>

#include "tools/qfu/rerun_record.h"
#include "tools/qfu/sweep.h"
#include "tools/qfu/sweep_flash.h"
#include "tools/qfu/sweep_setup.h"

namespace qfu::sweeper {

// A worker's replays: its last recorded recovery run, and how many cuts
// could replay it.
struct Replays {
  std::optional<RerunRecord> last;
  uint64_t count = 0;
};

// One cut, whose flash is in `copy` already (`cutWhat` as the chip named the
// cut operation; `claims` the blocks whose first page the cut run programmed,
// BlockSet::kClaims): inspects it, runs the recovery and classifies the cut.
// The blocks the runs touch are added to *touched.
// `m` maps the copy, writable: it shows what the box runs write (the same
// shared file pages). `replays` (null: no replay) holds the last recovery
// run recorded in this worker: a cut that could replay it is run for real all
// the same when it is the 1st, (N+1)th, ... such cut of the worker
// (N = o.checkReplays, 0: never), and the real run must leave what the replay
// would have left.
CutResult CheckCut(const SweepOptions &o, const Setup &s, const std::string &copy, const MappedFlash &m,
                   uint32_t op, bool clean, const std::string &cutWhat, const Touched &claims,
                   Touched *touched, Replays *replays);

}  // namespace qfu::sweeper

#endif  // TOOLS_QFU_SWEEP_CHECK_H
