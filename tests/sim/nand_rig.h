// A controller model on its own clock and memory, driven with the register
// sequences of the flash layer, for tests of the NAND models.
#ifndef TESTS_SIM_NAND_RIG_H
#define TESTS_SIM_NAND_RIG_H

#include <cstdint>
#include <cstring>

#include "sim/nand_controller.h"

namespace nandtest {

using sim::NandController;

// Command words are written to the command register as they stand, except that Word sets bit 21 in
// all but kReadId on the 64 MB part.
constexpr uint32_t kReadId = 0x150090u, kReadMain = 0x170000u, kReadSpare = 0x170050u, kPtrMain = 0x040000u,
                   kPtrSpare = 0x040050u, kProgram = 0x1B1080u, kErase = 0x0AD060u, kStatus = 0x140070u;

// Every helper goes through nfc's 32-bit register and window accesses, and buf is the only memory
// the DMA transfers use.
struct Rig {
  sim::VirtualClock clock;
  sim::PhysMem phys;
  sim::ProtocolLog log;
  NandController nfc;
  // Physical base of the flash window; every flash address passed to the helpers is added to it.
  uint32_t win = 0;
  bool is64 = false;
  uint8_t *buf = nullptr;  // 512-byte DMA buffer
  uint32_t bufPhys = 0;

  explicit Rig(sim::NandConfig cfg) {
    cfg.present = true;
    // Memory is sized before Boot, which is handed a pointer to it, and before the DMA buffer is
    // taken from it.
    phys.Reset(64u << 20);
    nfc.Boot(cfg, &clock, &phys, &log);
    win = nfc.WindowPhys();
    // Only a device of 0x4000000 bytes gets the altered command words.
    is64 = nfc.Chip().DeviceSize() == 0x4000000u;
    buf = static_cast<uint8_t *>(phys.Alloc(512, &bufPhys));
  }

  sim::NandChip &Chip() { return nfc.Chip(); }
  uint32_t Word(uint32_t c) const { return is64 && c != kReadId ? c | 0x200000u : c; }
  void W(uint32_t off, uint32_t v) { nfc.Write32(NandController::kRegBase + off, v); }
  uint32_t R(uint32_t off) { return nfc.Read32(NandController::kRegBase + off); }
  void Command(uint32_t c) { W(NandController::kCommand, Word(c)); }
  uint32_t Load(uint32_t flash) { return nfc.Read32(win + flash); }
  void Store(uint32_t flash, uint32_t v) { nfc.Write32(win + flash, v); }

  // The count register takes 32-bit words, so 512 bytes gives 128. The done bit 0x1000 is cleared
  // before the start, so a bit left over from an earlier transfer cannot end the poll. Returns
  // false after 0xFFFF status reads without the bit.
  bool Dma(uint32_t memPhys, uint32_t flash, uint32_t len, uint32_t dir) {
    W(NandController::kDmaCount, len >> 2);
    W(NandController::kDmaFlashAddr, win + flash);
    W(NandController::kDmaMemAddr, memPhys);
    W(NandController::kDmaClear, 0x1000);
    W(NandController::kDmaCtrl, 0x290 | dir);
    for (int i = 0; i < 0xFFFF; ++i)
      if (R(NandController::kDmaStatus) & 0x1000) return true;
    return false;
  }
  // Waits first for the ack bit and then for the xio bit, each for at most 0x1000000 reads, and
  // returns false if either wait times out.
  bool Wait() {
    int n = 0;
    while (!(R(NandController::kAckStatus) & 0x4000))
      if (++n >= 0x1000000) return false;
    n = 0;
    while (!(R(NandController::kXioStatus) & 0x2))
      if (++n >= 0x1000000) return false;
    return true;
  }
  uint8_t Status() {
    Command(kStatus);
    return static_cast<uint8_t>(Load(0));
  }
  // Program sequences as the flash layer issues them; true when the status
  // after the wait shows neither write protection nor failure.
  bool ProgramMain(uint32_t page, const uint8_t *data) {
    std::memcpy(buf, data, 512);
    // The ack bit is cleared before the command, so Wait responds only to this operation's ack.
    W(NandController::kAckClear, 0x4000);
    Command(kPtrMain);
    // Only the access at the page's window address counts here; the value read is dropped.
    Load(page);
    Command(kProgram);
    if (!Dma(bufPhys, page, 512, 7)) return false;
    if (!Wait()) return false;
    return Status() == 0xC0;
  }
  bool ProgramSpare(uint32_t page, const uint8_t *spare) {
    W(NandController::kAckClear, 0x4000);
    Command(kPtrSpare);
    Load(page);
    Command(kProgram);
    // The sixteen spare bytes go out as four word stores, and memcpy means the caller's bytes need
    // no alignment.
    for (uint32_t i = 0; i < 16; i += 4) {
      uint32_t v;
      std::memcpy(&v, spare + i, 4);
      Store(page + i, v);
    }
    if (!Wait()) return false;
    return Status() == 0xC0;
  }
  bool Erase(uint32_t block) {
    W(NandController::kAckClear, 0x4000);
    Command(kErase);
    Load(block);
    if (!Wait()) return false;
    return Status() == 0xC0;
  }
  bool ReadMain(uint32_t page, uint8_t *out) {
    Command(kReadMain);
    if (!Dma(bufPhys, page, 512, 6)) return false;
    std::memcpy(out, buf, 512);
    return true;
  }
  void ReadSpare(uint32_t page, uint8_t *out) {
    Command(kReadSpare);
    for (uint32_t i = 0; i < 16; i += 4) {
      uint32_t v = Load(page + i);
      std::memcpy(out + i, &v, 4);
    }
  }
};

}  // namespace nandtest

#endif  // TESTS_SIM_NAND_RIG_H
