// What `qfu sweep` costs, the goal case: the sample card of `qfu media new`
// on an erased flash of each part, every operation cut both ways (16622
// cuts), through qfu::RunSweep with 2 jobs. Reported: the host CPU time of
// the sweep and every process it started per cut (cpu_ms/cut), the wall
// time (the goal: at most 10 minutes on 2 cores) and how many recovery runs
// were replays of a recorded run. Some minutes each.
//
// And the fault sweep's goal case: a small card (every image 16 KB, 344
// operations) on an erased flash of each part, every kind of --inject at
// every place (reads of erased pages every 64th), through
// qfu::RunFaultSweep with 2 jobs: cpu_ms/case and the wall time (the goal:
// both parts in 10 minutes on 2 cores).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tools/qfu/card.h"
#include "tools/qfu/part.h"
#include "tools/qfu/sweep/fault_sweep.h"
#include "tools/qfu/sweep/sweep.h"

namespace {

double CpuSeconds() {
  double s = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    s += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return s;
}

void BM_SweepCut(benchmark::State &state, const char *part) {
  char dirTemplate[] = "/tmp/qfu_bench_sweep_XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  qfu::WriteSampleCard(dir + "/card", qfu::SampleCardOptions());
  qfu::SweepOptions o;
  o.media = {dir + "/card"};
  o.flash = dir + "/missing.bin";  // an erased flash; none is created
  o.part = &qfu::PartByName(part);
  o.jobs = static_cast<unsigned>(state.range(0));
  o.stride = 1;
  o.clean = true;
  size_t cuts = 0, replayed = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    const qfu::SweepReport report = qfu::RunSweep(o);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += CpuSeconds() - cpu0;
    cuts += report.cuts.size();
    replayed += report.Replayed();
    if (!report.AllRecovered()) state.SkipWithError("a cut did not recover");
  }
  state.counters["cuts"] = static_cast<double>(cuts);
  state.counters["replayed"] = static_cast<double>(replayed);
  state.counters["cpu_ms/cut"] = cuts ? 1000 * cpu / static_cast<double>(cuts) : 0;
  state.counters["wall_ms/cut"] = cuts ? 1000 * wall / static_cast<double>(cuts) : 0;
  const std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) state.SkipWithError("cannot remove the scratch folder");
}

void BM_FaultSweepCase(benchmark::State &state, const char *part) {
  char dirTemplate[] = "/tmp/qfu_bench_faults_XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  qfu::SampleCardOptions card;
  for (uint64_t &size : card.sizes) size = 16384;
  qfu::WriteSampleCard(dir + "/card", card);
  qfu::SweepOptions o;
  o.media = {dir + "/card"};
  o.flash = dir + "/missing.bin";
  o.part = &qfu::PartByName(part);
  o.jobs = static_cast<unsigned>(state.range(0));
  o.inject = {"all"};
  size_t cases = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    const qfu::FaultReport report = qfu::RunFaultSweep(o);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += CpuSeconds() - cpu0;
    cases += report.cases.size();
    if (report.Failed() != 0) state.SkipWithError("a case was not handled");
  }
  state.counters["cases"] = static_cast<double>(cases);
  state.counters["cpu_ms/case"] = cases ? 1000 * cpu / static_cast<double>(cases) : 0;
  state.counters["wall_ms/case"] = cases ? 1000 * wall / static_cast<double>(cases) : 0;
  const std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) state.SkipWithError("cannot remove the scratch folder");
}

BENCHMARK_CAPTURE(BM_FaultSweepCase, nand512, "nand512")
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_FaultSweepCase, k9f5616, "k9f5616")
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SweepCut, nand512, "nand512")
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SweepCut, k9f5616, "k9f5616")
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
