// qfu sweep: every power cut of an update, as a command (see sweep.h).
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/qfu/cli.h"
#include "tools/qfu/commands.h"
#include "tools/qfu/flash_report.h"
#include "tools/qfu/json.h"
#include "tools/qfu/part.h"
#include "tools/qfu/sweep.h"

namespace qfu {

namespace {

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
  const uint32_t tens = n % 100, ones = n % 10;
  const char *suffix = tens >= 11 && tens <= 13 ? "th" : ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

}  // namespace

int CmdSweep(const ArgList &argv) {
  const Args args(argv, {{"media", true, true},
                         {"flash", true, false},
                         {"part", true, false},
                         {"ram", true, false},
                         {"bad-blocks", true, false},
                         {"jobs", true, false},
                         {"stride", true, false},
                         {"torn", false, false},
                         {"clean", false, false},
                         {"both", false, false},
                         {"fault", true, true},
                         {"second-cut", true, false},
                         {"no-replay", false, false},
                         {"json", false, false}});
  if (!args.positionals().empty()) throw UsageError("unexpected argument '" + args.positionals()[0] + "'");
  if (!args.has("media")) throw UsageError("--media DIR is needed (the update card)");
  if (!args.has("flash")) throw UsageError("--flash FILE is needed (the initial NAND flash dump)");
  const int kinds = args.has("torn") + args.has("clean") + args.has("both");
  if (kinds > 1) throw UsageError("give one of --torn, --clean and --both");

  SweepOptions o;
  o.media = args.all("media");
  o.flash = args.get("flash");
  o.part = &PartByName(args.get("part", "nand512"));
  o.ramMB = ParseRam(args.get("ram", "256"));
  o.badBlocks = BadBlocksOption(args, *o.part);
  const unsigned cores = std::thread::hardware_concurrency();
  o.jobs =
      static_cast<unsigned>(ParseNumber(args.get("jobs", std::to_string(cores ? cores : 1)), "--jobs", 256));
  if (o.jobs == 0) throw UsageError("--jobs must be at least 1");
  o.stride = static_cast<uint32_t>(ParseNumber(args.get("stride", "1"), "--stride", 0xFFFFFFFFu));
  if (o.stride == 0) throw UsageError("--stride must be at least 1");
  o.torn = !args.has("clean");
  o.clean = args.has("clean") || args.has("both");
  FaultOptions(args, *o.part);  // checked here; the sweep takes them as text
  o.faults = args.all("fault");
  o.secondCut = static_cast<uint32_t>(ParseNumber(args.get("second-cut", "0"), "--second-cut", 0xFFFFFFFFu));
  if (args.has("second-cut") && o.secondCut == 0) throw UsageError("--second-cut counts from 1");
  o.replayReruns = !args.has("no-replay");
  const bool json = args.has("json");

  // A live bar on a terminal: cuts done, failures, time left.
  const bool live = isatty(fileno(stderr)) != 0;
  const auto started = std::chrono::steady_clock::now();
  if (live) {
    o.progress = [&](size_t done, size_t total, size_t failed) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double left = done ? elapsed / static_cast<double>(done) * static_cast<double>(total - done) : 0;
      const int width = 30;
      const int filled = total ? static_cast<int>(width * done / total) : width;
      std::fprintf(stderr, "\r[%.*s%.*s] %zu/%zu cuts, %zu failed, %s left ", filled,
                   "##############################", width - filled, "..............................", done,
                   total, failed, Duration(left).c_str());
      std::fflush(stderr);
    };
  }
  const SweepReport report = RunSweep(o);
  if (live) std::fputs("\n", stderr);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const CutResult::Class classes[] = {CutResult::kRecovered, CutResult::kFalseComplete,
                                      CutResult::kNotRecovered, CutResult::kToolFailure};
  if (json) {
    JsonWriter w;
    w.BeginObject().Field("flash", o.flash).Field("part", std::string(o.part->name));
    w.Field("operations", static_cast<uint64_t>(report.operations));
    w.Field("stride", static_cast<uint64_t>(o.stride));
    w.Field("cuts", static_cast<uint64_t>(report.cuts.size()));
    w.Field("recovered", static_cast<uint64_t>(report.Count(CutResult::kRecovered)));
    w.Field("falseComplete", static_cast<uint64_t>(report.Count(CutResult::kFalseComplete)));
    w.Field("notRecovered", static_cast<uint64_t>(report.Count(CutResult::kNotRecovered)));
    w.Field("toolFailures", static_cast<uint64_t>(report.Count(CutResult::kToolFailure)));
    uint64_t unreadable = 0;
    for (const CutResult &r : report.cuts) unreadable += r.claimedButUnreadable != 0;
    w.Field("claimedButUnreadable", unreadable);
    w.Field("replayedReruns", static_cast<uint64_t>(report.Replayed()));
    w.Field("ok", report.AllRecovered());
    w.Key("failures").BeginArray();
    for (const CutResult &r : report.cuts) {
      if (r.cls == CutResult::kRecovered) continue;
      w.BeginObject()
          .Field("op", static_cast<uint64_t>(r.op))
          .Field("cut", std::string(r.clean ? "clean" : "torn"))
          .Field("class", std::string(ClassName(r.cls)))
          .Field("operation", r.what)
          .Field("detail", r.detail)
          .Field("reproduce", ReproduceCommand(o, r))
          .EndObject();
    }
    w.EndArray().EndObject();
    std::fputs(w.str().c_str(), stdout);
  } else {
    std::printf("Sweep of %s on %s: %u flash operation%s, %zu cut%s (%s%s), %s\n", o.flash.c_str(),
                o.part->description, report.operations, report.operations == 1 ? "" : "s", report.cuts.size(),
                report.cuts.size() == 1 ? "" : "s",
                o.torn && o.clean ? "torn and clean"
                : o.clean         ? "clean"
                                  : "torn",
                o.stride > 1 ? (", every " + Ordinal(o.stride) + " operation").c_str() : "",
                Duration(elapsed).c_str());
    for (CutResult::Class c : classes) std::printf("  %-15s %zu\n", ClassName(c), report.Count(c));
    if (report.Replayed())
      std::printf("  (%zu of the recovery runs replayed a recorded run of the box)\n", report.Replayed());
    size_t unreadable = 0;
    for (const CutResult &r : report.cuts) unreadable += r.claimedButUnreadable != 0;
    if (unreadable)
      std::printf(
          "  (%zu cut(s) left a header over data that fails its ECC: claimed but unreadable,\n"
          "   as the box sees it too; not counted as false complete)\n",
          unreadable);
    bool header = false;
    for (const CutResult &r : report.cuts) {
      if (r.cls == CutResult::kRecovered) continue;
      if (!header) std::printf("\nFailures:\n");
      header = true;
      std::printf("  op %u (%s): %s: %s\n    %s\n    reproduce: %s\n", r.op, r.clean ? "clean" : "torn",
                  ClassName(r.cls), r.what.c_str(), r.detail.c_str(), ReproduceCommand(o, r).c_str());
    }
    std::printf("%s\n", report.AllRecovered() ? "Every cut recovered." : "NOT every cut recovered.");
  }
  return report.AllRecovered() ? kExitDone : kExitFailed;
}

}  // namespace qfu
