// A sweep split across machines: --shard K/N runs the K-th of N parts of the
// cut list, chosen by a hash of each cut's identity (operation, torn or
// clean, the second cut), and prints
// them as a part (JSON) with a digest of everything that defines the sweep;
// `qfu sweep merge` checks that the parts are the N shards of one sweep and
// reports them as that sweep. Shards count from 0.
#ifndef TOOLS_QFU_SWEEP_SHARD_H
#define TOOLS_QFU_SWEEP_SHARD_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/qfu/json.h"
#include "tools/qfu/sweep/fault_sweep.h"
#include "tools/qfu/sweep/sweep.h"
#include "tools/qfu/sweep/fleet.h"
#include "tools/qfu/sweep/setup.h"

namespace qfu {

struct ShardChoice {
  uint32_t index = 0;
  uint32_t count = 1;
};

// The environment variables --shard auto/N reads, first found first:
// JOB_COMPLETION_INDEX (Kubernetes Indexed Job, 0..N-1), SLURM_ARRAY_TASK_ID
// (a Slurm array run as --array=0-(N-1)) and CI_NODE_INDEX (a CI job run as N
// parallel copies, 1..N, with CI_NODE_TOTAL N).
using Environment = std::function<const char *(const char *name)>;

// "K/N" (0 <= K < N) or "auto/N". Throws a usage error for anything else, an
// auto without a variable set, or a variable that is not a shard of N.
ShardChoice ParseShard(const std::string &text, const Environment &env);

// A hash of a cut's identity: the cut list in the order of these keys is
// dealt out to the shards in turn (see CutList), so a cut's shard follows
// from what it is, never from when it was queued.
uint64_t ShardKey(const SweepOptions &o, uint32_t op, bool clean);

// Hex digest of what makes the sweep's result: the card's files (names and
// bytes), the initial flash's bytes, the part, RAM, faults and every option
// that changes a cut or the verdict (not --jobs, paths or output). Catches a
// part of another sweep; not a defence against a forged one. Throws
// InputError when a card file cannot be read.
std::string SweepDigest(const SweepOptions &o, const sweeper::Setup &s);

// The options a part carries, for the merge to report the sweep as run.
void WriteSweepOptions(const SweepOptions &o, JsonWriter *w);
// False with `why` when `v` is not such an object.
bool ReadSweepOptions(const JsonValue &v, SweepOptions *o, std::string *why);

// One cut as a JSON object (every field), and back.
void WriteCut(const CutResult &r, JsonWriter *w);
bool ReadCut(const JsonValue &v, CutResult *r);

// The digest of a fleet: of each state's name and digest (or error), in order.
std::string CombineDigests(const std::vector<std::string> &fields);

// A merged sweep (one state, no fleet name) or fleet, and the longest
// shard's time.
struct MergedSweep {
  std::string fleet;
  std::vector<SweptState> states;
  double seconds = 0;
  // The parts of a fault sweep (--inject): its options and cases, no states.
  bool faults = false;
  SweepOptions faultOptions;
  FaultReport faultReport;
};

// The fault sweep's side of MergeParts: the parts (file and document, of
// one sweep and each shard once, as checked) into m->faultOptions and
// m->faultReport. Throws InputError naming the file and the fault.
void MergeFaultParts(const std::vector<std::pair<std::string, const JsonValue *>> &parts, MergedSweep *m);

// Reads the parts (file names as given) and checks that they are the shards
// 0..N-1 of one sweep or fleet, each exactly once, each holding exactly its
// own cuts. Throws InputError naming the file and the fault otherwise.
MergedSweep MergeParts(const std::vector<std::string> &files);

}  // namespace qfu

#endif  // TOOLS_QFU_SWEEP_SHARD_H
