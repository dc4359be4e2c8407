// The simulated box: one per process. A box is configured and booted, then
// the unchanged target code runs on it through the calls of platform/.
#ifndef HOST_BOX_H
#define HOST_BOX_H

#include <cstdint>

#include "host/debug_output.h"
#include "host/fs.h"
#include "host/windows.h"
#include "sim/clock.h"
#include "sim/nand_config.h"
#include "sim/panel_config.h"
#include "sim/physmem.h"

namespace host {

struct BoxConfig {
  FsConfig fs;
  uint32_t ramSize = 256u << 20;      // answered to IOCTL_HAL_QV_GET_RAMSIZE
  bool ramQueryFails = false;         // KernelIoControl fails instead ...
  uint32_t ramQueryError = 50;        // ... with this last error (ERROR_NOT_SUPPORTED)
  uint32_t physAllocFailAt = 0;       // the Nth AllocPhysMem call fails (1-based), 0 never
  // The Nth FreePhysMem call (1-based) reports failure, 0 never; the block is
  // released all the same, so that tests still account for every block.
  uint32_t physFreeFailAt = 0;
  sim::NandConfig nand;
  sim::PanelConfig panel;
  WindowConfig windows;
};

// Boots the box of this process (a second boot replaces the first).
void BootBox(const BoxConfig &config);
void ShutdownBox();
bool BoxBooted();
const BoxConfig &Config();

sim::VirtualClock &Clock();
sim::PhysMem &Phys();
DebugOutput &Debug();

// Per-subsystem boot hooks, called by BootBox in this order.
void BootNandBus(const sim::NandConfig &config);
void ShutdownNandBus();
void BootPanel(const sim::PanelConfig &config);
void ShutdownPanel();

}  // namespace host

#endif  // HOST_BOX_H
