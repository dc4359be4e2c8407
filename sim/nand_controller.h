// The box's NAND flash controller: a register block at physical 0x1BE40000
// and a flash window through which the chip is read and programmed, with a
// DMA engine between the window and physical memory. Polled only.
//
// A command word written to NFC_COMMAND stays current for the accesses that
// follow it until the next command word:
//   READ ID      window loads return the ID word (offset 0)
//   READ MAIN    DMA to memory moves main-area bytes from the window address;
//                window loads return main-area words
//   READ SPARE   window loads at page + 0/4/8/12 return the page's spare words
//   PTR MAIN/SPARE  one discarded load at a page address selects the area and
//                page for the following PROGRAM
//   PROGRAM      main: a DMA to flash of the selected page's main area starts
//                the program when it has moved its bytes; spare: four stores at
//                page + 0, +4, +8, +12 start it when the 16 bytes are in
//   ERASE        one discarded load at a block address starts the erase
//   STATUS       window loads at offset 0 return the status byte (repeatable)
// A started program or erase sets ack-done (NFC_ACK_STATUS bit 14) and xio-ack
// (NFC_XIO_STATUS bit 1) when it finishes in virtual time; both stay set until
// NFC_ACK_CLEAR is written with bit 14. NFC_DMA_CTRL (0x296 to memory, 0x297
// to flash) starts a transfer; DMA-complete (NFC_DMA_STATUS bit 12) is set
// when it finishes and cleared by NFC_DMA_CLEAR bit 12.
//
// Every access out of that protocol is recorded in the ProtocolLog and
// otherwise ignored (loads then return 0xFFFFFFFF). Every access advances
// the virtual clock by its cost.
//
// Status polls are batched: the target waits for a program, an erase or a DMA
// by reading NFC_ACK_STATUS, NFC_XIO_STATUS or NFC_DMA_STATUS in a tight loop
// (about 2,000 reads a page program, 20,000 an erase), and one shared atomic
// add per read would cost most of a simulated update. The cost of a poll is
// added to a pending sum of the controller instead, and the sum is published
// to the clock in one add when the polled bit is set, after kPollBatch polls,
// before any other access of the controller, and whenever the polling thread
// itself looks at the clock (PublishPendingClock, called by the host's clock
// accessor). The polling thread thus sees every timestamp exactly as without
// batching; another thread (the dialog, a tool's view) may see the clock at
// most kPollBatch - 1 polls late, that is (kPollBatch - 1) * kRegAccessNs =
// 102.3 us of virtual time (a tenth of one GetTickCount step), and never ahead.
// Between two polls that must look (the bit may have turned, or the batch is
// full), the polls in between are known to read 0: the poll before grants
// them, and they are answered by counting alone: by TakeQuietPoll here, or,
// on the booted box, inline in the host build's HwRead32
// (host/seam/platform/hw.h), which shares the grant through
// sim/quiet_polls.h (ShareQuietPolls).
//
// Not modelled: interrupts, the meaning of the individual control-field bits
// of the command words (only the whole words the box uses are accepted),
// DMA bursts and bus arbitration (a transfer costs its bus cycles), caching.
#ifndef SIM_NAND_CONTROLLER_H
#define SIM_NAND_CONTROLLER_H

#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/nand_chip.h"
#include "sim/nand_config.h"
#include "sim/physmem.h"
#include "sim/quiet_polls.h"

namespace sim {

struct NandAccess {
  enum Kind : uint8_t { kRegRead, kRegWrite, kWinRead, kWinWrite };
  Kind kind;
  uint32_t phys;   // physical address of the access
  uint32_t value;  // value read or written
  bool operator==(const NandAccess &o) const { return kind == o.kind && phys == o.phys && value == o.value; }
};

class NandController {
 public:
  NandController() = default;
  NandController(const NandController &) = delete;  // quiet_ may point into it
  NandController &operator=(const NandController &) = delete;

  static constexpr uint32_t kRegBase = 0x1BE40000u;
  static constexpr uint32_t kRegSize = 0x1000u;
  static constexpr uint32_t kWindowSpan = 0x4000000u;  // the window covers 64 MB
  // Register offsets.
  static constexpr uint32_t kWindowBase = 0x058u;
  static constexpr uint32_t kDmaFlashAddr = 0x800u;
  static constexpr uint32_t kDmaMemAddr = 0x804u;
  static constexpr uint32_t kDmaCount = 0x808u;
  static constexpr uint32_t kDmaCtrl = 0x80Cu;
  static constexpr uint32_t kXioStatus = 0x810u;
  static constexpr uint32_t kConfig = 0x814u;
  static constexpr uint32_t kCommand = 0x830u;
  static constexpr uint32_t kAckStatus = 0xFB0u;
  static constexpr uint32_t kAckClear = 0xFB8u;
  static constexpr uint32_t kDmaStatus = 0xFD0u;
  static constexpr uint32_t kDmaClear = 0xFD8u;
  static constexpr uint32_t kAckDone = 0x4000u;
  static constexpr uint32_t kXioAck = 0x2u;
  static constexpr uint32_t kDmaDone = 0x1000u;
  // Cost of one uncached register access on the system bus.
  static constexpr uint64_t kRegAccessNs = 100;

