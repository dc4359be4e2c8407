// A fleet of starting states (see sweep/fleet.h).
#include "tools/qfu/version.h"
#include "tools/qfu/sweep/fleet.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/qfu/cli.h"
#include "tools/qfu/sweep/output.h"
#include "tools/qfu/sweep/shard.h"

namespace qfu {

// Each line is NAME followed by key=value words; blank lines and lines starting with '#' are
// skipped. Relative paths are taken from the fleet file's folder, and every error names
// "path:line".
std::vector<FleetState> ReadFleet(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw InputError("cannot read the fleet '" + path + "'");
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // Empty and absolute paths are kept as they are: "cards/a" in "/x/fleet.txt" becomes
  // "/x/cards/a".
  auto resolve = [&](const std::string &p) { return p.empty() || p[0] == '/' ? p : (folder / p).string(); };
  std::vector<FleetState> states;
  std::set<std::string> names;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    FleetState s;
    s.where = path + ":" + std::to_string(number);
    auto fail = [&](const std::string &why) { return InputError(s.where + ": " + why); };
    std::istringstream line(text);
    // Extraction fails on a line of only whitespace, so blank lines are skipped along with
    // comments.
    if (!(line >> s.name) || s.name[0] == '#') continue;
    if (s.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
            std::string::npos ||
        s.name.find('=') != std::string::npos)
      throw fail("a state's name (letters, digits, '.', '_', '-') comes first, not '" + s.name + "'");
    // Names must be unique across the file.
    if (!names.insert(s.name).second) throw fail("a second state named '" + s.name + "'");
    std::set<std::string> seen;
    // The part defaults to nand512. Bad-block lists are kept as text until every key is read,
    // because parsing them needs the part, whichever order the keys come in.
    std::string part = "nand512", badBlocks, grownBadBlocks, word;
    while (line >> word) {
      const size_t eq = word.find('=');
      const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
      if (eq == std::string::npos || value.empty()) throw fail("'" + word + "' is not key=value");
      // earlier may repeat, each one adding a card in order; every other key is allowed once.
      if (key != "earlier" && !seen.insert(key).second) throw fail(key + " given twice");
      try {
        if (key == "flash") {
          s.flash = resolve(value);
        } else if (key == "part") {
          part = value;
        } else if (key == "ram") {
          s.ramMB = ParseRam(value);
        } else if (key == "bad-blocks") {
          badBlocks = value;
        } else if (key == "grown-bad-blocks") {
          grownBadBlocks = value;
        } else if (key == "earlier") {
          s.earlierCards.push_back(resolve(value));
        } else {
          throw fail("unknown key '" + key + "' (flash, part, ram, bad-blocks, earlier, grown-bad-blocks)");
        }
      } catch (const Failure &f) {
        if (f.status() != kExitUsage) throw;
        throw fail(f.what());
      }
    }
    try {
      s.part = &PartByName(part);
      s.badBlocks = ParseBadBlocks(badBlocks, *s.part);
      s.grownBadBlocks = ParseBadBlocks(grownBadBlocks, *s.part);
    } catch (const Failure &f) {
      throw fail(f.what());
    }
    struct stat st;
    // A flash= dump cannot be combined with bad-blocks= or earlier=; grown-bad-blocks= is still
    // allowed with it.
    if (!s.flash.empty()) {
      if (!s.badBlocks.empty() || !s.earlierCards.empty())
        throw fail("flash= is a dump as it is: bad-blocks= and earlier= make a flash of their own");
      if (stat(s.flash.c_str(), &st) != 0) throw fail("no flash dump '" + s.flash + "'");
    }
    for (const std::string &card : s.earlierCards)
      if (stat(card.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw fail("no card folder '" + card + "'");
    states.push_back(s);
  }
  // bad() separates a read error from the normal end of file.
  if (in.bad()) throw InputError("cannot read the fleet '" + path + "'");
  if (states.empty()) throw InputError(path + ": no state (a line: NAME key=value...)");
  return states;
}

// Each grown bad block becomes both a program fault and an erase fault applied before the cut:
// grown-bad-blocks=7 adds "program-fail:block=7" and "erase-fail:block=7".
SweepOptions StateSweep(const SweepOptions &common, const FleetState &state) {
  SweepOptions o = common;
  o.state = state.name;
  o.flash = state.flash;
  o.part = state.part;
  o.ramMB = state.ramMB;
  o.badBlocks = state.badBlocks;
  o.earlierCards = state.earlierCards;
  for (uint32_t b : state.grownBadBlocks) {
    o.faultsBeforeCut.push_back("program-fail:block=" + std::to_string(b));
    o.faultsBeforeCut.push_back("erase-fail:block=" + std::to_string(b));
  }
  return o;
}

// A state whose sweep fails with kExitFailed is recorded with its error, and the remaining states
// still run. Any other status stops the whole fleet, with the state's line and name added to the
// message.
std::vector<SweptState> SweepFleet(const SweepOptions &common, const std::vector<FleetState> &fleet) {
  std::vector<SweptState> states;
  for (const FleetState &f : fleet) {
    SweptState s;
    s.name = f.name;
    s.options = StateSweep(common, f);
    try {
      s.report = RunSweep(s.options);
    } catch (const Failure &e) {
      if (e.status() != kExitFailed) throw Failure(e.status(), f.where + " (" + f.name + "): " + e.what());
      s.error = e.what();
    }
    states.push_back(std::move(s));
  }
  return states;
}

namespace {

bool StateFailed(const SweptState &s) {
  return !s.error.empty() || JudgeSweep(s.options, s.report).failed;
}

}  // namespace

// An empty fleet, or one with shardCount 0, counts as whole. Shard details and the elapsed time
// are written only for a split sweep; the totals, the failed states and the verdict only for a
// whole one.
std::string FleetJson(const std::string &fleet, const std::vector<SweptState> &states, double elapsed,
                      const std::string &digest) {
  const bool whole = states.empty() || states[0].options.shardCount == 0;
  JsonWriter w;
  w.BeginObject();
  WriteVersionField(&w);
  w.Field("fleet", fleet);
  if (!whole) {
    w.Key("shard").BeginObject().Field("index", states[0].options.shardIndex);
    w.Field("count", states[0].options.shardCount).Field("digest", digest).EndObject();
    w.Field("milliseconds", static_cast<uint64_t>(elapsed * 1000 + 0.5));
  }
  size_t cuts = 0, failed = 0;
  bool complete = true, ok = true;
  w.Key("states").BeginArray();
  for (const SweptState &s : states) {
    w.BeginObject().Field("state", s.name);
    if (!s.error.empty()) {
      w.Field("error", s.error);
      if (!whole) {
        w.Key("options");
        WriteSweepOptions(s.options, &w);
      }
    } else {
      WriteSweepFields(s.options, s.report, elapsed, &w);
      const SweepVerdict v = JudgeSweep(s.options, s.report);
      cuts += s.report.cuts.size();
      // Failed cuts are all cuts minus the recovered ones, so every class other than recovered
      // counts as failed.
      failed += s.report.cuts.size() - s.report.Count(CutResult::kRecovered);
      complete = complete && !v.sample;
      ok = ok && v.ok;
    }
    // A state with an error makes the fleet neither ok nor complete.
    ok = ok && s.error.empty();
    complete = complete && s.error.empty();
    w.EndObject();
  }
  w.EndArray();
  if (whole) {
    w.Field("cuts", static_cast<uint64_t>(cuts)).Field("failedCuts", static_cast<uint64_t>(failed));
    w.Key("failedStates").BeginArray();
    for (const SweptState &s : states)
      if (StateFailed(s)) w.String(s.name);
    w.EndArray();
    w.Field("complete", complete).Field("ok", ok);
  }
  return w.EndObject().str();
}

// The exit status needs every state without an error and judged ok. The sample flag is set when
// any state without an error was only sampled.
int ReportFleet(const std::string &fleet, const std::vector<SweptState> &states, double elapsed, bool json) {
  bool ok = true, sample = false;
  for (const SweptState &s : states) {
    const SweepVerdict v = JudgeSweep(s.options, s.report);
    ok = ok && s.error.empty() && v.ok;
    sample = sample || (s.error.empty() && v.sample);
  }
  if (json) {
    std::fputs(FleetJson(fleet, states, elapsed, "").c_str(), stdout);
    return ok ? kExitDone : kExitFailed;
  }
  // The summary takes its options from the first state; ReadFleet returns at least one state.
  // Flags such as torn, clean, stride and strict come from the shared options StateSweep copies.
  const SweepOptions &o = states.front().options;
  size_t cuts = 0, recovered = 0, damaged = 0;
  for (const SweptState &s : states) {
    cuts += s.report.cuts.size();
    recovered += s.report.Count(CutResult::kRecovered);
    damaged += s.report.EarlierClaimsDamaged();
  }
  // Both torn and clean cuts give "torn and clean"; neither flag set gives "torn".
  std::printf("Fleet %s: %zu state%s, %zu cut%s (%s%s), %s\n", fleet.c_str(), states.size(),
              states.size() == 1 ? "" : "s", cuts, cuts == 1 ? "" : "s",
              o.torn && o.clean ? "torn and clean"
              : o.clean         ? "clean"
                                : "torn",
              o.stride > 1 ? (", every " + Ordinal(o.stride) + " operation").c_str() : "",
              Duration(elapsed).c_str());
  std::printf("  %-20s %-8s %4s %7s %10s %7s %9s %7s %8s\n", "state", "part", "RAM", "earlier", "operations",
              "cuts", "recovered", "failed", "damaged");
  for (const SweptState &s : states) {
    const SweepReport &r = s.report;
    if (!s.error.empty()) {
      // A state that could not be swept gets dashes in place of counts.
      std::printf("  %-20s %-8s %4u %7s %10s %7s %9s %7s %8s  FAILED: the update could not be swept\n",
                  s.name.c_str(), s.options.part->name, s.options.ramMB, "-", "-", "-", "-", "-", "-");
      continue;
    }
    const bool failed = JudgeSweep(s.options, r).failed;
    std::printf("  %-20s %-8s %4u %7s %10u %7zu %9zu %7zu %8zu%s\n", s.name.c_str(), s.options.part->name,
                s.options.ramMB, r.earlierUpdate ? "yes" : "no", r.operations, r.cuts.size(),
                r.Count(CutResult::kRecovered), r.cuts.size() - r.Count(CutResult::kRecovered),
                r.EarlierClaimsDamaged(), failed ? "  FAILED" : "");
  }
  std::printf("  %-20s %-8s %4s %7s %10s %7zu %9zu %7zu %8zu\n", "total", "", "", "", "", cuts, recovered,
              cuts - recovered, damaged);
  // Whether damaged cuts count as a failure depends on --strict, so the note says which applies.
  std::printf(
      "  (damaged: cuts that left a claim the flash held before damaged by a torn erase;\n"
      "   %s)\n",
      o.strict ? "a failure with --strict" : "not a failure without --strict");
  std::vector<std::string> failedStates;
  for (const SweptState &s : states) {
    if (!s.error.empty()) std::printf("\n%s: %s\n", s.name.c_str(), s.error.c_str());
    PrintCutLists(s.options, s.report, " of " + s.name);
    if (StateFailed(s)) failedStates.push_back(s.name);
  }
  std::string names;
  // Failed names joined with ", ": a and c give "a, c".
  for (const std::string &n : failedStates) names += (names.empty() ? "" : ", ") + n;
  if (!failedStates.empty())
    std::printf("NOT every cut of every state recovered (failed: %s).\n", names.c_str());
  else if (sample)
    std::printf("A sample of each state's operations cut; every cut of the sample recovered.\n");
  else
    std::printf("Every cut of every state recovered.\n");
  // Warns only when the fleet failed solely because it was a sample that --allow-sample did not
  // accept.
  if (sample && failedStates.empty() && !o.allowSample)
    std::fprintf(stderr,
                 "qfu sweep: a sample of each state's operations, not every one: a sample is no proof "
                 "(--allow-sample accepts it)\n");
  return ok ? kExitDone : kExitFailed;
}

}  // namespace qfu
