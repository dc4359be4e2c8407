// A whole UpdateFlash of all six images filling most of a 64 MB part on the
// simulated box: host time and throughput, the virtual (on-box) time of the
// run, and the flash operations per page written. The figures that matter:
// x_box (virtual time of the run over the host CPU time it took: how much
// faster than the box the simulated box runs) and ns/poll (host CPU time over
// the status-register polls of the run, which are almost all of its accesses).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/box.h"
#include "host/nand_bus.h"
#include "nand/nand.h"
#include "update/update.h"

namespace {

struct CardImage {
  const char *name;
  size_t size;
};

// About 56 MB of the part's 64 MB; wince1 is written and then replaced by eboot.
const CardImage kImages[] = {
    {"flashreader.nb0", 0x4000},
    {"wince0.nb0", 20u << 20},
    {"wince1.nb0", 0x10000},
    {"eboot.nb0", 4u << 20},
    {"Zarnith_256M_0_t.mi", 16u << 20},
    {"Zarnith_256M_1_t.mi", (16u << 20) - 0x1234},
};

std::filesystem::path MakeCard() {
  char tmpl[] = "/tmp/qfu_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  std::filesystem::path card = std::filesystem::path(tmpl) / "card";
  std::filesystem::create_directories(card);
  std::mt19937 rng(5);
  for (const CardImage &image : kImages) {
    std::vector<char> bytes(image.size);
    for (auto &b : bytes) b = static_cast<char>(rng());
    std::ofstream(card / image.name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return card;
}

void WholeUpdateOfSixImages(benchmark::State &state) {
  const std::filesystem::path card = MakeCard();
  host::BoxConfig config;
  config.fs.entries.push_back({"Storage Card", card.string(), true});
  config.nand.present = true;
  config.nand.part = sim::NandPart::kNand512W3A;

  uint64_t imageBytes = 0;
  for (const CardImage &image : kImages) imageBytes += image.size;

  double virtualSeconds = 0, cpuSeconds = 0;
  uint64_t pages = 0, reads = 0, programs = 0, erases = 0, polls = 0;
  auto threadCpu = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  for (auto _ : state) {
    state.PauseTiming();
    host::BootBox(config);  // a fresh, erased part
    host::Debug().Clear();
    const uint64_t startNs = host::Clock().NowNs();
    const double cpuStart = threadCpu();
    state.ResumeTiming();

    UPDATE_INFO info = {1, L"Storage Card", IMG_ALL, nullptr, nullptr, nullptr, 0};
    if (!UpdateFlash(&info)) {
      state.SkipWithError("UpdateFlash failed");
      break;
    }

    const double cpuEnd = threadCpu();
    state.PauseTiming();
    cpuSeconds += cpuEnd - cpuStart;
    virtualSeconds += static_cast<double>(host::Clock().NowNs() - startNs) / 1e9;
    const sim::NandController &nfc = host::NandBus();
    polls += nfc.RegisterReads(sim::NandController::kAckStatus) +
             nfc.RegisterReads(sim::NandController::kXioStatus) +
             nfc.RegisterReads(sim::NandController::kDmaStatus);
    const sim::NandChip &chip = host::NandFlash();
    reads += chip.TotalReads();
    programs += chip.TotalPrograms();
    erases += chip.TotalErases();
    pages += (imageBytes + 511) / 512;
    host::ShutdownBox();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(card.parent_path());

  const double runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(imageBytes * state.iterations()));
  state.counters["virtual_s"] = virtualSeconds / runs;
  state.counters["cpu_s"] = cpuSeconds / runs;
  state.counters["x_box"] = cpuSeconds > 0 ? virtualSeconds / cpuSeconds : 0;
  state.counters["Mpolls"] = static_cast<double>(polls) / runs / 1e6;
  state.counters["ns/poll"] = polls ? cpuSeconds * 1e9 / static_cast<double>(polls) : 0;
  state.counters["image_MB"] = static_cast<double>(imageBytes) / (1u << 20);
  state.counters["reads/page"] = static_cast<double>(reads) / static_cast<double>(pages);
  state.counters["programs/page"] = static_cast<double>(programs) / static_cast<double>(pages);
  state.counters["erases/page"] = static_cast<double>(erases) / static_cast<double>(pages);
}

BENCHMARK(WholeUpdateOfSixImages)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
