// The NAND controller on the box's system bus: HwRead32/HwWrite32 of the
// platform layer land here.
#include "host/nand_bus.h"

#include <cstdio>
#include <cstdlib>

#include "host/box.h"
#include "platform/hw.h"

namespace host {
namespace {

struct NandBusState {
  bool present = false;
  sim::NandController controller;
  sim::ProtocolLog log;
};

NandBusState &Bus() {
  static NandBusState *state = new NandBusState();  // lives until the process ends
  return *state;
}

constexpr DWORD kSegmentMask = 0xE0000000u;
constexpr DWORD kUncachedSegment = 0xA0000000u;
constexpr DWORD kPhysMask = 0x1FFFFFFFu;

}  // namespace

void BootNandBus(const sim::NandConfig &config) {
  NandBusState &b = Bus();
  b.controller.Shutdown();
  b.present = false;
  b.log.Clear();
  if (!config.present) return;
  b.controller.Boot(config, &Clock(), &Phys(), &b.log);
  b.present = true;
}

void ShutdownNandBus() {
  NandBusState &b = Bus();
  b.controller.Shutdown();
  b.present = false;
}

bool NandPresent() {
  return Bus().present;
}

sim::NandController &NandBus() {
  NandBusState &b = Bus();
  if (!b.present) {
    std::fprintf(stderr, "host::NandBus(): the booted box has no NAND\n");
    std::abort();
  }
  return b.controller;
}

sim::NandChip &NandFlash() {
  return NandBus().Chip();
}

sim::ProtocolLog &NandProtocolFaults() {
  return Bus().log;
}
size_t NandProtocolFaultCount() {
  return Bus().log.Count();
}

}  // namespace host

DWORD HwRead32(DWORD dwUncachedAddress) {
  host::NandBusState &b = host::Bus();
  if ((dwUncachedAddress & host::kSegmentMask) != host::kUncachedSegment)
    b.log.Add("read at 0x%08X: not an uncached address (physical | 0xA0000000)", dwUncachedAddress);
  DWORD phys = dwUncachedAddress & host::kPhysMask;
  if (!b.present) {
    b.log.Add("read at physical 0x%08X: the box has no NAND controller", phys);
    return 0;
  }
  return b.controller.Read32(phys);
}

void HwWrite32(DWORD dwUncachedAddress, DWORD dwValue) {
  host::NandBusState &b = host::Bus();
  if ((dwUncachedAddress & host::kSegmentMask) != host::kUncachedSegment)
    b.log.Add("write at 0x%08X: not an uncached address (physical | 0xA0000000)", dwUncachedAddress);
  DWORD phys = dwUncachedAddress & host::kPhysMask;
  if (!b.present) {
    b.log.Add("write of 0x%08X at physical 0x%08X: the box has no NAND controller", dwValue, phys);
    return;
  }
  b.controller.Write32(phys, dwValue);
}
