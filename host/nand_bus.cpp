// The NAND controller on the box's system bus: HwRead32/HwWrite32 of the
// platform layer land here.
#include "host/nand_bus.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host/box.h"
#include "platform/hw.h"

namespace host {
namespace {

// The booted controller's grant of quiet polls (see host/seam/platform/hw.h).
SimQuietPolls g_quietBoard = {0, 0};

struct NandBusState {
  bool present = false;
  sim::NandController controller;
  sim::ProtocolLog log;
};

NandBusState &Bus() {
  static NandBusState *state = new NandBusState();  // lives until the process ends
  return *state;
}

// The booted controller, or null: the register path reads it without the
// guard of Bus()'s local static. Set and cleared only while no target thread runs.
sim::NandController *g_controller = nullptr;
// The thread that last wrote to the controller: the one whose status polls
// may be pending (a wait always follows a write of the same thread).
std::atomic<std::thread::id> g_driver{};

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
  b.controller.ShareQuietPolls(&g_quietBoard, kUncachedSegment);
  b.present = true;
  g_controller = &b.controller;
}

void ShutdownNandBus() {
  NandBusState &b = Bus();
  g_controller = nullptr;
  b.controller.Shutdown();
  b.present = false;
}

void PublishNandPolls() {
  sim::NandController *c = g_controller;
  if (c != nullptr && g_driver.load(std::memory_order_relaxed) == std::this_thread::get_id())
    c->PublishPendingClock();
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

SimQuietPolls *const g_hwQuietPolls = &host::g_quietBoard;

DWORD HwRead32Bus(DWORD dwUncachedAddress) {
  // A thread that only polls drives the controller too: it must see its own
  // batched time (polls answered inline come back here at least once a batch).
  host::g_driver.store(std::this_thread::get_id(), std::memory_order_relaxed);
  sim::NandController *c = host::g_controller;
  if (c != nullptr && (dwUncachedAddress & host::kSegmentMask) == host::kUncachedSegment)
    return c->ReadBus(dwUncachedAddress & host::kPhysMask);
  host::NandBusState &b = host::Bus();
  if ((dwUncachedAddress & host::kSegmentMask) != host::kUncachedSegment)
    b.log.Add("read at 0x%08X: not an uncached address (physical | 0xA0000000)", dwUncachedAddress);
  DWORD phys = dwUncachedAddress & host::kPhysMask;
  if (!b.present) {
    b.log.Add("read at physical 0x%08X: the box has no NAND controller", phys);
    return 0;
  }
  return b.controller.ReadBus(phys);
}

void HwWrite32(DWORD dwUncachedAddress, DWORD dwValue) {
  host::g_driver.store(std::this_thread::get_id(), std::memory_order_relaxed);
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