  // Sets the controller up with its chip (see NandChip::Open; throws on a
  // flash file that cannot be used). clock, phys and log must outlive it.
  void Boot(const NandConfig &config, VirtualClock *clock, PhysMem *phys, ProtocolLog *log);
  void Shutdown();

  // Polls whose cost may be pending before it is published to the clock.
  static constexpr uint32_t kPollBatch = 1024;

  // 32-bit bus access at a physical address; an address outside the register
  // block and the window is a protocol fault (reads 0).
  uint32_t Read32(uint32_t phys) {
    if (TakeQuietPoll(phys)) return 0;
    return ReadBus(phys);
  }
  // The same, for a reader that answers the quiet polls itself: this access
  // is never one of them (it ends any grant).
  uint32_t ReadBus(uint32_t phys) {
    const uint32_t offset = phys - kRegBase;
    if ((offset == kAckStatus || offset == kXioStatus || offset == kDmaStatus) && batch_polls_)
      return PollStatus(offset);
    return ReadSlow(phys);
  }
  void Write32(uint32_t phys, uint32_t value);

  // A quiet poll: one that the poll before it granted, knowing that this
  // register reads 0 until then and that the batch is not yet full. Counts it
  // and returns true (the read gives 0); false for any other access.
  bool TakeQuietPoll(uint32_t phys) {
    if (phys + quiet_bias_ != quiet_->address || quiet_->left == 0) return false;
    quiet_->left = quiet_->left - 1;
    return true;
  }
  // Keeps the grant of quiet polls in `board` from now on, naming registers
  // by their physical address + `bias` there (the address the CPU uses).
  void ShareQuietPolls(SimQuietPolls *board, uint32_t bias);

  // Publishes the cost of batched polls to the clock (no-op when none pend).
  void PublishPendingClock() {
    SettleQuietPolls();
    if (pending_ns_ != 0) {
      clock_->AdvanceNs(pending_ns_);
      pending_ns_ = 0;
      pending_polls_ = 0;
    }
  }
  // Batching of status polls (on by default; off: every access advances the
  // clock by itself, the plain path the batched one is checked against).
  void SetPollBatching(bool on) {
    PublishPendingClock();
    batch_polls_ = on;
  }

  uint32_t WindowPhys() const { return window_phys_; }
  NandChip &Chip() { return chip_; }
  const NandChip &Chip() const { return chip_; }
  ProtocolLog &Log() { return *log_; }

  void SetRecording(bool on) {
    SettleQuietPolls();
    recording_ = on;
  }
  const std::vector<NandAccess> &Accesses() const { return accesses_; }
  void ClearAccesses() { accesses_.clear(); }

  uint64_t DmaTransfers() const { return dma_transfers_; }
  // Reads of the register at `offset` since boot (counts polls without a record).
  uint64_t RegisterReads(uint32_t offset) const {
    if (offset >= kRegSize) return 0;
    return reg_reads_[offset / 4] + (offset == quiet_offset_ ? quiet_granted_ - quiet_->left : 0);
  }

 private:
  enum class Cmd : uint8_t {
    kNone,
    kReadId,
    kReadMain,
    kReadSpare,
    kPtrMain,
    kPtrSpare,
    kProgram,
    kErase,
    kStatus
  };

