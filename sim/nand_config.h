// Configuration of the simulated NAND hardware: which part is fitted, where
// its flash lives, how the controller is set up, and the fault plan.
#ifndef SIM_NAND_CONFIG_H
#define SIM_NAND_CONFIG_H

#include <cstdint>
#include <string>

#include "sim/nand_faults.h"

namespace sim {

// The NAND parts the box can carry.
enum class NandPart {
  kK9F5616,     // 16-bit bus, 32 MB, maker 0xEC device 0x55
  kNand512W3A,  // 8-bit bus, 64 MB, maker 0x20 device 0x76
  kHynix,       // 8-bit bus, 64 MB, maker 0xAD device 0x76
  kUnknown,     // 8-bit bus, 64 MB, an ID the box's detection does not know (0xEC 0x76)
};

struct NandConfig {
  bool present = false;  // false: no controller at all, every access is a protocol fault
  NandPart part = NandPart::kK9F5616;
  // Raw dump file (512 + 16 bytes a page, address order). Created erased, with
  // the plan's factory bad blocks, when missing; mapped shared, so every
  // program and erase is in the file at once. Empty: a private in-memory flash.
  std::string flashFile;
  // NFC_CONFIG as the controller reports it: bit 0 set (NAND), bits 3-4 0b10,
  // bits 5-8 the window index (3 here).
  uint32_t configWord = 0x71u;
  // NFC_WINDOW_BASE: physical base of the sixteen 8 MB windows. With the
  // defaults the flash window is at physical 0x11800000 (uncached 0xB1800000).
  uint32_t windowBase = 0x10000000u;
  // Present this 32-bit ID word (the load after READ ID at offset 0) instead
  // of the part's own ID bytes; the geometry stays that of `part`.
  bool overrideId = false;
  uint32_t idWord = 0;
  NandFaultPlan faults;
  // Keep a record of every register and window access (tests of exact order).
  bool recordAccesses = false;
  // Keep a record of the pages whose content the run depended on (read, or
  // programmed or failed to erase, before the run erased them) with that
  // content, and of the pages it changed (NandChip::Touches).
  bool recordTouches = false;
  // Keep the list of the run's programs and erases, and of its page reads
  // (NandChip::OpLog, ReadLog).
  bool recordOps = false;
  // Batch the clock cost of status polls (see NandController); off only to
  // check the batched path against the plain one.
  bool batchPolls = true;
};

}  // namespace sim

#endif  // SIM_NAND_CONFIG_H
