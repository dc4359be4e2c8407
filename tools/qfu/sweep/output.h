// What qfu sweep prints, shared by a sweep, a fleet and a merge of parts.
#ifndef TOOLS_QFU_SWEEP_OUTPUT_H
#define TOOLS_QFU_SWEEP_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/qfu/json.h"
#include "tools/qfu/sweep/sweep.h"

namespace qfu {

std::string Duration(double seconds);  // "42s", "3m05s", "1h02m"
std::string Ordinal(uint32_t n);       // "2nd", "11th", "23rd"

struct SweepVerdict {
  size_t operationsCut = 0;
  bool sample = false;  // not every operation cut
  bool failed = false;  // a cut did not recover (or, strict, left an earlier claim damaged)
  bool ok = false;      // the status is 0
};
SweepVerdict JudgeSweep(const SweepOptions &o, const SweepReport &report);

// The fields of a sweep's JSON object (the caller opens and closes it): of
// the whole sweep with its verdict, or (shardCount nonzero) of a part for
// qfu sweep merge with what the merge needs: the shard and digest (not for a
// fleet state: the fleet's part holds them), the options and the time.
void WriteSweepFields(const SweepOptions &o, const SweepReport &report, double elapsed, JsonWriter *w);

// The failures and the earlier claims damaged, each with its reproduce
// line, under "Failures<of>:" and "Earlier claims damaged by a torn erase<of>:".
void PrintCutLists(const SweepOptions &o, const SweepReport &report, const std::string &of);

// The table (or JSON) of a whole sweep, run here or merged from its parts;
// the exit status.
int ReportSweep(const SweepOptions &o, const SweepReport &report, double elapsed, bool json);

}  // namespace qfu

#endif  // TOOLS_QFU_SWEEP_OUTPUT_H
