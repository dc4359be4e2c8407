// The cut list: the uncut update counts the operations a sweep can cut (and
// shows the layout the update leaves, to name them), and the options choose
// which of them are cut and how.
#ifndef TOOLS_QFU_SWEEP_CUTS_H
#define TOOLS_QFU_SWEEP_CUTS_H

#include <cstdint>
#include <vector>

#include "tools/qfu/sweep/box.h"
#include "tools/qfu/sweep/setup.h"
#include "tools/qfu/sweep/sweep.h"

namespace qfu::sweeper {

struct Job {
  uint32_t op;
  bool clean;
};

// Runs the update without a cut on a copy of the initial flash: its flash
// operations (programs and erases). Fills in the final layout of `s`. Throws
// Failure when the update does not finish.
uint32_t CountOperations(Setup *s);
// The same run, whole; with `listOps` its operations and page reads listed
// (BoxRun::opLog, readLog).
BoxRun CountingRun(Setup *s, bool listOps);

// The cuts of a sweep of `operations` operations, by op, torn before clean;
// of a split sweep, those of its shard.
std::vector<Job> CutList(const SweepOptions &o, uint32_t operations);

}  // namespace qfu::sweeper

#endif  // TOOLS_QFU_SWEEP_CUTS_H
