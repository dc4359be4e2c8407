// What a busy host costs the simulated box: `qfu run` of a 63 MB card and a
// short `qfu sweep` of the sample card (every 800th operation, 2 jobs), each
// on the host as it is and again while two spinning processes keep both
// cores of a 2-core machine busy (as two `yes > /dev/null` would), all in one
// run of this program. Reported per case: wall and CPU seconds of the work
// (its process and every process it started), wall/cpu, the sched_yield
// calls it made, and the host's 1-minute load average when the case began.
// A fair share of 2 cores shared with 2 spinners gives a single-threaded run
// wall/cpu 1.5; the goal is at most 2. About a minute.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/qfu/command_table.h"
#include "tools/qfu/commands.h"

namespace {

// Counts the sched_yield calls of this process and of every process forked
// from it (the work runs in forked children, the sweep's workers are forks
// of those): a counter in memory they all share.
std::atomic<unsigned long> *YieldCounter() {
  static std::atomic<unsigned long> *counter = [] {
    void *p = mmap(nullptr, sizeof(std::atomic<unsigned long>), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::perror("bench_busy: mmap");
      std::exit(1);
    }
    return new (p) std::atomic<unsigned long>(0);
  }();
  return counter;
}

}  // namespace

// Takes the place of the C library's sched_yield for the whole program
// (std::this_thread::yield calls it).
extern "C" int sched_yield(void) noexcept {
  YieldCounter()->fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_sched_yield));
}

namespace {

std::string g_dir;  // scratch folder with both cards

// Runs fn in a forked child with its output thrown away; its exit status
// comes back. `usage` gets the CPU of the child and of everything it waited for.
int InChild(int (*fn)(), rusage *usage) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::_Exit(fn());
  }
  int status = 0;
  if (wait4(pid, &status, 0, usage) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A command as qfu's main runs it: its options parsed by its own table.
int Qfu(const std::string &words, const qfu::ArgList &args) {
  const qfu::CommandSpec *command = qfu::FindCommand(words);
  return command->run(qfu::Args(args, qfu::ParserOptions(*command)));
}

int MakeCards() {
  return Qfu("media new", {g_dir + "/card63", "--sizes",
                           "flashreader=16k,wince0=24M,wince1=64k,rootapp0=19M,rootapp1=19M"}) |
         Qfu("media new", {g_dir + "/sample"});
}

int Run63() {
  return Qfu("run", {"--media", g_dir + "/card63", "--flash", g_dir + "/erased.bin", "--dry-run"});
}

int ShortSweep() {
  return Qfu("sweep", {"--media", g_dir + "/sample", "--flash", g_dir + "/erased.bin", "--stride", "800",
                       "--allow-sample", "--jobs", "2"});
}

// The yardstick: work of about the same CPU time that never waits, in one
// process (as the run) or two (as the sweep's two jobs). On a host that is
// busy anyway (other users), the work's wall/cpu is held against these.
int CpuBound() {
  volatile unsigned long sum = 0;
  for (unsigned long i = 0; i < 2500000000ul; ++i) sum = sum + i;
  return 0;
}

int CpuBoundTwice() {
  pid_t other = fork();
  if (other < 0) return 1;
  CpuBound();
  if (other == 0) std::_Exit(0);
  return waitpid(other, nullptr, 0) == other ? 0 : 1;
}

// Processes that keep a core busy each, until the object goes.
class Spinners {
 public:
  explicit Spinners(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Spinners(const Spinners &) = delete;
  Spinners &operator=(const Spinners &) = delete;

 private:
  std::vector<pid_t> pids_;
};

double Seconds(const timeval &t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

void BM_Busy(benchmark::State &state, int (*work)(), int spinners) {
  static const int cards = InChild(MakeCards, nullptr);
  if (cards != 0) {
    state.SkipWithError("cannot write the cards");
    return;
  }
  double load = 0;
  getloadavg(&load, 1);
  double wall = 0, cpu = 0;
  unsigned long yields = 0;
  for (auto _ : state) {
    Spinners busy(spinners);
    const unsigned long yields0 = YieldCounter()->load();
    const auto wall0 = std::chrono::steady_clock::now();
    rusage usage{};
    const int status = InChild(work, &usage);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    yields += YieldCounter()->load() - yields0;
    if (status != 0) state.SkipWithError("the work failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load1"] = load;
  state.counters["wall_s"] = wall / n;
  state.counters["cpu_s"] = cpu / n;
  state.counters["wall/cpu"] = cpu > 0 ? wall / cpu : 0;
  state.counters["yields"] = static_cast<double>(yields) / n;
}

// Each piece of work right after its yardstick, so that both meet the same host.
BENCHMARK_CAPTURE(BM_Busy, cpu_bound_idle, CpuBound, 0)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Busy, run63_idle, Run63, 0)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Busy, cpu_bound_busy2, CpuBound, 2)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Busy, run63_busy2, Run63, 2)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Busy, cpu_bound_x2_idle, CpuBoundTwice, 0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Busy, sweep_idle, ShortSweep, 0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Busy, cpu_bound_x2_busy2, CpuBoundTwice, 2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Busy, sweep_busy2, ShortSweep, 2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  char dirTemplate[] = "/tmp/qfu_bench_busy_XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    std::perror("bench_busy: mkdtemp");
    return 1;
  }
  g_dir = dirTemplate;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string rm = "rm -rf '" + g_dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
