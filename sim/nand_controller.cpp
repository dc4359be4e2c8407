/*
 * Connects the box's 32-bit physical bus to the NandChip. An access lands on the controller's
 * registers, on the flash window (placed by NFC_WINDOW_BASE and the window index in the config
 * word), or is logged as a fault. The last word written to NFC_COMMAND decides what window loads
 * and stores mean: reads go through a page register the chip fills on demand, while programs and
 * erases start in the chip and are tracked through op_pending_ and op_done_ns_. DMA copies from
 * the page register or starts a main-area program. Status polls can defer their clock cost in
 * pending_ns_ and grant runs of known-zero polls to a quiet-poll board. Boot must precede any
 * access.
 */
#include "sim/nand_controller.h"

#include <cstring>

namespace sim {

namespace {

// Marks a command word meant for a 64 MB part. Command strips it before matching and checks it
// against is64_.
constexpr uint32_t kCmd64 = 0x200000u;
// reg_page_ value meaning the page register holds no page, so the next EnsurePage loads one; it is
// far above any page number of the parts.
constexpr uint32_t kNoPage = 0xFFFFFFFFu;
constexpr uint32_t kFloating = 0xFFFFFFFFu;  // a load the device does not answer

// Lets messages tell a write-only or read-only register apart from an unknown offset; null for the
// latter.
const char *RegisterName(uint32_t offset) {
  switch (offset) {
    case NandController::kWindowBase:
      return "NFC_WINDOW_BASE";
    case NandController::kDmaFlashAddr:
      return "NFC_DMA_FLASH_ADDR";
    case NandController::kDmaMemAddr:
      return "NFC_DMA_MEM_ADDR";
    case NandController::kDmaCount:
      return "NFC_DMA_COUNT";
    case NandController::kDmaCtrl:
      return "NFC_DMA_CTRL";
    case NandController::kXioStatus:
      return "NFC_XIO_STATUS";
    case NandController::kConfig:
      return "NFC_CONFIG";
    case NandController::kCommand:
      return "NFC_COMMAND";
    case NandController::kAckStatus:
      return "NFC_ACK_STATUS";
    case NandController::kAckClear:
      return "NFC_ACK_CLEAR";
    case NandController::kDmaStatus:
      return "NFC_DMA_STATUS";
    case NandController::kDmaClear:
      return "NFC_DMA_CLEAR";
    default:
      return nullptr;
  }
}

// Assembles a window load from four page-register bytes, low byte first: bytes 11 22 33 44 give
// 0x44332211.
inline uint32_t LoadLe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// The chip is opened first because is64_ and bus_cycle_bytes_ come from its size and bus width;
// every other field is then reset so a second Boot starts clean.
void NandController::Boot(const NandConfig &config, VirtualClock *clock, PhysMem *phys, ProtocolLog *log) {
  clock_ = clock;
  phys_ = phys;
  log_ = log;
  chip_.Open(config, log);
  config_word_ = config.configWord;
  window_base_ = config.windowBase;
  // Bits 5-8 of the config word index 8 MB windows: the default 0x71 gives (0x71 >> 5) & 0xF = 3,
  // so 0x10000000 + 3 * 0x800000 = 0x11800000.
  window_phys_ = window_base_ + ((config_word_ >> 5) & 0xFu) * 0x800000u;
  is64_ = chip_.DeviceSize() == 0x4000000u;
  // A 32-bit window access takes 4 / bus_cycle_bytes_ bus cycles: 2 on the 16-bit part, 4 on the
  // 8-bit parts.
  bus_cycle_bytes_ = chip_.Bus16() ? 2 : 1;
  cmd_ = Cmd::kNone;
  cmd_used_ = false;
  ptr_ = Cmd::kNone;
  ptr_page_ = 0;
  spare_fill_ = 0;
  reg_page_ = kNoPage;
  op_pending_ = false;
  ack_ = xio_ = false;
  stuck_ack_ = StuckFrom(config.faults, NandFaultKind::kStuckAck, 0);
  stuck_xio_ = StuckFrom(config.faults, NandFaultKind::kStuckXio, 0);
  stuck_dma_ = StuckFrom(config.faults, NandFaultKind::kStuckDma, 0);
  // The status of a chip that has done nothing yet is ready whatever happens.
  stuck_busy_ = StuckFrom(config.faults, NandFaultKind::kStuckBusy, 1);
  late_ready_reads_ = 0;
  // When several kLateReady faults are listed, the last one's count applies; OperationStarted
  // re-arms it for each operation.
  for (const NandFault &f : config.faults.faults)
    if (f.kind == NandFaultKind::kLateReady) late_ready_reads_ = f.reads;
  ops_started_ = 0;
  busy_reads_left_ = 0;
  status_fail_read_ = 0;
  status_reads_ = 0;
  // status_reads_ is incremented before the comparison, so the default 0 never matches and no read
  // reports fail.
  for (const NandFault &f : config.faults.faults)
    if (f.kind == NandFaultKind::kStatusFail) status_fail_read_ = f.read;
  dma_flash_ = dma_mem_ = dma_count_ = 0;
  dma_pending_ = false;
  dma_done_ = false;
  dma_transfers_ = 0;
  recording_ = config.recordAccesses;
  batch_polls_ = config.batchPolls;
  pending_ns_ = 0;
  pending_polls_ = 0;
  EndGrant();
  // Rebuilds the cached status words from the cleared flags; with nothing pending, next_event_ns_
  // becomes UINT64_MAX.
  RefreshPollState();
  accesses_.clear();
  std::memset(reg_reads_, 0, sizeof reg_reads_);
}

// Settles any outstanding grant on the old board before switching. A null board falls back to
// own_quiet_ with no bias; the bias is added to the address PollStatus posts.
void NandController::ShareQuietPolls(SimQuietPolls *board, uint32_t bias) {
  SettleQuietPolls();
  quiet_ = board != nullptr ? board : &own_quiet_;
  quiet_bias_ = board != nullptr ? bias : 0;
  EndGrant();
}

void NandController::Shutdown() {
  // clock_ is null before Boot, so this publishes only for a booted controller; the access
  // record's memory is then released.
  if (clock_ != nullptr) PublishPendingClock();
  chip_.Close();
  accesses_.clear();
  accesses_.shrink_to_fit();
}

const char *NandController::CmdName() const {
  switch (cmd_) {
    case Cmd::kNone:
      return "no command";
    case Cmd::kReadId:
      return "READ ID";
    case Cmd::kReadMain:
      return "READ MAIN";
    case Cmd::kReadSpare:
      return "READ SPARE";
    case Cmd::kPtrMain:
      return "PTR MAIN";
    case Cmd::kPtrSpare:
      return "PTR SPARE";
    case Cmd::kProgram:
      return "PROGRAM";
    case Cmd::kErase:
      return "ERASE";
    case Cmd::kStatus:
      return "STATUS";
  }
  return "?";
}

// ---- bus ---------------------------------------------------------------------------

uint32_t NandController::PollStatus(uint32_t offset) {
  // Fast path for a status-register read. Its cost goes into pending_ns_ instead of the clock, and
  // the bits are judged at the time the clock would show with that cost added.
  SettleQuietPolls();
  ++reg_reads_[offset / 4];
  pending_ns_ += kRegAccessNs;
  ++pending_polls_;
  const uint64_t now = clock_->NowNs() + pending_ns_;
  UpdateBitsAt(now);
  RefreshPollState();
  const uint32_t value = status_[StatusIndex(offset)];
  if (recording_) accesses_.push_back(NandAccess{NandAccess::kRegRead, kRegBase + offset, value});
  // A non-zero value or a full batch publishes the deferred cost, so the guest sees the real time
  // whenever something changed.
  if (value != 0 || pending_polls_ >= kPollBatch) {
    PublishPendingClock();
  } else if (!recording_) {
    // The next k polls of this register read 0 for sure: each comes
    // kRegAccessNs later and stays before next_event_ns_, and the last of
    // them still leaves the batch short of full (the poll that fills it
    // publishes).
    uint64_t k = kPollBatch - 1 - pending_polls_;
    if (next_event_ns_ != UINT64_MAX) {
      // Counts further polls landing strictly before the next event: with 350 ns to go and an
      // access cost of 100 ns, (350 - 1) / 100 = 3 polls, at +100, +200 and +300.
      const uint64_t before = (next_event_ns_ - now - 1) / kRegAccessNs;  // now < next_event_ns_ here
      if (before < k) k = before;
    }
    // While accesses are recorded no grant is made, since each poll must leave an entry.
    if (k != 0) {
      quiet_offset_ = offset;
      quiet_granted_ = static_cast<uint32_t>(k);
      quiet_->address = quiet_bias_ + kRegBase + offset;
      quiet_->left = quiet_granted_;
    }
  }
  return value;
}

// Caches the three status-register values and the earliest pending completion. UINT64_MAX means no
// event, which lets PollStatus skip its cap.
void NandController::RefreshPollState() {
  status_[StatusIndex(kAckStatus)] = ack_ ? kAckDone : 0;
  status_[StatusIndex(kXioStatus)] = xio_ ? kXioAck : 0;
  status_[StatusIndex(kDmaStatus)] = dma_done_ ? kDmaDone : 0;
  uint64_t next = UINT64_MAX;
  if (op_pending_ && op_done_ns_ < next) next = op_done_ns_;
  if (dma_pending_ && dma_done_ns_ < next) next = dma_done_ns_;
  next_event_ns_ = next;
}

uint32_t NandController::ReadSlow(uint32_t phys) {
  SettleQuietPolls();
  uint32_t value = ReadAccess(phys);
  RefreshPollState();
  return value;
}

uint32_t NandController::ReadAccess(uint32_t phys) {
  // Deferred poll cost is published first so this access is timed after the polls that preceded
  // it.
  PublishPendingClock();
  uint32_t value;
  NandAccess::Kind kind;
  // Unsigned wraparound makes addresses below kRegBase huge, so one comparison checks both bounds;
  // the window test below does the same.
  if (phys - kRegBase < kRegSize) {
    clock_->AdvanceNs(kRegAccessNs);
    kind = NandAccess::kRegRead;
    ++reg_reads_[(phys - kRegBase) / 4];
    value = ReadRegister(phys - kRegBase);
  } else if (phys - window_phys_ < kWindowSpan) {
    // Adds bus cycles to the register cost: on the 8-bit parts 4 * 50 = 200 ns, on the 16-bit part
    // 2 * 50 = 100 ns.
    clock_->AdvanceNs(kRegAccessNs + (4 / bus_cycle_bytes_) * NandTimings::kBusCycleNs);
    kind = NandAccess::kWinRead;
    value = WindowLoad(phys - window_phys_);
  } else {
    clock_->AdvanceNs(kRegAccessNs);
    log_->Add("read at physical 0x%08X: neither the NAND controller's registers nor its flash window", phys);
    kind = NandAccess::kRegRead;
    value = 0;
  }
  if (recording_) accesses_.push_back(NandAccess{kind, phys, value});
  return value;
}

void NandController::Write32(uint32_t phys, uint32_t value) {
  SettleQuietPolls();
  WriteAccess(phys, value);
  RefreshPollState();
}

void NandController::WriteAccess(uint32_t phys, uint32_t value) {
  PublishPendingClock();
  NandAccess::Kind kind;
  if (phys - kRegBase < kRegSize) {
    clock_->AdvanceNs(kRegAccessNs);
    kind = NandAccess::kRegWrite;
    WriteRegister(phys - kRegBase, value);
  } else if (phys - window_phys_ < kWindowSpan) {
    clock_->AdvanceNs(kRegAccessNs + (4 / bus_cycle_bytes_) * NandTimings::kBusCycleNs);
    kind = NandAccess::kWinWrite;
    WindowStore(phys - window_phys_, value);
  } else {
    clock_->AdvanceNs(kRegAccessNs);
    log_->Add(
        "write of 0x%08X at physical 0x%08X: neither the NAND controller's registers nor its flash window",
        value, phys);
    kind = NandAccess::kRegWrite;
  }
  if (recording_) accesses_.push_back(NandAccess{kind, phys, value});
}

// ---- registers ---------------------------------------------------------------------------

void NandController::UpdateBits() {
  // Judges completion at the published clock only, without deferred poll cost.
  UpdateBitsAt(clock_->NowNs());
}

// The three status registers bring their bits up to date before answering; any other offset is
// logged and reads 0.
uint32_t NandController::ReadRegister(uint32_t offset) {
  switch (offset) {
    case kWindowBase:
      return window_base_;
    case kConfig:
      return config_word_;
    case kAckStatus:
      UpdateBits();
      return ack_ ? kAckDone : 0;
    case kXioStatus:
      UpdateBits();
      return xio_ ? kXioAck : 0;
    case kDmaStatus:
      UpdateBits();
      return dma_done_ ? kDmaDone : 0;
    default:
      break;
  }
  if (const char *name = RegisterName(offset))
    log_->Add("read of write-only register %s (offset 0x%03X)", name, offset);
  else
    log_->Add("read of unknown controller register at offset 0x%03X", offset);
  return 0;
}

void NandController::WriteRegister(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kDmaFlashAddr:
      dma_flash_ = value;
      return;
    case kDmaMemAddr:
      dma_mem_ = value;
      return;
    case kDmaCount:
      dma_count_ = value;
      return;
    case kDmaCtrl:
      StartDma(value);
      return;
    case kCommand:
      Command(value);
      return;
    case kAckClear:
      // Only exactly kAckDone is in protocol, yet any value with that bit clears both ack and XIO:
      // 0x4001 is logged and still clears.
      if (value != kAckDone)
        log_->Add("NFC_ACK_CLEAR written with 0x%08X (only 0x4000 clears ack done)", value);
      if (value & kAckDone) {
        UpdateBits();
        ack_ = xio_ = false;
      }
      return;
    case kDmaClear:
      if (value != kDmaDone)
        log_->Add("NFC_DMA_CLEAR written with 0x%08X (only 0x1000 clears DMA complete)", value);
      // Bits are updated first, so a transfer that has finished by now is not reported as still
      // running.
      UpdateBits();
      if (dma_pending_) log_->Add("NFC_DMA_CLEAR written while a DMA transfer is running");
      if (value & kDmaDone) dma_done_ = false;
      return;
    default:
      break;
  }
  if (const char *name = RegisterName(offset))
    log_->Add("write of 0x%08X to read-only register %s (offset 0x%03X)", value, name, offset);
  else
    log_->Add("write of 0x%08X to unknown controller register at offset 0x%03X", value, offset);
}

// An unrecognised word is logged and leaves no command, so later window accesses are faults; ptr_
// and ptr_page_ stay as they were.
void NandController::Command(uint32_t word) {
  Cmd c;
  switch (word & ~kCmd64) {
    case 0x150090u:
      c = Cmd::kReadId;
      break;
    case 0x170000u:
      c = Cmd::kReadMain;
      break;
    case 0x170050u:
      c = Cmd::kReadSpare;
      break;
    case 0x040000u:
      c = Cmd::kPtrMain;
      break;
    case 0x040050u:
      c = Cmd::kPtrSpare;
      break;
    case 0x1B1080u:
      c = Cmd::kProgram;
      break;
    case 0x0AD060u:
      c = Cmd::kErase;
      break;
    case 0x140070u:
      c = Cmd::kStatus;
      break;
    default:
      log_->Add("unknown command word 0x%08X written to NFC_COMMAND", word);
      cmd_ = Cmd::kNone;
      return;
  }
  bool has64 = (word & kCmd64) != 0;
  if (c == Cmd::kReadId) {
    if (has64) log_->Add("READ ID command word 0x%08X carries the 64 MB bit", word);
  } else if (has64 != is64_) {
    log_->Add("command word 0x%08X %s the 64 MB bit on a %s part", word, has64 ? "carries" : "lacks",
              is64_ ? "64 MB" : "32 MB");
  }
  uint64_t now = clock_->NowNs();
  // STATUS is the one command allowed while a program or erase runs.
  if (c != Cmd::kStatus && chip_.Busy(now))
    log_->Add("command word 0x%08X written while the chip is busy with a program or erase", word);
  UpdateBits();
  if (dma_pending_) log_->Add("command word 0x%08X written while a DMA transfer is running", word);

  // PROGRAM takes its area from the command just before it, but only if that pointer command had
  // its load; otherwise ptr_ is none and later stores and DMA to flash are refused.
  Cmd previous = cmd_;
  bool previousUsed = cmd_used_;
  if (c == Cmd::kProgram) {
    if ((previous == Cmd::kPtrMain || previous == Cmd::kPtrSpare) && previousUsed) {
      ptr_ = previous;
    } else {
      ptr_ = Cmd::kNone;
      log_->Add("PROGRAM command without a pointer command and its load at the page just before");
    }
  }
  // Every recognised command drops the page register, so even a repeated READ MAIN reloads the
  // page and pays kPageReadNs again.
  cmd_ = c;
  cmd_used_ = false;
  spare_fill_ = 0;
  reg_page_ = kNoPage;  // a new command reloads the page register
}

// ---- window ------------------------------------------------------------------------------

bool NandController::CheckDeviceOffset(uint32_t offset, uint32_t len, const char *what) {
  // Summed in 64 bits so offset plus length cannot wrap: offset 0x03FFFFFC with 4 bytes ends at
  // 0x04000000, past a 32 MB device.
  uint64_t end = static_cast<uint64_t>(offset) + len;
  if (end > chip_.DeviceSize()) {
    log_->Add("%s at flash 0x%08X (+%u) under %s: outside the %u MB device", what, offset, len, CmdName(),
              chip_.DeviceSize() >> 20);
    return false;
  }
  return true;
}

// On if any fault of the kind exists; the last one's op and count win. The op is raised to
// firstOp, which keeps STATUS ready before the first operation.
NandController::Stuck NandController::StuckFrom(const NandFaultPlan &plan, NandFaultKind kind, uint32_t firstOp) {
  Stuck stuck;
  for (const NandFault &f : plan.faults) {
    if (f.kind != kind) continue;
    stuck.on = true;
    stuck.op = f.op > firstOp ? f.op : firstOp;
    stuck.count = f.count;
  }
  return stuck;
}

void NandController::OperationStarted() {
  ++ops_started_;
  busy_reads_left_ = late_ready_reads_;
}

// Loads only when another page is needed, charging kPageReadNs. Consecutive loads within one page
// under the same command cost one page read.
void NandController::EnsurePage(uint32_t page) {
  if (reg_page_ == page) return;
  chip_.LoadPage(page, page_reg_);
  clock_->AdvanceNs(NandTimings::kPageReadNs);
  reg_page_ = page;
}

uint32_t NandController::WindowLoad(uint32_t offset) {
  if (offset & 3u) {
    log_->Add("unaligned window load at flash 0x%08X under %s", offset, CmdName());
    return kFloating;
  }
  switch (cmd_) {
    case Cmd::kNone:
      log_->Add("window load at flash 0x%08X with no command", offset);
      return kFloating;
    case Cmd::kReadId:
      if (offset != 0) {
        log_->Add("READ ID load at flash 0x%08X (the ID is read at offset 0)", offset);
        return kFloating;
      }
      return chip_.IdWord();
    case Cmd::kStatus: {
      if (offset != 0) {
        log_->Add("STATUS load at flash 0x%08X (the status is read at offset 0)", offset);
        return kFloating;
      }
      uint32_t s = chip_.Status(clock_->NowNs());
      // Stuck busy takes precedence; late-ready reads are consumed only while the chip really is
      // ready.
      if (StuckNow(stuck_busy_)) {
        s &= ~static_cast<uint32_t>(NandChip::kStatusReady);
      } else if (busy_reads_left_ > 0 && (s & NandChip::kStatusReady)) {
        --busy_reads_left_;
        s &= ~static_cast<uint32_t>(NandChip::kStatusReady);
      }
      if (++status_reads_ == status_fail_read_) s |= NandChip::kStatusFail;
      // Repeats the status byte on every byte lane: 0xC0 reads 0x00C000C0 on the 16-bit part and
      // 0xC0C0C0C0 on the 8-bit parts.
      return chip_.Bus16() ? (s | s << 16) : s * 0x01010101u;
    }
    case Cmd::kReadSpare: {
      if (!CheckDeviceOffset(offset, 4, "spare load")) return kFloating;
      // The low 9 bits give the spare column, and above 12 the four bytes would leave the 16-byte
      // area: page * 512 + 12 reads spare bytes 12-15.
      uint32_t column = offset & 0x1FFu;
      if (column > NandChip::kSpareSize - 4) {
        log_->Add("READ SPARE load at flash 0x%08X: column 0x%X is past the 16-byte spare area", offset,
                  column);
        return kFloating;
      }
      EnsurePage(offset >> 9);
      return LoadLe32(page_reg_ + NandChip::kMainSize + column);
    }
    case Cmd::kReadMain:
      if (!CheckDeviceOffset(offset, 4, "main load")) return kFloating;
      EnsurePage(offset >> 9);
      return LoadLe32(page_reg_ + (offset & 0x1FFu));
    case Cmd::kPtrMain:
    case Cmd::kPtrSpare:
      // A pointer command takes exactly one page-aligned load, which selects ptr_page_; the load
      // itself returns floating.
      if (cmd_used_) {
        log_->Add("second window load at flash 0x%08X after one %s command", offset, CmdName());
        return kFloating;
      }
      if (!CheckDeviceOffset(offset, 4, "pointer load")) return kFloating;
      if (offset & 0x1FFu) {
        log_->Add("%s load at flash 0x%08X: not a page address", CmdName(), offset);
        return kFloating;
      }
      ptr_page_ = offset >> 9;
      cmd_used_ = true;
      return kFloating;
    case Cmd::kErase: {
      if (cmd_used_) {
        log_->Add("second window load at flash 0x%08X after one ERASE command", offset);
        return kFloating;
      }
      if (!CheckDeviceOffset(offset, 4, "erase load")) return kFloating;
      // kBlockSize is 16384 main bytes, so the offset must be a multiple of it.
      if (offset & (NandChip::kBlockSize - 1)) {
        log_->Add("ERASE load at flash 0x%08X: not a block address", offset);
        return kFloating;
      }
      // Marked used before the busy check, so an erase refused as busy still consumes the command.
      cmd_used_ = true;
      uint64_t now = clock_->NowNs();
      if (chip_.Busy(now)) {
        log_->Add("erase of flash 0x%08X issued while the chip is busy", offset);
        return kFloating;
      }
      op_done_ns_ = chip_.Erase(offset / NandChip::kBlockSize, now);
      op_pending_ = true;
      OperationStarted();
      return kFloating;
    }
    case Cmd::kProgram:
      log_->Add("window load at flash 0x%08X under PROGRAM", offset);
      return kFloating;
  }
  return kFloating;
}

// Only spare programs use stores: four words in order after PROGRAM following PTR SPARE; the
// fourth starts the program.
void NandController::WindowStore(uint32_t offset, uint32_t value) {
  if (cmd_ != Cmd::kProgram) {
    log_->Add("window store of 0x%08X at flash 0x%08X under %s", value, offset, CmdName());
    return;
  }
  if (ptr_ != Cmd::kPtrSpare) {
    log_->Add("window store of 0x%08X at flash 0x%08X under PROGRAM: the spare area was not selected", value,
              offset);
    return;
  }
  if (cmd_used_) {
    log_->Add("window store of 0x%08X at flash 0x%08X after the spare program started", value, offset);
    return;
  }
  // Word k belongs at page * 512 + 4k; out-of-order or repeated stores are rejected without
  // advancing.
  uint32_t expected = ptr_page_ * NandChip::kMainSize + spare_fill_;
  if (offset != expected) {
    log_->Add("spare program store at flash 0x%08X, expected 0x%08X (page selected by PTR SPARE, word %u)",
              offset, expected, spare_fill_ / 4);
    return;
  }
  for (int i = 0; i < 4; ++i)
    spare_buf_[spare_fill_ + static_cast<uint32_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  spare_fill_ += 4;
  if (spare_fill_ < NandChip::kSpareSize) return;
  cmd_used_ = true;
  uint64_t now = clock_->NowNs();
  if (chip_.Busy(now)) {
    // expected was computed with spare_fill_ at 12, so subtracting 12 gives the page's address.
    log_->Add("program of the spare area of flash 0x%08X issued while the chip is busy", expected - 12);
    return;
  }
  op_done_ns_ = chip_.Program(ptr_page_, NandChip::kMainSize, spare_buf_, NandChip::kSpareSize, now);
  op_pending_ = true;
  OperationStarted();
}

// ---- DMA -----------------------------------------------------------------------------------

void NandController::StartDma(uint32_t ctrl) {
  // Bits are updated first so a finished transfer no longer counts as running.
  UpdateBits();
  if (dma_pending_) {
    log_->Add("NFC_DMA_CTRL written with 0x%08X while a transfer is running", ctrl);
    return;
  }
  if (ctrl != 0x296u && ctrl != 0x297u) {
    log_->Add("NFC_DMA_CTRL written with 0x%08X (0x296 to memory, 0x297 to flash)", ctrl);
    return;
  }
  bool toFlash = ctrl == 0x297u;
  uint32_t len = dma_count_ * 4u;
  // At most 0x4000000 / 4 words, so len = count * 4 fits in 32 bits.
  if (dma_count_ == 0 || dma_count_ > 0x4000000u / 4u) {
    log_->Add("DMA of %u words", dma_count_);
    return;
  }
  // Unsigned subtraction; the explicit comparison keeps addresses below the window from wrapping
  // into range.
  uint32_t offset = dma_flash_ - window_phys_;
  if (dma_flash_ < window_phys_ || offset >= kWindowSpan) {
    log_->Add("DMA flash address 0x%08X is outside the flash window at 0x%08X", dma_flash_, window_phys_);
    return;
  }
  if (!CheckDeviceOffset(offset, len, toFlash ? "DMA to flash" : "DMA to memory")) return;
  uint8_t *mem = phys_->Resolve(dma_mem_, len);
  if (mem == nullptr) {
    log_->Add("DMA %s memory at physical 0x%08X (+%u bytes) that was never handed out or was freed",
              toFlash ? "from" : "to", dma_mem_, len);
    return;
  }
  uint64_t now = clock_->NowNs();
  // Bus time for the bytes: 512 bytes on the 16-bit part take 256 * 50 = 12800 ns.
  uint64_t duration = (len / bus_cycle_bytes_) * NandTimings::kBusCycleNs;
  if (toFlash) {
    // A main program needs PROGRAM after PTR MAIN with its load done, and one DMA per PROGRAM.
    if (cmd_ != Cmd::kProgram || ptr_ != Cmd::kPtrMain || cmd_used_) {
      log_->Add("DMA to flash 0x%08X under %s: needs PROGRAM after PTR MAIN and its load", offset,
                cmd_ == Cmd::kProgram && cmd_used_ ? "a PROGRAM already carried out" : CmdName());
      return;
    }
    uint32_t page = offset >> 9;
    uint32_t column = offset & 0x1FFu;
    if (page != ptr_page_ || column + len > NandChip::kMainSize) {
      log_->Add(
          "DMA to flash 0x%08X (+%u) does not lie in the main area of the page 0x%08X selected by PTR MAIN",
          offset, len, ptr_page_ * NandChip::kMainSize);
      return;
    }
    cmd_used_ = true;
    // Even when the chip is busy the command is consumed and the transfer still ends with DMA done
    // at now + duration.
    if (chip_.Busy(now)) {
      log_->Add("program of flash 0x%08X issued while the chip is busy", offset);
    } else {
      // The chip starts programming only after the bus transfer, at now + duration.
      op_done_ns_ = chip_.Program(page, column, mem, len, now + duration);
      op_pending_ = true;
      OperationStarted();
    }
  } else {
    if (cmd_ != Cmd::kReadMain) {
      log_->Add("DMA to memory from flash 0x%08X under %s: needs READ MAIN", offset, CmdName());
      return;
    }
    uint32_t done = 0;
    // Copies page by page: offset 0x1F0 with 32 bytes takes 16 bytes from page 0 at column 0x1F0,
    // then 16 from page 1 at column 0.
    while (done < len) {
      uint32_t at = offset + done;
      uint32_t column = at & 0x1FFu;
      uint32_t n = NandChip::kMainSize - column;
      if (n > len - done) n = len - done;
      EnsurePage(at >> 9);
      std::memcpy(mem + done, page_reg_ + column, n);
      done += n;
    }
    // EnsurePage advanced the clock, so completion counts from after the page loads.
    now = clock_->NowNs();  // page loads took their time
  }
  ++dma_transfers_;
  // dma_pending_ and dma_done_ns_ feed next_event_ns_ through RefreshPollState, which Write32
  // calls after this returns.
  dma_pending_ = true;
  dma_done_ns_ = now + duration;
}

}  // namespace sim
