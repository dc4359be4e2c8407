// The sweep's report: counts by class, and the command that reproduces a cut.
#include <sys/stat.h>

#include "tools/qfu/quote.h"
#include "tools/qfu/sweep/sweep.h"

namespace qfu {

size_t SweepReport::Replayed() const {
  size_t n = 0;
  for (const CutResult &r : cuts) n += r.replayed;
  return n;
}

size_t SweepReport::EarlierClaimsDamaged() const {
  size_t n = 0;
  // Counts the cuts with any damaged earlier claim, not the number of claims damaged.
  for (const CutResult &r : cuts) n += r.earlierClaimsDamaged != 0;
  return n;
}

size_t SweepReport::ReplaysChecked() const {
  size_t n = 0;
  for (const CutResult &r : cuts) n += r.replayChecked;
  return n;
}

size_t SweepReport::Count(CutResult::Class c) const {
  size_t n = 0;
  for (const CutResult &r : cuts) n += r.cls == c;
  return n;
}

// A value outside the four classes gives "?".
const char *ClassName(CutResult::Class c) {
  switch (c) {
    case CutResult::kRecovered:
      return "recovered";
    case CutResult::kFalseComplete:
      return "false complete";
    case CutResult::kNotRecovered:
      return "not recovered";
    case CutResult::kToolFailure:
      return "tool failure";
  }
  return "?";
}

bool FlashFound(const SweepOptions &o) {
  struct stat st;
  // A stored answer, as ReadSweepOptions sets from a part, takes precedence over looking at the
  // file now.
  return o.flashFound ? *o.flashFound : !o.flash.empty() && stat(o.flash.c_str(), &st) == 0;
}

// Builds one shell line: make cut.bin, install the earlier cards, run the cut, optionally a second
// cut, then rerun the power-cycled box with the faults after the cut.
std::string ReproduceCommand(const SweepOptions &o, const CutResult &cut) {
  const bool exists = FlashFound(o);
  auto box = [&](const std::vector<std::string> &media) {
    std::vector<std::string> run = {"qfu", "run"};
    for (const std::string &m : media) run.insert(run.end(), {"--media", m});
    run.insert(run.end(), {"--flash", "cut.bin"});
    if (o.part) run.insert(run.end(), {"--part", o.part->name});
    // 256 MB is left implicit; any other size is spelled out.
    if (o.ramMB != 256) run.insert(run.end(), {"--ram", std::to_string(o.ramMB)});
    return run;
  };
  std::vector<std::string> run = box(o.media);
  for (const std::string &f : o.faultsBeforeCut) run.insert(run.end(), {"--fault", f});
  // The runs that make the initial flash (the first of them creates it,
  // with the factory bad blocks), the cut run, (the second cut,) then the
  // power-cycled box's rerun.
  std::vector<std::vector<std::string>> runs;
  for (const std::string &card : o.earlierCards) runs.push_back(box({card}));
  runs.push_back(run);
  // The factory bad blocks go on the first run, the one that creates cut.bin, only when there is
  // no user flash to copy: bad blocks 7 and 12 add "--bad-blocks 7,12".
  if (!exists && !o.badBlocks.empty()) {
    std::string list;
    for (size_t i = 0; i < o.badBlocks.size(); ++i) list += (i ? "," : "") + std::to_string(o.badBlocks[i]);
    runs.front().insert(runs.front().end(), {"--bad-blocks", list});
  }
  const std::string kind = cut.clean ? "powercut-clean:op=" : "powercut:op=";
  runs.back().insert(runs.back().end(), {"--fault", kind + std::to_string(cut.op)});
  std::string cmd = (exists ? ShellCommand({"cp", "--", o.flash, "cut.bin"}) : "rm -f cut.bin") + " && ";
  for (size_t i = 0; i + 1 < runs.size(); ++i) cmd += ShellCommand(runs[i]) + " && ";
  // The cut run and the second cut end with "; " rather than "&&", so the runs after them go on
  // whatever their exit status.
  cmd += ShellCommand(runs.back()) + "; ";
  if (o.secondCut) {
    std::vector<std::string> second = run;
    second.insert(second.end(), {"--fault", kind + std::to_string(o.secondCut)});
    cmd += ShellCommand(second) + "; ";
  }
  // The rerun is `run` without the cut fault and with the faults after the cut added.
  for (const std::string &f : o.faults) run.insert(run.end(), {"--fault", f});
  return cmd + ShellCommand(run);
}

}  // namespace qfu
