// Throughput of the page ECC: the flash layer's ComputeEcc256 and
// CorrectEcc256 against the readable word-wise reference form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "nand/nand.h"
#include "tests/nand/ecc_reference.h"

namespace {

// Each code covers one 256-byte block and takes 3 bytes, so codes are computed block by block.
constexpr size_t kBlockSize = 256;
constexpr size_t kBlocks = 4096;  // 1 MB of data, the size of one streaming chunk

std::vector<uint8_t> RandomData() {
  // The fixed seed gives every benchmark the same bytes on every run, so fast and reference
  // timings cover identical input.
  std::mt19937 rng(42);
  std::vector<uint8_t> data(kBlockSize * kBlocks);
  for (auto &b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// The code function is a template argument, so both variants run the same loop and differ only in
// the call.
template <void (*Ecc)(const uint8_t *, uint8_t *)>
void ComputeOverData(benchmark::State &state) {
  const std::vector<uint8_t> data = RandomData();
  uint8_t ecc[3];
  for (auto _ : state) {
    for (size_t i = 0; i < kBlocks; ++i) {
      Ecc(data.data() + i * kBlockSize, ecc);
      // The code is overwritten for each block and otherwise never read, so without this the calls
      // could be removed.
      benchmark::DoNotOptimize(ecc);
    }
    benchmark::ClobberMemory();
  }
  // Bytes count whole passes, e.g. 10 iterations give 10 × 1,048,576 = 10,485,760 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void FastCompute(const uint8_t *data, uint8_t *ecc) {
  ComputeEcc256(data, ecc);
}

void BM_ComputeEcc256(benchmark::State &state) {
  ComputeOverData<FastCompute>(state);
}
void BM_ComputeEcc256Reference(benchmark::State &state) {
  ComputeOverData<eccref::EccByWords>(state);
}

// A read-back of clean data: compute, then compare with the stored code.
template <void (*Ecc)(const uint8_t *, uint8_t *)>
void CheckCleanBlocks(benchmark::State &state) {
  std::vector<uint8_t> data = RandomData();
  std::vector<uint8_t> stored(3 * kBlocks);
  // Stored codes always come from ComputeEcc256, 3 bytes per block at offset 3*i, so the reference
  // variant is checked against them.
  for (size_t i = 0; i < kBlocks; ++i) ComputeEcc256(data.data() + i * kBlockSize, stored.data() + 3 * i);
  uint8_t computed[3];
  for (auto _ : state) {
    for (size_t i = 0; i < kBlocks; ++i) {
      Ecc(data.data() + i * kBlockSize, computed);
      // Data is unchanged, so stored and computed codes match and this measures the clean path.
      DWORD result = CorrectEcc256(data.data() + i * kBlockSize, stored.data() + 3 * i, computed);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_ReadCheckClean(benchmark::State &state) {
  CheckCleanBlocks<FastCompute>(state);
}
void BM_ReadCheckCleanReference(benchmark::State &state) {
  CheckCleanBlocks<eccref::EccByWords>(state);
}

// CorrectEcc256 alone on a clean block (equal codes).
void BM_CorrectEcc256Clean(benchmark::State &state) {
  const std::vector<uint8_t> data = RandomData();
  // Only the first 256-byte block is used.
  std::vector<uint8_t> block(data.begin(), data.begin() + kBlockSize);
  uint8_t stored[3], computed[3];
  ComputeEcc256(block.data(), computed);
  ComputeEcc256(block.data(), stored);
  for (auto _ : state) {
    // The inputs never change, so marking them each iteration keeps the call from being hoisted
    // out of the loop.
    benchmark::DoNotOptimize(block.data());
    benchmark::DoNotOptimize(stored);
    DWORD result = CorrectEcc256(block.data(), stored, computed);
    benchmark::DoNotOptimize(result);
  }
  // One block per iteration, 256 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockSize));
}

}  // namespace

BENCHMARK(BM_ComputeEcc256);
BENCHMARK(BM_ComputeEcc256Reference);
BENCHMARK(BM_CorrectEcc256Clean);
BENCHMARK(BM_ReadCheckClean);
BENCHMARK(BM_ReadCheckCleanReference);

BENCHMARK_MAIN();