  uint32_t ReadSlow(uint32_t phys);
  uint32_t ReadAccess(uint32_t phys);
  void WriteAccess(uint32_t phys, uint32_t value);
  // A status poll that is not quiet: adds its cost to the pending sum, brings
  // the bits up to its time, publishes when the bit is set or the batch is
  // full, and otherwise grants the polls after it that are sure to read 0.
  uint32_t PollStatus(uint32_t offset);
  // Counts the quiet polls done so far into the pending sum and the read
  // counters, and ends the grant.
  void SettleQuietPolls() {
    const uint32_t done = quiet_granted_ - quiet_->left;
    if (done != 0) {
      reg_reads_[quiet_offset_ / 4] += done;
      pending_ns_ += static_cast<uint64_t>(done) * kRegAccessNs;
      pending_polls_ += done;
    }
    if (quiet_granted_ != 0) EndGrant();
  }
  void EndGrant() {
    quiet_offset_ = kNoQuietOffset;
    quiet_granted_ = 0;
    quiet_->address = 0;
    quiet_->left = 0;
  }
  static constexpr uint32_t kNoQuietOffset = 0xFFFFFFFFu;
  // Index of a status register in status_ (NFC_XIO_STATUS 0, NFC_ACK_STATUS 1,
  // NFC_DMA_STATUS 2).
  static uint32_t StatusIndex(uint32_t offset) { return (offset >> 5) & 3u; }
  // Recomputes status_ and next_event_ns_ from the bits and pending operations.
  void RefreshPollState();
  void UpdateBitsAt(uint64_t now) {
    if (op_pending_ && now >= op_done_ns_) {
      op_pending_ = false;
      if (!StuckNow(stuck_ack_)) ack_ = true;
      if (!StuckNow(stuck_xio_)) xio_ = true;
    }
    if (dma_pending_ && now >= dma_done_ns_) {
      dma_pending_ = false;
      if (!StuckNow(stuck_dma_)) dma_done_ = true;
    }
  }
  uint32_t ReadRegister(uint32_t offset);
  void WriteRegister(uint32_t offset, uint32_t value);
  uint32_t WindowLoad(uint32_t offset);
  void WindowStore(uint32_t offset, uint32_t value);
  void Command(uint32_t word);
  void StartDma(uint32_t ctrl);
  void UpdateBits();
  void EnsurePage(uint32_t page);
  void OperationStarted();
  bool CheckDeviceOffset(uint32_t offset, uint32_t len, const char *what);
  const char *CmdName() const;

  NandChip chip_;
  VirtualClock *clock_ = nullptr;
  PhysMem *phys_ = nullptr;
  ProtocolLog *log_ = nullptr;
  uint32_t config_word_ = 0;
  uint32_t window_base_ = 0;
  uint32_t window_phys_ = 0;
  bool is64_ = false;
  uint64_t bus_cycle_bytes_ = 1;  // bytes moved per bus cycle

  Cmd cmd_ = Cmd::kNone;
  bool cmd_used_ = false;    // a one-shot command (pointer, erase, program) was carried out
  Cmd ptr_ = Cmd::kNone;     // area selected by the last pointer command
  uint32_t ptr_page_ = 0;    // page selected by the last pointer command
  uint32_t spare_fill_ = 0;  // spare bytes stored under PROGRAM so far
  uint8_t spare_buf_[NandChip::kSpareSize] = {};
  uint32_t reg_page_ = 0xFFFFFFFFu;  // page held in the page register
  uint8_t page_reg_[NandChip::kRawPageSize] = {};

  bool op_pending_ = false;  // program or erase started, ack not yet set
  uint64_t op_done_ns_ = 0;
  bool ack_ = false;
  bool xio_ = false;
  // A stuck bit or status (fault): from the start of the op-th program or
  // erase on (0: from power-on), for `count` of them (0: for ever).
  struct Stuck {
    bool on = false;
    uint32_t op = 0;
    uint32_t count = 0;
  };
  static Stuck StuckFrom(const NandFaultPlan &plan, NandFaultKind kind, uint32_t firstOp);
  bool StuckNow(const Stuck &stuck) const {
    return stuck.on && ops_started_ >= stuck.op && (stuck.count == 0 || ops_started_ - stuck.op < stuck.count);
  }
  Stuck stuck_ack_, stuck_xio_, stuck_dma_;
  Stuck stuck_busy_;               // status never ready (from the first operation at the earliest)
  uint64_t ops_started_ = 0;       // programs and erases started since boot
  uint32_t late_ready_reads_ = 0;  // fault: status reads still busy after each ack
  uint32_t busy_reads_left_ = 0;
  uint32_t status_fail_read_ = 0;  // fault: this status read (1-based) shows the fail bit
  uint64_t status_reads_ = 0;

  uint32_t dma_flash_ = 0, dma_mem_ = 0, dma_count_ = 0;
  bool dma_pending_ = false;
  uint64_t dma_done_ns_ = 0;
  bool dma_done_ = false;
  uint64_t dma_transfers_ = 0;

  bool batch_polls_ = true;
  uint32_t status_[4] = {};                 // what each status register reads now
  uint32_t quiet_offset_ = kNoQuietOffset;  // the status register of the granted quiet polls
  uint32_t quiet_granted_ = 0;              // quiet polls granted (quiet_->left of them not yet done)
  SimQuietPolls own_quiet_ = {};            // the grant, unless shared with a reader
  SimQuietPolls *quiet_ = &own_quiet_;
  uint32_t quiet_bias_ = 0;
  uint64_t next_event_ns_ = 0;  // earliest time a status bit may turn
  uint64_t pending_ns_ = 0;     // cost of polls not yet on the clock
  uint32_t pending_polls_ = 0;  // polls in pending_ns_
  bool recording_ = false;
  std::vector<NandAccess> accesses_;
  uint64_t reg_reads_[kRegSize / 4] = {};
};

}  // namespace sim

#endif  // SIM_NAND_CONTROLLER_H
