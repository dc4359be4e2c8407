// Cost of a new flash file, which every `qfu run` on a missing flash and
// every `qfu flash new` pays: space reserved, erased image written in 1 MB
// blocks under a temporary name, locked, renamed (FlashFile::Create), and the
// same through the box's NAND opening it (NandChip::Open). For scale, the
// way it was done before: a sparse file mapped and filled page by page.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/nand_chip.h"

namespace {

std::string ScratchPath() {
  const char *tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/bench_flash_file_" + std::to_string(getpid()) + ".bin";
}

void BM_CreateDumpFile(benchmark::State &state) {
  const sim::NandPart part = static_cast<sim::NandPart>(state.range(0));
  const std::string path = ScratchPath();
  for (auto _ : state) {
    sim::NandChip::CreateDumpFile(path, part, {7, 100}, false);
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sim::NandChip::DumpSize(part)));
}
BENCHMARK(BM_CreateDumpFile)
    ->Arg(static_cast<int>(sim::NandPart::kNand512W3A))
    ->Arg(static_cast<int>(sim::NandPart::kK9F5616))
    ->Unit(benchmark::kMillisecond);

void BM_BoxOpensANewFlash(benchmark::State &state) {
  const std::string path = ScratchPath();
  sim::NandConfig config;
  config.present = true;
  config.part = sim::NandPart::kNand512W3A;
  config.flashFile = path;
  sim::ProtocolLog log;
  for (auto _ : state) {
    sim::NandChip chip;
    chip.Open(config, &log);
    chip.Close();
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BoxOpensANewFlash)->Unit(benchmark::kMillisecond);

// The former way: ftruncate, a shared mapping, every page touched by memset.
void BM_SparseMappedFill(benchmark::State &state) {
  const std::string path = ScratchPath();
  const size_t size = static_cast<size_t>(sim::NandChip::DumpSize(sim::NandPart::kNand512W3A));
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) state.SkipWithError("cannot create");
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) state.SkipWithError("cannot map");
    std::memset(p, 0xFF, size);
    munmap(p, size);
    close(fd);
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SparseMappedFill)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
