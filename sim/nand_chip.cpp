/*
 * Simulates a NAND chip over a raw page store. Reads, programs and erases change the stored bytes,
 * set a busy deadline and update per-block counters. A fault plan decides which operations flip
 * bits, fail, leave bits unprogrammed, skip pages of an erase, or cut the power. Open must come
 * before any operation: it resets every counter, flag and log from the configuration and derives
 * the ID word. Faults keyed to an operation number are compared with total_programs_ plus
 * total_erases_, which Program and Erase increment before acting. A power cut tears the cells as
 * its fault says and ends the process, and cut snapshots do the same in processes the snapshot
 * callback selects.
 */
#include "sim/nand_chip.h"

#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

// ---- ProtocolLog ---------------------------------------------------------------

void ProtocolLog::Add(const char *format, ...) {
  // count_ grows with every call, so Text can tell how many entries were dropped past kMaxKept.
  // Each entry is cut to 511 characters.
  ++count_;
  if (entries_.size() >= kMaxKept) return;
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  entries_.emplace_back(buf);
}

std::string ProtocolLog::Text() const {
  std::string out;
  for (const std::string &e : entries_) out += e + "\n";
  // If 1200 entries were added and 1000 kept, the text ends with "... and 200 more".
  if (count_ > entries_.size()) out += "... and " + std::to_string(count_ - entries_.size()) + " more\n";
  return out;
}

void ProtocolLog::Clear() {
  count_ = 0;
  entries_.clear();
}

// ---- parts -------------------------------------------------------------------------

namespace {

const NandPartInfo kParts[] = {
    {NandPart::kK9F5616, "k9f5616", "Samsung K9F5616U0C, 16-bit, 32 MB", 0xEC, 0x55, true, 2048},
    {NandPart::kNand512W3A, "nand512", "ST NAND512W3A, 8-bit, 64 MB", 0x20, 0x76, false, 4096},
    {NandPart::kHynix, "hynix", "Hynix, 8-bit, 64 MB", 0xAD, 0x76, false, 4096},
    {NandPart::kUnknown, "unknown", "unknown part (ID 0xEC 0x76), 8-bit, 64 MB", 0xEC, 0x76, false, 4096},
};

// The 16-bit part drives only the low byte of each bus word during READ ID;
// the upper data lines are pulled up.
constexpr uint8_t kIdUndrivenByte = 0xFF;

}  // namespace

const NandPartInfo &GetNandPartInfo(NandPart part) {
  for (const NandPartInfo &p : kParts)
    if (p.part == part) return p;
  // A part not in the table gets the first entry's information.
  return kParts[0];
}

bool ParseNandPart(const std::string &name, NandPart *part) {
  for (const NandPartInfo &p : kParts) {
    // Names are matched without regard to case, so "Hynix" selects the hynix part.
    if (strcasecmp(name.c_str(), p.name) == 0) {
      *part = p.part;
      return true;
    }
  }
  return false;
}

// ---- dump format ---------------------------------------------------------------------

uint64_t NandChip::DumpSize(NandPart part) {
  return static_cast<uint64_t>(GetNandPartInfo(part).blocks) * kPagesPerBlock * kRawPageSize;
}

void NandChip::MarkFactoryBad(uint8_t *raw, NandPart part, uint32_t block) {
  // Points at the spare area of the block's first page. The 16-bit part gets bytes 0 and 1 zeroed,
  // the 8-bit parts byte 5.
  uint8_t *spare = raw + static_cast<size_t>(block) * kPagesPerBlock * kRawPageSize + kMainSize;
  if (GetNandPartInfo(part).bus16) {
    spare[0] = 0x00;
    spare[1] = 0x00;
  } else {
    spare[5] = 0x00;
  }
}

NandChip::~NandChip() {
  Close();
}

