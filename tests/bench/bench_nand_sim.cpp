// Cost of the simulated NAND hardware per flash-layer operation: a whole
// update writes some 100k pages, each through thousands of register polls.
#include <benchmark/benchmark.h>

#include <cstring>

#include "host/box.h"
#include "host/nand_bus.h"
#include "nand/nand.h"
#include "platform/hw.h"

namespace {

void BootNand(sim::NandPart part) {
  host::BoxConfig cfg;
  cfg.nand.present = true;
  cfg.nand.part = part;
  host::BootBox(cfg);
  g_pFlashWindow = 0xB1800000u;
  g_dwNandFlags = part == sim::NandPart::kK9F5616 ? 0 : (NAND_FLAG_8BIT | NAND_FLAG_64MB);
}

// One verified page write (main by DMA, read-back, spare with ECC, status),
// erasing each block as the writes reach it.
void BM_WritePageVerified(benchmark::State &state) {
  BootNand(static_cast<sim::NandPart>(state.range(0)));
  ULONG dataPhys = 0, verifyPhys = 0;
  BYTE *data = static_cast<BYTE *>(AllocPhysMem(512, 0x204, 0, 0, &dataPhys));
  BYTE *verify = static_cast<BYTE *>(AllocPhysMem(512, 0x204, 0, 0, &verifyPhys));
  for (int i = 0; i < 512; ++i) data[i] = static_cast<BYTE>(i * 13);
  DWORD address = 0;
  uint64_t pages = 0;
  uint64_t t0 = host::Clock().NowNs();
  for (auto _ : state) {
    if ((address & (NAND_BLOCK_SIZE - 1)) == 0) EraseBlock(address);
    if (!WritePageVerified(address, data, dataPhys, verify, verifyPhys)) state.SkipWithError("write failed");
    address = (address + NAND_PAGE_SIZE) % NandDeviceSize();
    ++pages;
  }
  state.counters["virtual_us_per_page"] =
      static_cast<double>(host::Clock().NowNs() - t0) / 1000.0 / static_cast<double>(pages);
  state.counters["faults"] = static_cast<double>(host::NandProtocolFaultCount());
  FreePhysMem(data);
  FreePhysMem(verify);
  host::ShutdownBox();
}
BENCHMARK(BM_WritePageVerified)
    ->Arg(static_cast<int>(sim::NandPart::kK9F5616))
    ->Arg(static_cast<int>(sim::NandPart::kNand512W3A));

// One status register poll through HwRead32.
void BM_RegisterPoll(benchmark::State &state) {
  BootNand(sim::NandPart::kK9F5616);
  for (auto _ : state) benchmark::DoNotOptimize(HwRead32(NFC_ACK_STATUS));
  host::ShutdownBox();
}
BENCHMARK(BM_RegisterPoll);

}  // namespace

BENCHMARK_MAIN();
