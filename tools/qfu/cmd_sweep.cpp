// qfu sweep: every power cut of an update, as a command (see sweep/sweep.h).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "tools/qfu/version.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/commands.h"
#include "tools/qfu/flash_report.h"
#include "tools/qfu/json.h"
#include "tools/qfu/part.h"
#include "tools/qfu/sweep/fault_sweep.h"
#include "tools/qfu/sweep/sweep.h"
#include "tools/qfu/sweep/fleet.h"
#include "tools/qfu/sweep/output.h"
#include "tools/qfu/sweep/shard.h"

namespace qfu {

// Rounds to the nearest whole second, then picks the form by size and drops the smallest unit past
// a minute: 3725.4 becomes 3725, giving "1h02m"; 59.6 becomes 60, giving "1m00s"; 4.4 gives "4s".
std::string Duration(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char b[32];
  if (s >= 3600)
    std::snprintf(b, sizeof b, "%ldh%02ldm", s / 3600, s / 60 % 60);
  else if (s >= 60)
    std::snprintf(b, sizeof b, "%ldm%02lds", s / 60, s % 60);
  else
    std::snprintf(b, sizeof b, "%lds", s);
  return b;
}

// "2nd", "11th", "23rd".
std::string Ordinal(uint32_t n) {
  // The tens test comes before the ones test, so 11, 12, 13, 111 and 112 take "th" even though
  // their last digit is 1, 2 or 3; 22 has tens 22 and ones 2, so it takes "nd".
  const uint32_t tens = n % 100, ones = n % 10;
  const char *suffix = tens >= 11 && tens <= 13 ? "th"
                       : ones == 1              ? "st"
                       : ones == 2              ? "nd"
                       : ones == 3              ? "rd"
                                                : "th";
  return std::to_string(n) + suffix;
}

// Both ReportSweep and WriteSweepFields judge through this, so the text, the JSON and the exit
// status agree; ok needs no failure and either a complete sweep or --allow-sample.
SweepVerdict JudgeSweep(const SweepOptions &o, const SweepReport &report) {
  SweepVerdict v;
  // A set, so an operation with several cuts (torn and clean) counts once in operationsCut.
  std::set<uint32_t> cutOps;
  for (const CutResult &r : report.cuts) cutOps.insert(r.op);
  v.operationsCut = cutOps.size();
  // A sample when fewer distinct operations were cut than the update made, as a stride above 1
  // leaves some out.
  v.sample = cutOps.size() < report.operations;
  // Damaged earlier claims fail the sweep only with --strict; a cut that did not recover always
  // fails it.
  v.failed = !report.AllRecovered() || (o.strict && report.EarlierClaimsDamaged() != 0);
  v.ok = !v.failed && (!v.sample || o.allowSample);
  return v;
}

void WriteSweepFields(const SweepOptions &o, const SweepReport &report, double elapsed, JsonWriter *out) {
  JsonWriter &w = *out;
  // A shardCount of 0 means the whole sweep ran here; a shard writes its shard object, options and
  // timing instead of a verdict.
  const bool whole = o.shardCount == 0;
  const SweepVerdict verdict = JudgeSweep(o, report);
  w.Field("flash", o.flash).Field("part", std::string(o.part->name));
  // The shard object, digest and milliseconds go out only for a shard whose o.state is empty.
  if (!whole && o.state.empty()) {
    w.Key("shard").BeginObject().Field("index", o.shardIndex).Field("count", o.shardCount);
    w.Field("digest", report.digest).EndObject();
    w.Field("milliseconds", static_cast<uint64_t>(elapsed * 1000 + 0.5));
  }
  w.Field("operations", static_cast<uint64_t>(report.operations));
  w.Field("stride", static_cast<uint64_t>(o.stride));
  // Only a whole sweep writes operationsCut, complete and ok, since a shard's own cuts would judge
  // just its part.
  if (whole) {
    w.Field("operationsCut", static_cast<uint64_t>(verdict.operationsCut));
    w.Field("complete", !verdict.sample);
  }
  w.Field("earlierUpdate", report.earlierUpdate);
  w.Field("cuts", static_cast<uint64_t>(report.cuts.size()));
  w.Field("recovered", static_cast<uint64_t>(report.Count(CutResult::kRecovered)));
  w.Field("falseComplete", static_cast<uint64_t>(report.Count(CutResult::kFalseComplete)));
  w.Field("notRecovered", static_cast<uint64_t>(report.Count(CutResult::kNotRecovered)));
  w.Field("toolFailures", static_cast<uint64_t>(report.Count(CutResult::kToolFailure)));
  w.Field("earlierClaimsDamaged", static_cast<uint64_t>(report.EarlierClaimsDamaged()));
  w.Field("replayedReruns", static_cast<uint64_t>(report.Replayed()));
  w.Field("replaysChecked", static_cast<uint64_t>(report.ReplaysChecked()));
  if (whole) w.Field("ok", verdict.ok);
  // Leaves the object open and returns the writer, so each list adds its own fields and closes it
  // with EndObject.
  auto cut = [&](const CutResult &r) -> JsonWriter & {
    return w.BeginObject()
        .Field("op", static_cast<uint64_t>(r.op))
        .Field("cut", std::string(r.clean ? "clean" : "torn"))
        .Field("class", std::string(ClassName(r.cls)))
        .Field("operation", r.what);
  };
  // Every cut not classed recovered: false completes, not recovered and tool failures alike, each
  // with a command that reruns that one cut.
  w.Key("failures").BeginArray();
  for (const CutResult &r : report.cuts) {
    if (r.cls == CutResult::kRecovered) continue;
    cut(r).Field("detail", r.detail).Field("reproduce", ReproduceCommand(o, r)).EndObject();
  }
  w.EndArray();
  // Judged apart from the class, so one cut can show in both lists.
  w.Key("earlierClaimsDamagedByATornErase").BeginArray();
  for (const CutResult &r : report.cuts) {
    if (r.earlierClaimsDamaged == 0) continue;
    cut(r).Field("claims", r.damaged).Field("reproduce", ReproduceCommand(o, r)).EndObject();
  }
  w.EndArray();
  // Only a shard carries its options; CmdSweepMerge reports with the options of the first merged
  // state.
  if (!whole) {
    w.Key("options");
    WriteSweepOptions(o, &w);
  }
  // Every cut, for a merge, or to hold one sweep against another.
  w.Key("results").BeginArray();
  // Every cut, recovered or not, in report order.
  for (const CutResult &r : report.cuts) WriteCut(r, &w);
  w.EndArray();
}

// Text form of the two JSON lists. Each header prints only before its first entry, so a list with
// no entries prints nothing, and header is reset between the lists. of is appended to both
// headers.
void PrintCutLists(const SweepOptions &o, const SweepReport &report, const std::string &of) {
  bool header = false;
  for (const CutResult &r : report.cuts) {
    if (r.cls == CutResult::kRecovered) continue;
    if (!header) std::printf("\nFailures%s:\n", of.c_str());
    header = true;
    std::printf("  op %u (%s): %s: %s\n    %s\n    reproduce: %s\n", r.op, r.clean ? "clean" : "torn",
                ClassName(r.cls), r.what.c_str(), r.detail.c_str(), ReproduceCommand(o, r).c_str());
  }
  header = false;
  for (const CutResult &r : report.cuts) {
    if (r.earlierClaimsDamaged == 0) continue;
    if (!header) std::printf("\nEarlier claims damaged by a torn erase%s:\n", of.c_str());
    header = true;
    std::printf("  op %u (%s): %s\n    %s\n    reproduce: %s\n", r.op, r.clean ? "clean" : "torn",
                r.what.c_str(), r.damaged.c_str(), ReproduceCommand(o, r).c_str());
  }
}

int ReportSweep(const SweepOptions &o, const SweepReport &report, double elapsed, bool json) {
  // Fixes the order of the count lines in the text summary.
  const CutResult::Class classes[] = {CutResult::kRecovered, CutResult::kFalseComplete,
                                      CutResult::kNotRecovered, CutResult::kToolFailure};
  // What was not checked: operations left out by a stride, and (from a flash
  // without an earlier update) the faults that only show over one.
  const SweepVerdict verdict = JudgeSweep(o, report);
  const bool sample = verdict.sample, failed = verdict.failed;
  // E.g. "sampled: 4 of 10 operations cut"; printed both in the text and in the stderr warning.
  const std::string sampled = "sampled: " + std::to_string(verdict.operationsCut) + " of " +
                              std::to_string(report.operations) + " operations cut";
  const size_t damaged = report.EarlierClaimsDamaged();
  if (json) {
    JsonWriter w;
    w.BeginObject();
    WriteVersionField(&w);
    WriteSweepFields(o, report, elapsed, &w);
    PrintJsonDocument(w.EndObject().str());
  } else {
    // The cut kinds read "torn and clean" with --both, "clean" with --clean alone, else "torn"; a
    // stride of 3 adds ", every 3rd operation".
    std::printf("Sweep of %s on %s: %u flash operation%s, %zu cut%s (%s%s), %s\n", o.flash.c_str(),
                o.part->description, report.operations, report.operations == 1 ? "" : "s", report.cuts.size(),
                report.cuts.size() == 1 ? "" : "s",
                o.torn && o.clean ? "torn and clean"
                : o.clean         ? "clean"
                                  : "torn",
                o.stride > 1 ? (", every " + Ordinal(o.stride) + " operation").c_str() : "",
                Duration(elapsed).c_str());
    for (CutResult::Class c : classes) std::printf("  %-15s %zu\n", ClassName(c), report.Count(c));
    std::printf("  %-15s %zu (a claim the flash held before, damaged by a torn erase;%s)\n", "earlier claim",
                damaged, o.strict ? " a failure with --strict" : " not a failure without --strict");
    // Printed only when some recovery run was replayed or checked, so a sweep with --no-replay
    // leaves it out.
    if (report.Replayed() || report.ReplaysChecked())
      std::printf(
          "  (%zu of the recovery runs replayed a recorded run of the box; %zu more that could\n"
          "   were run for real to check the replays)\n",
          report.Replayed(), report.ReplaysChecked());
    PrintCutLists(o, report, "");
    // Added whenever the starting flash held no earlier update, whatever the result.
    if (!report.earlierUpdate)
      std::printf(
          "\nNote: the flash held no earlier update. Faults that show only over one (an old\n"
          "InfoBlock or session left in place) need a sweep over such a flash: --flash a dump\n"
          "of a box with an earlier update installed (qfu run of the earlier card on it).\n");
    // A sample states its count first. In a full sweep, failed with every cut recovered can only
    // come from --strict and damaged earlier claims.
    if (sample)
      std::printf("%s; %s.\n", sampled.c_str(),
                  failed ? "NOT every cut recovered" : "every cut of the sample recovered");
    else
      std::printf("%s\n", !report.AllRecovered() ? "NOT every cut recovered."
                          : failed ? "Every cut recovered, but some left an earlier claim damaged (--strict)."
                                   : "Every cut recovered.");
  }
  // Only a sample that passed, when not allowed, gets this warning; it explains a failed exit
  // status that the text alone would not.
  if (sample && !failed && !o.allowSample)
    std::fprintf(stderr, "qfu sweep: %s, not every one: a sample is no proof (--allow-sample accepts it)\n",
                 sampled.c_str());
  return verdict.ok ? kExitDone : kExitFailed;
}

// Checks every option before any run, then runs one of three modes: a fleet, a fault injection
// (--inject), or a power-cut sweep of one flash. A sharded run always prints JSON and exits done,
// leaving the verdict to qfu sweep merge.
int CmdSweep(const Args &args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument '" + args.positionals()[0] + "'");
  if (!args.has("media")) throw UsageError("--media DIR is needed (the update card)");
  const bool fleet = args.has("fleet");
  if (fleet) {
    // Each fleet state brings its own flash, part, RAM and bad blocks, so these options are
    // refused with --fleet.
    for (const char *each : {"flash", "part", "ram", "bad-blocks"})
      if (args.has(each))
        throw UsageError(std::string("--") + each +
                         " is the fleet's: each state gives its own flash, part and RAM");
  } else if (!args.has("flash")) {
    throw UsageError("--flash FILE is needed (the initial NAND flash dump)");
  }
  // Each has() counts as 0 or 1, so more than one of the three is refused.
  const int kinds = args.has("torn") + args.has("clean") + args.has("both");
  if (kinds > 1) throw UsageError("give one of --torn, --clean and --both");

  SweepOptions o;
  o.media = args.all("media");
  o.flash = args.get("flash");  // of a fleet: each state's
  o.part = &PartByName(args.get("part", "nand512"));
  o.ramMB = ParseRam(args.get("ram", "256"));
  o.badBlocks = BadBlocksOption(args, *o.part);
  // hardware_concurrency may return 0, so the default falls back to 1 job; ParseNumber caps --jobs
  // at 256.
  const unsigned cores = std::thread::hardware_concurrency();
  o.jobs =
      static_cast<unsigned>(ParseNumber(args.get("jobs", std::to_string(cores ? cores : 1)), "--jobs", 256));
  if (o.jobs == 0) throw UsageError("--jobs must be at least 1");
  o.stride = static_cast<uint32_t>(ParseNumber(args.get("stride", "1"), "--stride", 0xFFFFFFFFu));
  if (o.stride == 0) throw UsageError("--stride must be at least 1");
  // No option gives torn cuts only, --clean gives clean only, and --both gives both.
  o.torn = !args.has("clean");
  o.clean = args.has("clean") || args.has("both");
  // Called only so that a bad --fault fails here; its result is discarded.
  FaultOptions(args, *o.part);  // checked here; the sweep takes them as text
  o.faults = args.all("fault");
  o.faultsBeforeCut = args.all("fault-before-cut");
  // 0 stands for no second cut, so an explicit --second-cut 0 is refused.
  o.secondCut = static_cast<uint32_t>(ParseNumber(args.get("second-cut", "0"), "--second-cut", 0xFFFFFFFFu));
  if (args.has("second-cut") && o.secondCut == 0) throw UsageError("--second-cut counts from 1");
  o.replayReruns = !args.has("no-replay");
  o.strict = args.has("strict");
  o.checkReplays = static_cast<uint32_t>(
      ParseNumber(args.get("check-replays", std::to_string(o.checkReplays)), "--check-replays", 0xFFFFFFFFu));
  o.allowSample = args.has("allow-sample");
  if (args.has("shard")) {
    // ParseShard gets a lookup of environment variables as well as the option text.
    const ShardChoice shard = ParseShard(args.get("shard"), [](const char *name) { return getenv(name); });
    o.shardIndex = shard.index;
    o.shardCount = shard.count;
  }
  o.inject = args.all("inject");
  const bool json = args.has("json");
  // A chip-fault run refuses every power-cut option, and an unknown inject kind is caught before
  // any run.
  if (!o.inject.empty()) {
    for (const char *each : {"fleet", "torn", "clean", "both", "second-cut", "fault", "strict", "no-replay",
                             "check-replays"})
      if (args.has(each))
        throw UsageError(std::string("--") + each + " is for power cuts; --inject puts a chip fault instead");
    ParseInjectKinds(o.inject);  // an unknown kind before any run
    o.erasedReadStride = static_cast<uint32_t>(ParseNumber(
        args.get("erased-read-stride", std::to_string(o.erasedReadStride)), "--erased-read-stride", 0xFFFFFFFFu));
    if (o.erasedReadStride == 0) throw UsageError("--erased-read-stride must be at least 1");
  } else if (args.has("erased-read-stride")) {
    throw UsageError("--erased-read-stride goes with --inject");
  }

  // A live bar on a terminal: cuts done, failures, time left; redrawn about
  // ten times a second (and at the last cut), not at every cut.
  const bool live = isatty(2) != 0;
  const auto started = std::chrono::steady_clock::now();
  if (live) {
    // Starts a second in the past so that the first call draws at once.
    auto drawn = started - std::chrono::seconds(1);
    o.progress = [&, drawn](size_t done, size_t total, size_t failed) mutable {
      const auto now = std::chrono::steady_clock::now();
      // Skips draws under 100 ms apart, but the last cut (done equals total) always draws.
      if (done < total && now - drawn < std::chrono::milliseconds(100)) return;
      drawn = now;
      const double elapsed = std::chrono::duration<double>(now - started).count();
      // Mean time per cut times the cuts left: 50 done in 20 s of 150 gives 0.4 s times 100, which
      // is 40 s left.
      const double left = done ? elapsed / static_cast<double>(done) * static_cast<double>(total - done) : 0;
      const int width = 30;
      // E.g. 50 of 150 fills 10 of 30; a total of 0 shows a full bar. The precision arguments take
      // that many characters from each 30-character run.
      const int filled = total ? static_cast<int>(width * done / total) : width;
      std::fprintf(stderr, "\r[%.*s%.*s] %zu/%zu cuts, %zu failed, %s left ", filled,
                   "##############################", width - filled, "..............................", done,
                   total, failed, Duration(left).c_str());
      std::fflush(stderr);
    };
  }
  if (fleet) {
    const std::string file = args.get("fleet");
    const std::vector<SweptState> states = SweepFleet(o, ReadFleet(file));
    // Ends the bar's line before any report follows.
    if (live) std::fputs("\n", stderr);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (o.shardCount == 0) return ReportFleet(file, states, elapsed, json);
    std::vector<std::string> digests;
    size_t cuts = 0, failed = 0;
    for (const SweptState &s : states) {
      // Each state adds its name and its digest, or its error text, so a failed state changes the
      // combined digest.
      digests.insert(digests.end(), {s.name, s.error.empty() ? s.report.digest : "error: " + s.error});
      cuts += s.report.cuts.size();
      // Cuts not classed recovered, across all states of this shard.
      failed += s.report.cuts.size() - s.report.Count(CutResult::kRecovered);
    }
    PrintJsonDocument(FleetJson(file, states, elapsed, CombineDigests(digests)));
    std::fprintf(stderr,
                 "qfu sweep: shard %u of %u of %zu states: %zu cuts, %zu not recovered; qfu sweep merge "
                 "reports the parts\n",
                 o.shardIndex, o.shardCount, states.size(), cuts, failed);
    return kExitDone;
  }
  if (!o.inject.empty()) {
    const FaultReport report = RunFaultSweep(o);
    if (live) std::fputs("\n", stderr);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (o.shardCount == 0) return ReportFaultSweep(o, report, elapsed, json);
    JsonWriter w;
    w.BeginObject();
    WriteVersionField(&w);
    WriteFaultSweepFields(o, report, elapsed, &w);
    PrintJsonDocument(w.EndObject().str());
    std::fprintf(stderr, "qfu sweep: shard %u of %u: %zu cases, %zu not handled\n", o.shardIndex, o.shardCount,
                 report.cases.size(), report.Failed());
    return kExitDone;
  }
  const SweepReport report = RunSweep(o);
  if (live) std::fputs("\n", stderr);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // A shard prints JSON whatever --json says and exits done even on failures; the merged report
  // gives the verdict.
  if (o.shardCount) {
    JsonWriter w;
    w.BeginObject();
    WriteVersionField(&w);
    WriteSweepFields(o, report, elapsed, &w);
    PrintJsonDocument(w.EndObject().str());
    std::fprintf(
        stderr, "qfu sweep: shard %u of %u: %zu cuts, %zu not recovered; qfu sweep merge reports the parts\n",
        o.shardIndex, o.shardCount, report.cuts.size(),
        report.cuts.size() - report.Count(CutResult::kRecovered));
    return kExitDone;
  }
  return ReportSweep(o, report, elapsed, json);
}

int CmdSweepMerge(const Args &args) {
  // A merge of fleet parts reports as a fleet; otherwise it reports the first merged state, with
  // its options and report.
  const MergedSweep m = MergeParts(args.positionals());
  if (!m.fleet.empty()) return ReportFleet(m.fleet, m.states, m.seconds, args.has("json"));
  return ReportSweep(m.states[0].options, m.states[0].report, m.seconds, args.has("json"));
}

}  // namespace qfu