void NandChip::Open(const NandConfig &config, ProtocolLog *log) {
  Close();
  const NandPartInfo &info = GetNandPartInfo(config.part);
  part_ = config.part;
  blocks_ = info.blocks;
  log_ = log;
  plan_ = config.faults;
  snapshots_ = nullptr;
  // Snapshots are dropped by Open, so SetCutSnapshots has to be called after it.
  next_snapshot_ = 0;
  OpenStorage(config);

  if (config.overrideId) {
    id_word_ = config.idWord;
  } else if (info.bus16) {
    // The K9F5616 reads 0xFF55FFEC: maker 0xEC in the low byte, device 0x55 in the third, and 0xFF
    // in each bus word's undriven high byte.
    id_word_ = static_cast<uint32_t>(kIdUndrivenByte) << 24 | static_cast<uint32_t>(info.device) << 16 |
               static_cast<uint32_t>(kIdUndrivenByte) << 8 | info.maker;
  } else {
    // An 8-bit part packs the device above the maker; Hynix gives 0x76AD.
    id_word_ = static_cast<uint32_t>(info.device) << 8 | info.maker;
  }

  wp_ = plan_.Has(NandFaultKind::kWriteProtect);
  has_fixed_flips_ = plan_.Has(NandFaultKind::kBitFlip);
  has_weak_programs_ = plan_.Has(NandFaultKind::kWeakProgram);
  has_grown_bad_ = plan_.Has(NandFaultKind::kGrownBad);
  grown_bad_.clear();
  flip_rate_ = 0;
  rng_ = 1;
  for (const NandFault &f : plan_.faults) {
    if (f.kind == NandFaultKind::kRandomBitFlips) {
      flip_rate_ = f.rate;
      // xorshift stays at 0 forever from a seed of 0, so 0 becomes 1. The last random-flip fault
      // in the plan sets both the rate and the seed.
      rng_ = f.seed ? f.seed : 1;
    }
  }
  busy_until_ns_ = 0;
  last_failed_ = false;
  total_reads_ = total_programs_ = total_erases_ = 0;
  // Per-block counters and per-page partial-program counts start from zero for each Open.
  counters_.assign(blocks_, BlockCounters());
  partial_.assign(Pages(), 0);
  record_ops_ = config.recordOps;
  op_log_.clear();
  read_log_.clear();
  record_touches_ = config.recordTouches;
  touch_.assign(record_touches_ ? Pages() : 0, 0);
  depended_on_.clear();
  depended_content_.clear();
}

NandChip::Touches NandChip::TakeTouches() const {
  Touches t;
  t.dependedOn = depended_on_;
  t.content = depended_content_;
  for (uint32_t page = 0; page < touch_.size(); ++page)
    if (touch_[page] & kChanged) t.changed.push_back(page);
  return t;
}

void NandChip::Close() {
  // release_ hands the storage back. Clearing it makes a second Close, or the destructor after
  // Close, do nothing.
  if (release_) release_();
  release_ = nullptr;
  raw_ = nullptr;
}

// ---- operations --------------------------------------------------------------------------

uint8_t NandChip::Status(uint64_t nowNs) const {
  uint8_t s = 0;
  // The write-protect bit is set when the chip is not protected. Ready is set once the busy
  // deadline has passed, and fail after the last program or erase failed.
  if (!wp_) s |= kStatusNotWp;
  if (!Busy(nowNs)) s |= kStatusReady;
  if (last_failed_) s |= kStatusFail;
  return s;
}

uint32_t NandChip::NextRandom() {
  // xorshift32: cheap and reproducible from the seed.
  uint32_t x = rng_;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  rng_ = x;
  return x;
}

