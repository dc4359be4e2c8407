// Judging one case of the fault sweep (see sweep/judge.h).
#include "tools/qfu/sweep/judge.h"

#include <cstring>

#include "tools/qfu/flash_report.h"
#include "tools/qfu/sweep/box.h"
#include "tools/qfu/sweep/check.h"

namespace qfu::sweeper {

namespace {

std::string Describe(const Setup &s, const FaultAxes &axes, const FaultJob &job) {
  if (InjectKinds()[job.kind].axis == InjectKind::kRead) {
    // A read past readPages is named only by its number.
    if (job.at > axes.readPages.size()) return "page read " + std::to_string(job.at);
    const uint32_t read = axes.readPages[job.at - 1];
    const std::string what = DescribeOp(s, "program of page " + std::to_string(read & ~kReadOfErased));
    // "read of page 0x... (role)"
    return "read" + what.substr(7) + ((read & kReadOfErased) != 0 ? ", erased" : "");
  }
  const uint32_t op = axes.ops.at(job.at - 1);
  return DescribeOp(s, (op & kEraseBit) != 0 ? "erase of block " + std::to_string(op & ~kEraseBit)
                                             : "program of page " + std::to_string(op));
}

sim::NandFaultPlan Plan(const std::string &text) {
  sim::NandFaultPlan plan;
  std::string error;
  // Empty text gives a default plan, which is the rerun of a kind that does not stay. Text that
  // ParseNandFaultList rejects throws runtime_error carrying its message.
  if (!text.empty() && !sim::ParseNandFaultList(text, &plan, &error)) throw std::runtime_error(error);
  return plan;
}

}  // namespace

FaultResult JudgeFault(const SweepOptions &o, const Setup &s, const FaultAxes &axes, const FaultJob &job,
                       const std::string &copy, const MappedFlash &m, const MappedFlash &base,
                       Touched *touched) {
  FaultResult r;
  r.kind = job.kind;
  r.at = job.at;
  r.fault = CaseFault(job, axes.ops);
  r.rerunFault = RerunFault(job, axes.ops);
  r.what = Describe(s, axes, job);
  auto view = [&](std::string *why) {
    std::string error;
    auto dump = dumpreader::Dump::View(m.data(), m.size(), s.dumpOptions, &error);
    if (!dump) *why = "the dump reader cannot read the flash: " + error;
    return dump;
  };
  // A run that said finished: the card's images and an agreeing directory
  // must be in the flash.
  auto verify = [&](const BoxRun &run, const std::string &which) {
    std::string why;
    auto dump = view(&why);
    // The comma operator sets detail and returns r with cls as it stood.
    if (!dump) return r.detail = why, r;
    std::string differs = CardDiffers(s, *dump, o.ramMB);
    // Protocol faults make the run false-finished even when the card's images are all present;
    // their note comes first.
    if (run.protocolFaults != 0)
      differs = "the run raised protocol faults on the controller" + (differs.empty() ? "" : "; " + differs);
    // An empty `which` marks the first run, which then counts as finished; a named rerun counts as
    // recovers.
    r.cls = differs.empty() ? (which.empty() ? FaultResult::kFinished : FaultResult::kRecovers)
                            : FaultResult::kFalseFinished;
    r.detail = differs.empty() ? which : which + (which.empty() ? "" : ": ") + differs;
    return r;
  };
  // A run that failed: nothing may claim an image that is not whole.
  auto falseClaim = [&](const BoxRun &run, std::string *why) {
    auto dump = view(why);
    if (!dump) return false;
    CutResult earlier;
    *why = FalseComplete(s.known, *dump, run.claims, &earlier);
    r.earlierClaimsDamaged = earlier.earlierClaimsDamaged;
    return !why->empty();
  };

  const sim::NandFaultPlan fault = Plan(r.fault);
  const BoxRun run = RunBox(BoxFor(s, copy, &fault, 0, false));
  touched->Merge(run.touched);
  // A run that did not reach its end returns with detail only; cls stays as FaultResult starts it.
  if (run.kind != BoxRun::kFinished) return r.detail = "the run with the fault: " + run.detail, r;
  if (run.finishedMessage) return verify(run, "");
  std::string why;
  // falseClaim returns false when the dump cannot be viewed; why then holds the reader's message,
  // but judging goes on.
  if (falseClaim(run, &why)) {
    // A reason starting "the dump reader" is a tool failure; any other non-empty reason is a false
    // claim.
    r.cls = why.rfind("the dump reader", 0) == 0 ? FaultResult::kToolFailure : FaultResult::kFalseClaim;
    return r.detail = why, r;
  }
  // The failed run left the flash byte-for-byte as it began, so no rerun is needed.
  if (std::memcmp(m.data(), base.data(), m.size()) == 0) {
    r.cls = FaultResult::kRefusedUntouched;
    return r;
  }

  // The box powered up again: without the fault, or with the block still bad.
  const bool stays = !r.rerunFault.empty();
  const sim::NandFaultPlan still = Plan(r.rerunFault);
  // The rerun works on the same copy, that is, on the flash exactly as the faulty run left it.
  const BoxRun rerun = RunBox(BoxFor(s, copy, &still, 0, false));
  touched->Merge(rerun.touched);
  if (rerun.kind != BoxRun::kFinished) return r.detail = "the rerun: " + rerun.detail, r;
  if (rerun.finishedMessage) return verify(rerun, "the rerun finished");
  if (falseClaim(rerun, &why)) {
    r.cls = why.rfind("the dump reader", 0) == 0 ? FaultResult::kToolFailure : FaultResult::kFalseClaim;
    return r.detail = "after the rerun: " + why, r;
  }
  auto dump = view(&why);
  if (!dump) return r.detail = why, r;
  const FlashReport after = InspectFlash(*dump, false);
  // A disagreeing directory after the rerun counts as a lost boot only when the initial flash's
  // directory agreed.
  if (axes.directoryAgreed && !after.info.agrees) {
    r.cls = FaultResult::kBootLost;
    r.detail = std::string(after.info.magicOk ? "the InfoBlock disagrees with the sessions"
                                              : "no InfoBlock the boot loader can read") +
               (stays ? " after a rerun with the block still bad" : " after a rerun without the fault");
    return r;
  }
  // With the block still bad, failing again without a false claim or a lost boot counts as
  // recovering. Without the fault, not finishing counts as not recovered.
  r.cls = stays ? FaultResult::kRecovers : FaultResult::kNotRecovered;
  r.detail = stays ? "the rerun with the block still bad fails honestly again"
                   : "the rerun without the fault did not finish the update";
  return r;
}

}  // namespace qfu::sweeper
