// qfu sweep: every power cut of an update. The update runs once to count its
// flash operations (programs and erases together); then, for each operation
// (or every Nth), on a private copy of the same initial flash, the power is
// cut at that operation (torn: the operation happens partly; clean: not at
// all), the flash is inspected with the independent dump reader (no session
// header and no InfoBlock may claim an image that is not whole), and the box
// is powered up again on the same card without fault: the rerun must finish
// and leave the card's images in the flash byte for byte.
//
// Every run of the box is a forked child process, as a power cycle is a new
// process on the box. The cuts are not run from the start one by one: one
// reference process runs the uncut update on a private copy of the flash and,
// at every operation to cut, forks a child that leaves the flash that cut
// leaves (exactly as --fault powercut:op=N, torn or clean, would) in a free
// slot's copy. Worker processes, one a slot for the whole sweep, inspect it,
// rerun the update (or replay their last recorded rerun when the cut flash
// holds the same bytes wherever that run looked: see rerun_record.h), check
// the card's images and restore the copy by rewriting only the blocks the
// runs touched. The flash file given is only read.
#ifndef TOOLS_QFU_SWEEP_H
#define TOOLS_QFU_SWEEP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/nand_faults.h"
#include "tools/qfu/part.h"

namespace qfu {

// A flash file mapped shared (the sweep's private copies and initial flash);
// data() is null when it cannot be mapped.
class MappedFlash {
 public:
  MappedFlash(const std::string &path, bool writable);
  ~MappedFlash();
  MappedFlash(const MappedFlash &) = delete;
  MappedFlash &operator=(const MappedFlash &) = delete;
  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

// Makes `copy` equal to the flash `base` again by rewriting only the blocks
// that differ: those the previous run programmed or erased.
bool RestoreFlash(const std::string &base, const std::string &copy);

struct SweepOptions {
  std::vector<std::string> media;  // the card folders (as --media of qfu run)
  std::string flash;               // initial flash; missing: an erased one with badBlocks
  // Whether `flash` was there when the sweep ran (a merge reports a sweep
  // run on another machine); unset: as it is now.
  std::optional<bool> flashFound;
  const PartInfo *part = nullptr;
  uint32_t ramMB = 256;
  std::vector<uint32_t> badBlocks;  // factory bad blocks of a new, erased flash
  // Cards (a folder each) installed in turn by an uncut update on that new,
  // erased flash before the sweep: the flash a box with those releases holds.
  std::vector<std::string> earlierCards;
  // The fleet state swept (sweep/fleet.h); part of each cut's identity.
  std::string state;
  unsigned jobs = 1;
  uint32_t stride = 1;  // cut every Nth operation (1, 1+N, 1+2N, ...)
  bool torn = true;
  bool clean = false;
  // Faults of the simulated NAND that the box meets after the power cut: added
  // to the rerun that must recover (not to the counting run nor the cut run),
  // in the text form of qfu run --fault.
  std::vector<std::string> faults;
  // Faults of the simulated NAND that every run meets, the cut run as well
  // as the reruns (grown bad blocks, failing programs, bit flips), in the
  // same text form; power cuts are the sweep's own.
  std::vector<std::string> faultsBeforeCut;
  // Fault kinds to put, one at a time, at every place of the update instead
  // of a power cut (--inject, see sweep/fault_sweep.h); empty: power cuts.
  std::vector<std::string> inject;
  // Of the page reads of erased pages (the update's scans), only every Nth
  // gets a read fault, a labelled sample; the reads of pages that hold data
  // follow `stride`.
  uint32_t erasedReadStride = 64;
  // When nonzero, the recovery run is cut too, at this operation of its own,
  // in the same way; a third run without fault must then recover.
  uint32_t secondCut = 0;
  // Recovery runs from a flash that differs from the last one recorded only
  // where that run did not look are not run again: the recorded run is
  // replayed (see rerun_record.h). Off only to check the replay against
  // real runs.
  bool replayReruns = true;
  // Every Nth cut that could replay (the 1st, N+1th, ... of each worker) is
  // run for real, and the sweep fails where the real run does not leave
  // what the replay would have. 0: never.
  uint32_t checkReplays = 64;
  // Earlier claims damaged by a torn erase fail the sweep.
  bool strict = false;
  // A sample (a stride) whose every cut recovered passes. Only the verdict
  // reads it; it is part of what a shard's parts must agree on.
  bool allowSample = false;
  // Split: only the cuts of shard shardIndex of shardCount are run (see
  // sweep/shard.h). shardCount 0: the whole sweep.
  uint32_t shardIndex = 0;
  uint32_t shardCount = 0;
  // Called in the sweeping process after every finished cut.
  std::function<void(size_t done, size_t total, size_t failed)> progress;
};

struct CutResult {
  enum Class { kRecovered, kFalseComplete, kNotRecovered, kToolFailure };
  uint32_t op = 0;
  bool clean = false;
  Class cls = kToolFailure;
  std::string what;    // the operation: "program of page 0x...: WCE2 data page"
  std::string detail;  // why it is not recovered
  // Claims over data that fails its ECC that the cut run did not make: a
  // header (or InfoBlock) page the flash held before whose block a torn erase
  // then damaged. The box meets them so too; they fail the sweep only when it
  // is strict. (One the cut run programmed is false complete.)
  uint32_t earlierClaimsDamaged = 0;
  std::string damaged;  // which: "header WCE1 at 0x..."
  // The recovery run was a replay of a recorded one, not a run of the box.
  bool replayed = false;
  // It could have been; it was run for real to check the replay.
  bool replayChecked = false;
};

struct SweepReport {
  uint32_t operations = 0;     // programs and erases of the uncut update
  bool earlierUpdate = false;  // the initial flash held a session or an InfoBlock
  std::vector<CutResult> cuts;
  // What defines the sweep, for its shards to agree on (sweep/shard.h); set
  // only for a split sweep.
  std::string digest;
  size_t Count(CutResult::Class c) const;
  bool AllRecovered() const { return Count(CutResult::kRecovered) == cuts.size(); }
  size_t EarlierClaimsDamaged() const;  // cuts that left one
  size_t Replayed() const;
  size_t ReplaysChecked() const;
};

const char *ClassName(CutResult::Class c);

// In the order a report lists them: by operation, torn before clean.
void SortCuts(std::vector<CutResult> *cuts);

// Runs the sweep. Throws Failure (InputError, UsageError) for bad input and
// when the update does not finish without a cut.
SweepReport RunSweep(const SweepOptions &options);

// The cuts as the sweep takes them: one reference run of the update of
// `options` (no fault) from its initial flash, the flash each of `cuts`
// (power-cut faults, sorted by op) leaves taken as a snapshot of it. For each
// cut taken, check(index, what, file) is called in turn with the chip's name
// of the cut operation ("program of page 1234") and a file that holds that
// flash during the call. Returns how many were taken. For tests that hold the
// snapshots against plain runs with the same fault.
size_t SnapshotCuts(const SweepOptions &options, const std::vector<sim::NandFault> &cuts,
                    const std::function<void(size_t, const std::string &, const std::string &)> &check);

// Whether the sweep's initial flash is a file (else a new, erased one).
bool FlashFound(const SweepOptions &options);

// The qfu run command line that reproduces one cut.
std::string ReproduceCommand(const SweepOptions &options, const CutResult &cut);

}  // namespace qfu

#endif  // TOOLS_QFU_SWEEP_H
