// The box's NAND controller on the host: HwRead32/HwWrite32 (platform/hw.h)
// take the physical address (address & 0x1FFFFFFF) and hand it to the
// controller model; with no NAND configured every access is a protocol fault
// and reads 0. Accessors for tests and tools.
#ifndef HOST_NAND_BUS_H
#define HOST_NAND_BUS_H

#include <string>
#include <vector>

#include "sim/nand_chip.h"
#include "sim/nand_controller.h"

namespace host {

// True when the booted box has a NAND controller and chip.
bool NandPresent();
// The controller and its chip (only when NandPresent()).
sim::NandController &NandBus();
sim::NandChip &NandFlash();
// Accesses out of protocol since boot (or the last clear).
sim::ProtocolLog &NandProtocolFaults();
size_t NandProtocolFaultCount();

// Puts the cost of status polls that the calling thread batched (see
// sim::NandController) on the clock; nothing for any other thread. The host's
// clock accessor calls it, so the thread that drives the controller reads the
// clock exactly.
void PublishNandPolls();

}  // namespace host

#endif  // HOST_NAND_BUS_H