void NandChip::LoadPage(uint32_t page, uint8_t *reg) {
  if (record_touches_) Depend(page);
  // Faults below change only the copy in reg, so a read flip never alters the stored cells.
  std::memcpy(reg, RawPage(page), kRawPageSize);
  ++total_reads_;
  if (record_ops_) {
    const uint8_t *cells = RawPage(page);
    bool erased = true;
    for (uint32_t i = 0; i < kRawPageSize && erased; ++i) erased = cells[i] == 0xFF;
    // Each read-log entry is the page number, with kReadLogErased added when every raw byte was
    // 0xFF.
    read_log_.push_back(page | (erased ? kReadLogErased : 0u));
  }
  ++counters_[page / kPagesPerBlock].reads;
  if (has_fixed_flips_) {
    for (const NandFault &f : plan_.faults) {
      if (f.kind != NandFaultKind::kBitFlip) continue;
      // A fixed flip with read 0 flips its one bit on every read of its page. One with a read
      // number flips `bits` consecutive bits from `bit` on that read of any page; reads count from
      // 1 after Open, because total_reads_ is incremented first.
      if (f.read == 0 && f.page == page) reg[f.bit / 8] ^= static_cast<uint8_t>(1u << (f.bit % 8));
      if (f.read != 0 && f.read == total_reads_)
        for (uint32_t bit = f.bit; bit < f.bit + f.bits; ++bit)
          reg[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  if (flip_rate_ > 0) {
    // The draw is a value in [0,1) from 32 random bits. With rate 0.01, about one read in a
    // hundred gets one random bit of the raw page flipped.
    double draw = static_cast<double>(NextRandom()) / 4294967296.0;
    if (draw < flip_rate_) {
      uint32_t bit = NextRandom() % (kRawPageSize * 8);
      reg[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
}

void NandChip::GrowBadBlock(uint32_t block) {
  for (const NandFault &f : plan_.faults) {
    // The count already includes this operation, so a fault at op 5 makes the block of the fifth
    // program-or-erase bad from then on, for later programs and erases alike.
    if (f.kind == NandFaultKind::kGrownBad && f.op == total_programs_ + total_erases_) {
      if (grown_bad_.empty()) grown_bad_.assign(blocks_, false);
      grown_bad_[block] = true;
    }
  }
}

bool NandChip::ProgramFails(uint32_t block) const {
  if (!grown_bad_.empty() && grown_bad_[block]) return true;
  for (const NandFault &f : plan_.faults) {
    if (f.kind != NandFaultKind::kProgramFail) continue;
    // A fault naming a block fails every program to that block. One with block kAny fails only the
    // program whose number equals op.
    if (f.block != NandFault::kAny ? f.block == block : f.op == total_programs_) return true;
  }
  return false;
}

bool NandChip::EraseFails(uint32_t block) const {
  if (!grown_bad_.empty() && grown_bad_[block]) return true;
  for (const NandFault &f : plan_.faults) {
    if (f.kind != NandFaultKind::kEraseFail) continue;
    if (f.block != NandFault::kAny ? f.block == block : f.op == total_erases_) return true;
  }
  return false;
}

const NandFault *NandChip::EraseNoop(uint32_t block) const {
  for (const NandFault &f : plan_.faults) {
    if (f.kind != NandFaultKind::kEraseNoop) continue;
    // With block kAny, the fault applies to the operation numbered op. With a block, it applies to
    // each erase of that block while its erase count is at most count, or always if count is 0.
    // For example, count 2 leaves the kept pages untouched on the first two erases and lets the
    // third erase everything.
    if (f.block == NandFault::kAny ? f.op == total_programs_ + total_erases_
                                   : f.block == block && (f.count == 0 || counters_[block].erases <= f.count))
      return &f;
  }
  return nullptr;
}

void NandChip::KeepWeakBits(uint32_t page, uint32_t column, uint32_t len, const uint8_t *before,
                            uint8_t *cells) const {
  const uint64_t op = total_programs_ + total_erases_;
  for (const NandFault &f : plan_.faults) {
    if (f.kind != NandFaultKind::kWeakProgram) continue;
    // With op set, the first `bits` bits this operation would turn from 1 to 0 stay 1, scanning
    // bytes in order and bits from the lowest.
    if (f.op != 0) {
      // The first bits this program should clear stay as they were.
      if (f.op != op) continue;
      uint32_t left = f.bits;
      for (uint32_t i = 0; i < len && left != 0; ++i) {
        for (int bit = 0; bit < 8 && left != 0; ++bit) {
          const uint8_t mask = static_cast<uint8_t>(1u << bit);
          if ((before[i] & mask) == 0 || (cells[i] & mask) != 0) continue;
          cells[i] = static_cast<uint8_t>(cells[i] | mask);
          --left;
        }
      }
      continue;
    }
    // With op 0, the listed bits of this page, numbered from the page start, keep their old value
    // when this program covers their byte.
    if (f.page != page) continue;
    for (uint32_t bit = f.bit; bit < f.bit + f.bits; ++bit) {
      const uint32_t byte = bit / 8;
      if (byte < column || byte >= column + len) continue;
      const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
      cells[byte - column] = static_cast<uint8_t>(cells[byte - column] | (before[byte - column] & mask));
    }
  }
}

void NandChip::TearProgram(uint8_t *cells, const uint8_t *data, uint32_t len) {
  // Only some of the bits the program should clear end up cleared.
  for (uint32_t i = 0; i < len; ++i) {
    // clear holds the bits that are 1 and should become 0. A random byte masks them, so each is
    // cleared with chance one half, and bits already 0 stay 0.
    uint8_t clear = static_cast<uint8_t>(cells[i] & ~data[i]);
    cells[i] = static_cast<uint8_t>(cells[i] & ~(clear & static_cast<uint8_t>(NextRandom())));
  }
}

double NandChip::TearEraseProgress() {
  // How far the erase got, 0 to 1; the chance that a programmed cell reads
  // erased follows it as an S-curve: an erase cut early leaves a few cells
  // flipped (most pages intact or correctable), one cut late leaves the block
  // almost erased, one cut half way leaves pages that fail their ECC.
  const double progress = static_cast<double>(NextRandom()) / 4294967296.0;
  // Progress 0.5 gives 0.5. With steepness k, progress 0.5 + 2/k gives about 0.88.
  return 1.0 / (1.0 + std::exp(-(progress - 0.5) * kTearEraseSteepness));
}

void NandChip::TearErase(uint32_t block) {
  // An interrupted erase moves every cell of the block part of the way: each
  // programmed bit (0) becomes 1 with the same chance, independently; no bit
  // is ever cleared. Old pages can so survive intact, survive with bits that
  // their ECC corrects, or become unreadable.
  const double chance = TearEraseProgress();
  // The chance is scaled to 32 bits so that each bit is compared with one draw; a chance of 0.25
  // gives 1073741824.
  const uint64_t threshold = static_cast<uint64_t>(chance * 4294967296.0);
  uint8_t *cells = RawPage(block * kPagesPerBlock);
  const size_t size = static_cast<size_t>(kPagesPerBlock) * kRawPageSize;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t programmed = static_cast<uint8_t>(~cells[i]);
    // Fully erased bytes have nothing to flip and use no random draws.
    if (programmed == 0) continue;
    uint8_t flips = 0;
    for (int bit = 0; bit < 8; ++bit)
      if ((programmed & (1u << bit)) && NextRandom() < threshold)
        flips = static_cast<uint8_t>(flips | (1u << bit));
    cells[i] = static_cast<uint8_t>(cells[i] | flips);
  }
}

namespace {
void (*g_powerCutHook)() = nullptr;
}  // namespace

void NandChip::SetPowerCutHook(void (*hook)()) {
  g_powerCutHook = hook;
}

const NandFault *NandChip::PowerCutNow() const {
  for (const NandFault &f : plan_.faults)
    if (f.kind == NandFaultKind::kPowerCut && f.op == total_programs_ + total_erases_) return &f;
  return nullptr;
}

uint32_t NandChip::TornSeed(const NandFault &cut) {
  // Mixes the operation number and the fault's seed (never 0 for xorshift).
  uint32_t x = cut.op * 0x9E3779B1u ^ cut.seed * 0x85EBCA77u;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  return x != 0 ? x : 1u;
}

void NandChip::PowerCut(const char *what, uint32_t where) {
  std::fprintf(stderr, "simulated power cut during %s %u\n", what, where);
  std::fflush(stderr);
  if (g_powerCutHook != nullptr) g_powerCutHook();
  // _exit runs no destructors or atexit handlers, which is why stderr is flushed by hand first.
  _exit(kPowerCutExitStatus);
}

void NandChip::SetCutSnapshots(const CutSnapshots *snapshots) {
  snapshots_ = snapshots;
  next_snapshot_ = 0;
}

template <class Tear>
void NandChip::TakeSnapshots(const char *what, uint32_t where, Tear tear) {
  const uint64_t op = total_programs_ + total_erases_;
  const std::vector<NandFault> &cuts = snapshots_->cuts;
  while (next_snapshot_ < cuts.size() && cuts[next_snapshot_].op < op) ++next_snapshot_;
  for (size_t i = next_snapshot_; i < cuts.size() && cuts[i].op == op; ++i) {
    // A false return moves on to the next cut with the same op. On true, the cut is torn into this
    // process's cells, done is called, and _exit follows if done returns.
    if (!snapshots_->fork(snapshots_->context, cuts[i])) continue;
    tear(cuts[i]);
    snapshots_->done(snapshots_->context, *this, what, where);
    _exit(kPowerCutExitStatus);  // done() ends the child; never the parent's operation
  }
}

uint64_t NandChip::Program(uint32_t page, uint32_t column, const uint8_t *data, uint32_t len,
                           uint64_t nowNs) {
  uint32_t block = page / kPagesPerBlock;
  ++total_programs_;
  ++counters_[block].programs;
  if (record_ops_) op_log_.push_back(page);
  last_failed_ = false;
  if (has_grown_bad_) GrowBadBlock(block);
  // A protected chip changes nothing and sets no fail bit, and stays busy for only 1 us. The
  // operation still counts toward op numbers and grown-bad faults.
  if (wp_) {
    busy_until_ns_ = nowNs + 1000;  // refused at once
    return busy_until_ns_;
  }
  // Partial-program limits: main area and spare area counted apart.
  uint32_t end = column + len;
  // The count byte keeps main-area programs in its low nibble and spare-area programs in its high
  // nibble, each stopping at 15; one main and two spare programs give 0x21. Going over a limit is
  // only logged, and the program still happens.
  uint8_t &counts = partial_[page];
  if (column < kMainSize) {
    uint32_t mainPrograms = (counts & 0x0Fu) + 1u;
    if (mainPrograms > kMainPartialPrograms)
      log_->Add("program of page 0x%X (flash 0x%X): main area programmed %u times since erase (limit %u)",
                page, page * kMainSize, mainPrograms, kMainPartialPrograms);
    if (mainPrograms <= 0x0Fu) counts = static_cast<uint8_t>((counts & 0xF0u) | mainPrograms);
  }
  if (end > kMainSize) {
    uint32_t sparePrograms = (counts >> 4) + 1u;
    if (sparePrograms > kSparePartialPrograms)
      log_->Add("program of page 0x%X (flash 0x%X): spare area programmed %u times since erase (limit %u)",
                page, page * kMainSize, sparePrograms, kSparePartialPrograms);
    if (sparePrograms <= 0x0Fu) counts = static_cast<uint8_t>((counts & 0x0Fu) | (sparePrograms << 4));
  }

  uint8_t *cells = RawPage(page) + column;
  if (record_touches_) {
    Depend(page);  // cells &= data: the result depends on the cells
    touch_[page] |= kChanged;
  }
  if (snapshots_ != nullptr) {
    // Snapshot children take the cells as they were before this process's own cut or program.
    TakeSnapshots("program of page", page, [&](const NandFault &cut) {
      if (!cut.clean) {
        rng_ = TornSeed(cut);
        TearProgram(cells, data, len);
      }
    });
  }
  if (const NandFault *cut = PowerCutNow()) {
    if (!cut->clean) {
      rng_ = TornSeed(*cut);
      TearProgram(cells, data, len);
    }
    PowerCut("program of page", page);
  }
  if (ProgramFails(block)) {
    // A failing program tears with the chip's running random state, not with a seed derived from a
    // cut.
    TearProgram(cells, data, len);
    last_failed_ = true;
  } else if (has_weak_programs_) {
    uint8_t before[kRawPageSize];
    std::memcpy(before, cells, len);
    // ANDing only clears bits, so a 0 already in a cell stays 0 whatever the data asks.
    for (uint32_t i = 0; i < len; ++i) cells[i] &= data[i];
    KeepWeakBits(page, column, len, before, cells);
  } else {
    for (uint32_t i = 0; i < len; ++i) cells[i] &= data[i];
  }
  busy_until_ns_ = nowNs + NandTimings::kProgramNs;
  return busy_until_ns_;
}

uint64_t NandChip::Erase(uint32_t block, uint64_t nowNs) {
  ++total_erases_;
  ++counters_[block].erases;
  if (record_ops_) op_log_.push_back(block | kOpLogErase);
  last_failed_ = false;
  if (has_grown_bad_) GrowBadBlock(block);
  if (wp_) {
    busy_until_ns_ = nowNs + 1000;
    return busy_until_ns_;
  }
  if (snapshots_ != nullptr) {
    TakeSnapshots("erase of block", block, [&](const NandFault &cut) {
      if (!cut.clean) {
        rng_ = TornSeed(cut);
        TearErase(block);
      }
    });
  }
  if (const NandFault *cut = PowerCutNow()) {
    if (!cut->clean) {
      rng_ = TornSeed(*cut);
      TearErase(block);
    }
    PowerCut("erase of block", block);
  }
  const bool fails = EraseFails(block);
  // Pages from here on keep what they hold (an erase-noop fault).
  const NandFault *noop = fails ? nullptr : EraseNoop(block);
  // A noop with pages 10 erases the block's first ten pages and keeps the rest. Without a noop,
  // keptFrom is the next block's first page, so the whole block is erased.
  const uint32_t keptFrom = block * kPagesPerBlock + (noop != nullptr ? noop->pages : kPagesPerBlock);
  if (record_touches_) {
    for (uint32_t page = block * kPagesPerBlock; page < (block + 1) * kPagesPerBlock; ++page) {
      if (fails || page >= keptFrom)
        Depend(page);  // a torn erase leaves some of the bits it found
      else if ((touch_[page] & kDependedOn) == 0)
        touch_[page] |= kFresh;
      touch_[page] |= kChanged;
    }
  }
  if (fails) {
    TearErase(block);
    last_failed_ = true;
  } else {
    const uint32_t erased = keptFrom - block * kPagesPerBlock;
    std::memset(RawPage(block * kPagesPerBlock), 0xFF, static_cast<size_t>(erased) * kRawPageSize);
    // Partial-program counts restart only for the pages actually erased.
    std::memset(&partial_[block * kPagesPerBlock], 0, erased);
  }
  // A failed erase still restarts the counts of every page in the block.
  if (fails) std::memset(&partial_[block * kPagesPerBlock], 0, kPagesPerBlock);
  busy_until_ns_ = nowNs + NandTimings::kEraseNs;
  return busy_until_ns_;
}

}  // namespace sim
