// qfu sweep --inject: a chip fault, instead of a power cut, at every place of
// an update. The update runs once without fault to list its operations and
// page reads; then each case (one fault kind at one operation or read, see
// sweep/inject.h) runs the update with that fault to its end on a private
// copy of the same initial flash, and the sweep judges what it left with the
// independent dump reader, never by what the updater said:
//
//   finished           the run said finished, and the card's images and a
//                      directory that agrees with the sessions are in the flash
//   false finished     it said finished, and they are not (the worst)
//   false claim        it failed, and a header page or InfoBlock entry claims
//                      an image that is not whole
//   refused untouched  it failed, and the flash is byte for byte as before
//   failed, recovers   it failed honestly, and a rerun without the fault (with
//                      a block that stays bad: with it still bad) finishes and
//                      verifies, or, with a block that stays bad, fails
//                      honestly again
//   boot lost          the directory agreed with the sessions before; after
//                      the run and a rerun the boot loader finds none, or one
//                      that disagrees
//   not recovered      the rerun without the fault does not finish
//   tool failure       a box process died, or the flash could not be read
//
// Each case runs in its own processes (the sweep's, and a box process for
// each run of the update); the flash file given is only read.
#ifndef TOOLS_QFU_SWEEP_FAULT_SWEEP_H
#define TOOLS_QFU_SWEEP_FAULT_SWEEP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/qfu/json.h"
#include "tools/qfu/sweep/inject.h"
#include "tools/qfu/sweep/sweep.h"

namespace qfu {

struct FaultResult {
  enum Class {
    kFinished,
    kFalseFinished,
    kFalseClaim,
    kRefusedUntouched,
    kRecovers,
    kBootLost,
    kNotRecovered,
    kToolFailure,
  };
  static constexpr int kClasses = 8;
  uint16_t kind = 0;  // into InjectKinds()
  uint32_t at = 0;    // the operation or page read
  Class cls = kToolFailure;
  std::string fault;       // as qfu run --fault takes it
  std::string rerunFault;  // what the rerun met ("" none)
  std::string what;        // the operation, or the page read
  std::string detail;
  // Claims the flash held before over data that fails its ECC, left by the
  // fault (a failed erase of their block): the box meets them so too.
  uint32_t earlierClaimsDamaged = 0;
};

struct FaultReport {
  uint32_t operations = 0;   // programs and erases of the update without fault
  uint64_t reads = 0;        // its page reads
  uint64_t erasedReads = 0;  // of them, reads of erased pages
  bool earlierUpdate = false;
  bool directoryAgreed = false;  // the initial flash's directory agreed with its sessions
  std::vector<size_t> kinds;     // swept, into InjectKinds()
  std::vector<FaultResult> cases;
  std::string digest;  // of a split sweep
  size_t Count(FaultResult::Class c) const;
  size_t Count(size_t kind, FaultResult::Class c) const;
  size_t Failed() const;
  // Every place of every kind swept (no stride, all reads of erased pages).
  bool Complete(
      const SweepOptions &o) const;  // false finished, false claim, boot lost, not recovered, tool failure
};

const char *FaultClassName(FaultResult::Class c);
// A short key for JSON: "finished", "falseFinished", ...
const char *FaultClassKey(FaultResult::Class c);

// Runs the fault sweep of o.inject. Throws Failure as RunSweep does.
FaultReport RunFaultSweep(const SweepOptions &o);

// The qfu run lines that reproduce a case: the faulty run, then the rerun.
std::string ReproduceFault(const SweepOptions &o, const FaultResult &r);

// The table (or JSON) of a fault sweep; the exit status.
int ReportFaultSweep(const SweepOptions &o, const FaultReport &report, double elapsed, bool json);
// Its fields, into an open JSON object.
void WriteFaultSweepFields(const SweepOptions &o, const FaultReport &report, double elapsed, JsonWriter *w);

}  // namespace qfu

#endif  // TOOLS_QFU_SWEEP_FAULT_SWEEP_H
