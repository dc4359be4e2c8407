// The fault sweep's report: the table per kind and class, the failures with
// the command lines that reproduce them, and the JSON (see sweep/fault_sweep.h).
#include <cstdio>
#include <string>

#include "tools/qfu/cli.h"
#include "tools/qfu/output.h"
#include "tools/qfu/quote.h"
#include "tools/qfu/sweep/fault_sweep.h"
#include "tools/qfu/sweep/output.h"
#include "tools/qfu/version.h"

namespace qfu {

namespace {

// Classes in the enum's order. The JSON per-class fields and the table columns follow this order,
// and widths[] in ReportFaultSweep is indexed alongside it up to FaultResult::kClasses, so all
// three must keep the same length and order.
constexpr FaultResult::Class kAllClasses[] = {
    FaultResult::kFinished,         FaultResult::kFalseFinished, FaultResult::kFalseClaim,
    FaultResult::kRefusedUntouched, FaultResult::kRecovers,      FaultResult::kBootLost,
    FaultResult::kNotRecovered,     FaultResult::kToolFailure,
};

// Only finished, refused untouched and failed-recovers count as handled; any other class, tool
// failure included, is a failure. RunFaultSweep's finish step counts failures with the same three
// classes.
bool IsFailure(FaultResult::Class c) {
  return c != FaultResult::kFinished && c != FaultResult::kRefusedUntouched && c != FaultResult::kRecovers;
}

// "op 57" or "read 301".
std::string Place(const FaultResult &r) {
  // The kind's axis picks the word: a read-axis kind at 301 gives "read 301", any other kind at 57
  // gives "op 57".
  return (InjectKinds()[r.kind].axis == InjectKind::kRead ? "read " : "op ") + std::to_string(r.at);
}

}  // namespace

// Linear scan over every case; the comparison's bool adds 0 or 1.
size_t FaultReport::Count(FaultResult::Class c) const {
  size_t n = 0;
  for (const FaultResult &r : cases) n += r.cls == c;
  return n;
}

// Same scan, restricted to the cases of one kind (an index into InjectKinds()).
size_t FaultReport::Count(size_t kind, FaultResult::Class c) const {
  size_t n = 0;
  for (const FaultResult &r : cases) n += r.kind == kind && r.cls == c;
  return n;
}

// A stride of 0 or 1 means every place. The erased-read stride only matters when a read-axis kind
// is swept and the update read at least one erased page. For example, stride 1 with
// erasedReadStride 4 is complete for op-axis kinds alone, but not once a read kind is swept and
// erasedReads is 3.
bool FaultReport::Complete(const SweepOptions &o) const {
  bool readKinds = false;
  for (size_t k : kinds) readKinds |= InjectKinds()[k].axis == InjectKind::kRead;
  return o.stride <= 1 && (!readKinds || erasedReads == 0 || o.erasedReadStride <= 1);
}

size_t FaultReport::Failed() const {
  size_t n = 0;
  for (const FaultResult &r : cases) n += IsFailure(r.cls);
  return n;
}

// Human text for the table and for the JSON "class" field; a value outside the enum falls through
// the switch to "?".
const char *FaultClassName(FaultResult::Class c) {
  switch (c) {
    case FaultResult::kFinished:
      return "finished";
    case FaultResult::kFalseFinished:
      return "false finished";
    case FaultResult::kFalseClaim:
      return "false claim";
    case FaultResult::kRefusedUntouched:
      return "refused untouched";
    case FaultResult::kRecovers:
      return "failed, recovers";
    case FaultResult::kBootLost:
      return "boot lost";
    case FaultResult::kNotRecovered:
      return "not recovered";
    case FaultResult::kToolFailure:
      return "tool failure";
  }
  return "?";
}

// Keys for the JSON count fields, one per class, written in kAllClasses order.
const char *FaultClassKey(FaultResult::Class c) {
  switch (c) {
    case FaultResult::kFinished:
      return "finished";
    case FaultResult::kFalseFinished:
      return "falseFinished";
    case FaultResult::kFalseClaim:
      return "falseClaim";
    case FaultResult::kRefusedUntouched:
      return "refusedUntouched";
    case FaultResult::kRecovers:
      return "failedRecovers";
    case FaultResult::kBootLost:
      return "bootLost";
    case FaultResult::kNotRecovered:
      return "notRecovered";
    case FaultResult::kToolFailure:
      return "toolFailures";
  }
  return "?";
}

// Builds one shell line that reproduces a case. It first prepares fault.bin, either as a copy of
// the given flash or by removing it so that the first run creates it. Then come one run per
// earlier card, the run with the fault and the rerun. The setup steps are joined with "&&", so a
// failed step stops the line. The faulty run and the rerun are joined with ";", so the rerun still
// happens after the faulty run exits with a failure.
std::string ReproduceFault(const SweepOptions &o, const FaultResult &r) {
  const bool exists = FlashFound(o);
  // Argument vector shared by every run: each medium as --media, the flash as fault.bin, --part
  // only when a part is set, and --ram only when it differs from 256.
  auto box = [&](const std::vector<std::string> &media) {
    std::vector<std::string> run = {"qfu", "run"};
    for (const std::string &m : media) run.insert(run.end(), {"--media", m});
    run.insert(run.end(), {"--flash", "fault.bin"});
    if (o.part) run.insert(run.end(), {"--part", o.part->name});
    if (o.ramMB != 256) run.insert(run.end(), {"--ram", std::to_string(o.ramMB)});
    return run;
  };
  // The runs that make the initial flash (the first creates it with the
  // factory bad blocks), the run with the fault, then the rerun.
  std::vector<std::vector<std::string>> setup;
  // Each earlier card gets a run of its own, with only that card as its medium.
  for (const std::string &card : o.earlierCards) setup.push_back(box({card}));
  std::vector<std::string> run = box(o.media);
  for (const std::string &f : o.faultsBeforeCut) run.insert(run.end(), {"--fault", f});
  // The rerun is copied before the case's fault is added, so it keeps the faults that model grown
  // bad blocks but not the case's fault. It then gets the fault the rerun met, if there was one.
  std::vector<std::string> rerun = run;
  run.insert(run.end(), {"--fault", r.fault});
  if (!r.rerunFault.empty()) rerun.insert(rerun.end(), {"--fault", r.rerunFault});
  // Bad blocks belong only on the run that creates fault.bin: the first setup run, or the faulty
  // run when there are no earlier cards. setup is not resized after this point, so the reference
  // stays valid.
  std::vector<std::string> &first = setup.empty() ? run : setup.front();
  // A flash that already exists is copied as it is, so its bad blocks are already in it.
  if (!exists && !o.badBlocks.empty()) {
    std::string list;
    // Comma-separated block numbers: {3, 17} gives "3,17".
    for (size_t i = 0; i < o.badBlocks.size(); ++i) list += (i ? "," : "") + std::to_string(o.badBlocks[i]);
    first.insert(first.end(), {"--bad-blocks", list});
  }
  // The "--" stops cp from reading a flash path that starts with '-' as an option.
  std::string cmd = (exists ? ShellCommand({"cp", "--", o.flash, "fault.bin"}) : "rm -f fault.bin") + " && ";
  for (const auto &s : setup) cmd += ShellCommand(s) + " && ";
  return cmd + ShellCommand(run) + "; " + ShellCommand(rerun);
}

// Writes into an object the caller has opened and will close; ReportFaultSweep wraps it with the
// version field.
void WriteFaultSweepFields(const SweepOptions &o, const FaultReport &report, double elapsed,
                           JsonWriter *out) {
  JsonWriter &w = *out;
  w.Field("flash", o.flash).Field("part", std::string(o.part->name));
  // The shard object appears only for a split sweep, together with the digest of what was swept.
  if (o.shardCount) {
    w.Key("shard").BeginObject().Field("index", o.shardIndex).Field("count", o.shardCount);
    w.Field("digest", report.digest).EndObject();
  }
  // Elapsed seconds rounded to the nearest millisecond: 1.2345 s gives 1234.5 + 0.5, which
  // truncates to 1235.
  w.Field("milliseconds", static_cast<uint64_t>(elapsed * 1000 + 0.5));
  w.Key("inject").BeginArray();
  for (size_t k : report.kinds) w.String(InjectKinds()[k].name);
  w.EndArray();
  w.Field("operations", static_cast<uint64_t>(report.operations));
  w.Field("reads", report.reads);
  w.Field("erasedReads", report.erasedReads);
  w.Field("stride", static_cast<uint64_t>(o.stride));
  w.Field("erasedReadStride", static_cast<uint64_t>(o.erasedReadStride));
  w.Field("complete", report.Complete(o));
  w.Field("earlierUpdate", report.earlierUpdate);
  w.Field("directoryAgreedBefore", report.directoryAgreed);
  w.Field("cases", static_cast<uint64_t>(report.cases.size()));
  // Totals per class over all kinds. The per-kind breakdown follows, keyed by each swept kind's
  // name.
  for (FaultResult::Class c : kAllClasses) w.Field(FaultClassKey(c), static_cast<uint64_t>(report.Count(c)));
  w.Key("kinds").BeginObject();
  for (size_t k : report.kinds) {
    w.Key(InjectKinds()[k].name).BeginObject();
    for (FaultResult::Class c : kAllClasses)
      w.Field(FaultClassKey(c), static_cast<uint64_t>(report.Count(k, c)));
    w.EndObject();
  }
  w.EndObject();
  // Written only for an unsplit sweep, with the same rule as ReportFaultSweep's exit status.
  if (o.shardCount == 0) w.Field("ok", report.Failed() == 0 && (report.Complete(o) || o.allowSample));
  // Opens an object with the fields that failures and results share and returns the writer with
  // that object still open; each caller adds its own fields and closes it. The position key is
  // "read" or "op" by the kind's axis.
  auto entry = [&](const FaultResult &r) -> JsonWriter & {
    return w.BeginObject()
        .Field("kind", std::string(InjectKinds()[r.kind].name))
        .Field(InjectKinds()[r.kind].axis == InjectKind::kRead ? "read" : "op", static_cast<uint64_t>(r.at))
        .Field("class", std::string(FaultClassName(r.cls)))
        .Field("fault", r.fault)
        .Field("operation", r.what)
        .Field("detail", r.detail);
  };
  // The failures list holds only failing cases, each with its reproduce line. The results list
  // below holds every case.
  w.Key("failures").BeginArray();
  for (const FaultResult &r : report.cases)
    if (IsFailure(r.cls)) entry(r).Field("reproduce", ReproduceFault(o, r)).EndObject();
  w.EndArray();
  w.Key("results").BeginArray();
  for (const FaultResult &r : report.cases) {
    entry(r);
    // Optional fields are written only when set, so most results omit them.
    if (!r.rerunFault.empty()) w.Field("rerunFault", r.rerunFault);
    if (r.earlierClaimsDamaged)
      w.Field("earlierClaimsDamaged", static_cast<uint64_t>(r.earlierClaimsDamaged));
    w.EndObject();
  }
  w.EndArray();
}

// Exits with kExitDone only when no case failed and the sweep was either complete or accepted as a
// sample with --allow-sample.
int ReportFaultSweep(const SweepOptions &o, const FaultReport &report, double elapsed, bool json) {
  const bool sample = !report.Complete(o);
  const bool ok = report.Failed() == 0 && (!sample || o.allowSample);
  if (json) {
    JsonWriter w;
    w.BeginObject();
    WriteVersionField(&w);
    WriteFaultSweepFields(o, report, elapsed, &w);
    PrintJsonDocument(w.EndObject().str());
  } else {
    std::printf(
        "Fault sweep of %s on %s: %u flash operations, %llu page reads (%llu of erased pages), %zu case%s, "
        "%s\n",
        o.flash.c_str(), o.part->description, report.operations,
        static_cast<unsigned long long>(report.reads), static_cast<unsigned long long>(report.erasedReads),
        report.cases.size(), report.cases.size() == 1 ? "" : "s", Duration(elapsed).c_str());
    // Class names are split over two header rows; the column widths here must match widths[]
    // below.
    std::printf("  %-15s %6s %9s %6s %6s %9s %9s %6s %6s %5s\n", "kind", "cases", "finished", "false",
                "false", "refused", "failed,", "boot", "not", "tool");
    std::printf("  %-15s %6s %9s %6s %6s %9s %9s %6s %6s %5s\n", "", "", "", "fin.", "claim", "untouched",
                "recovers", "lost", "recov.", "fail");
    for (size_t k : report.kinds) {
      size_t cases = 0;
      // Cases of this kind, summed over every class.
      for (FaultResult::Class c : kAllClasses) cases += report.Count(k, c);
      std::printf("  %-15s %6zu", InjectKinds()[k].name, cases);
      // One width per class column, in kAllClasses order.
      const int widths[] = {9, 6, 6, 9, 9, 6, 6, 5};
      for (size_t i = 0; i < FaultResult::kClasses; ++i)
        std::printf(" %*zu", widths[i], report.Count(k, kAllClasses[i]));
      std::printf("\n");
    }
    // The "Failures:" heading is printed once, before the first failing case, and not at all when
    // none failed.
    bool header = false;
    for (const FaultResult &r : report.cases) {
      if (!IsFailure(r.cls)) continue;
      if (!header) std::printf("\nFailures:\n");
      header = true;
      std::printf("  %s at %s: %s: %s\n    %s\n    reproduce: %s\n", InjectKinds()[r.kind].name,
                  Place(r).c_str(), FaultClassName(r.cls), r.what.c_str(), r.detail.c_str(),
                  ReproduceFault(o, r).c_str());
    }
    // Without an earlier update the initial flash had no agreeing directory to lose, so no case
    // could be judged boot lost.
    if (!report.earlierUpdate)
      std::printf(
          "\nNote: the flash held no earlier update, so no case could lose a directory that agreed\n"
          "before; sweep over a dump with an earlier update installed for that.\n");
    // The string built with "+" lives until the end of the full expression, so its c_str() stays
    // valid while printf runs.
    if (sample)
      std::printf("sampled: every %s place of each kind%s; %s.\n", Ordinal(o.stride).c_str(),
                  o.erasedReadStride > 1 ? (", every " + Ordinal(o.erasedReadStride) +
                                            " read of an erased page (--erased-read-stride)")
                                               .c_str()
                                         : "",
                  report.Failed() ? "NOT every case was handled" : "every case of the sample was handled");
    else
      std::printf("%s\n", report.Failed() ? "NOT every case was handled." : "Every case was handled.");
  }
  // Printed in both JSON and text mode, to stderr. It covers the one case where the exit status is
  // a failure only because the sweep was a sample.
  if (sample && report.Failed() == 0 && !o.allowSample)
    std::fprintf(stderr,
                 "qfu sweep: a sample, not every place: a sample is no proof (--allow-sample accepts it)\n");
  return ok ? kExitDone : kExitFailed;
}

}  // namespace qfu
