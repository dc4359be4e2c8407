#include "host/box.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/nand_bus.h"

namespace host {
namespace {

struct BoxState {
  bool booted = false;
  BoxConfig config;
  sim::VirtualClock clock;
  sim::PhysMem phys;
  DebugOutput debug;
};

BoxState &State() {
  static BoxState *state = new BoxState();  // lives until the process ends
  return *state;
}

}  // namespace

extern std::atomic<uint32_t> g_physFreeCalls;  // host/kernel.cpp

void BootBox(const BoxConfig &config) {
  BoxState &s = State();
  if (s.booted) ShutdownBox();
  s.config = config;
  s.clock.Reset();
  s.phys.Reset(config.ramSize, config.physAllocFailAt);
  g_physFreeCalls = 0;
  s.debug.Clear();
  BootFileSystem(config.fs);
  BootNandBus(config.nand);
  BootPanel(config.panel);
  BootWindows(config.windows);
  s.booted = true;
}

void ShutdownBox() {
  BoxState &s = State();
  if (!s.booted) return;
  ShutdownWindows();
  ShutdownPanel();
  ShutdownNandBus();
  ShutdownFileSystem();
  s.booted = false;
}

bool BoxBooted() { return State().booted; }

const BoxConfig &Config() { return State().config; }
sim::VirtualClock &Clock() {
  // The NAND controller batches the cost of status polls: the thread that
  // polled sees its own time exactly, other threads at most 102.3 us late.
  PublishNandPolls();
  return State().clock;
}
sim::PhysMem &Phys() { return State().phys; }
DebugOutput &Debug() { return State().debug; }

}  // namespace host
