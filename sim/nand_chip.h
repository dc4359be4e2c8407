// The NAND chip of the simulated box: a small-page part (512 + 16 byte pages,
// 32-page blocks) with its array, page register, status and timings, kept in
// memory that is either a private mapping or a shared mapping of a raw dump
// file (512 main bytes then 16 spare bytes a page, address order, no header).
//
// Semantics: programming only clears bits (cell &= data); erase sets a whole
// block to 0xFF; the status byte has not-write-protected (0x80), ready (0x40)
// and fail (0x01); each page takes at most kMainPartialPrograms programs of its
// main area and kSparePartialPrograms of its spare area between erases
// (exceeding that is a protocol fault). Spare bytes are kept as seen through
// the flash window (16-bit part: bus word k is bytes 2k, 2k+1, low byte first).
//
// Not modelled: the chip's pins and address cycles (the controller hands over
// whole operations), cache or copy-back programs, reset, the spare area's own
// column addressing beyond what the controller uses, wear-out, data retention,
// and partial-program counts across processes (a new process starts at zero).
// A factory bad block behaves like a good one (its mark is only data).
#ifndef SIM_NAND_CHIP_H
#define SIM_NAND_CHIP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/flash_file.h"
#include "sim/nand_config.h"
#include "sim/nand_faults.h"

namespace sim {

// Record of accesses out of protocol: each entry a readable description. The
// first kMaxKept entries are kept; Count() counts them all.
class ProtocolLog {
 public:
  static constexpr size_t kMaxKept = 1000;
  void Add(const char *format, ...) __attribute__((format(printf, 2, 3)));
  size_t Count() const { return count_; }
  const std::vector<std::string> &Entries() const { return entries_; }
  // All kept entries, one a line (empty when there are none).
  std::string Text() const;
  void Clear();

 private:
  size_t count_ = 0;
  std::vector<std::string> entries_;
};

struct NandPartInfo {
  NandPart part;
  const char *name;  // command-line name: k9f5616, nand512, hynix, unknown
  const char *description;
  uint8_t maker;
  uint8_t device;
  bool bus16;
  uint32_t blocks;
};

const NandPartInfo &GetNandPartInfo(NandPart part);
// Accepts the command-line names above (case-insensitive).
bool ParseNandPart(const std::string &name, NandPart *part);

// Datasheet-typical timings of the parts, in nanoseconds.
struct NandTimings {
  static constexpr uint64_t kBusCycleNs = 50;     // one bus read or write cycle
  static constexpr uint64_t kPageReadNs = 10000;  // array to page register
  static constexpr uint64_t kProgramNs = 200000;  // page program
  static constexpr uint64_t kEraseNs = 2000000;   // block erase
};

class NandChip {
 public:
  static constexpr uint32_t kMainSize = 512;
  static constexpr uint32_t kSpareSize = 16;
  static constexpr uint32_t kRawPageSize = 528;
  static constexpr uint32_t kPagesPerBlock = 32;
  static constexpr uint32_t kBlockSize = kMainSize * kPagesPerBlock;  // main-area bytes
  static constexpr uint32_t kMainPartialPrograms = 2;
  static constexpr uint32_t kSparePartialPrograms = 3;
  static constexpr uint8_t kStatusNotWp = 0x80;
  static constexpr uint8_t kStatusReady = 0x40;
  static constexpr uint8_t kStatusFail = 0x01;

  struct BlockCounters {
    uint32_t reads = 0;     // page loads into the page register
    uint32_t programs = 0;  // program operations started
    uint32_t erases = 0;    // erase operations started
  };

  NandChip() = default;
  ~NandChip();
  NandChip(const NandChip &) = delete;
  NandChip &operator=(const NandChip &) = delete;

  // Opens the flash of `config.part`: the dump file (created erased with the
  // plan's factory bad blocks when missing), locked exclusively until
  // Close(), or private memory when the file name is empty. Throws
  // std::runtime_error when the file cannot be used (wrong size for the part,
  // not readable; FlashFileFailure when in use, no space...). `log` receives
  // protocol faults.
  void Open(const NandConfig &config, ProtocolLog *log);
  void Close();
  bool IsOpen() const { return raw_ != nullptr; }

  NandPart Part() const { return part_; }
  const NandPartInfo &Info() const { return GetNandPartInfo(part_); }
  bool Bus16() const { return Info().bus16; }
  uint32_t Blocks() const { return blocks_; }
  uint32_t Pages() const { return blocks_ * kPagesPerBlock; }
  uint32_t DeviceSize() const { return Pages() * kMainSize; }  // main-area bytes
  size_t RawSize() const { return static_cast<size_t>(Pages()) * kRawPageSize; }

  // The array in dump format, for tests and tools: read (or poke) directly,
  // without NAND semantics, counters or faults.
  uint8_t *Raw() { return raw_; }
  const uint8_t *Raw() const { return raw_; }
  uint8_t *RawPage(uint32_t page) { return raw_ + static_cast<size_t>(page) * kRawPageSize; }
  const uint8_t *RawPage(uint32_t page) const { return raw_ + static_cast<size_t>(page) * kRawPageSize; }

  // The 32-bit word a load at window offset 0 returns after READ ID.
  uint32_t IdWord() const { return id_word_; }

  // ---- operations, driven by the controller; now is virtual time in ns ----
  bool Busy(uint64_t nowNs) const { return nowNs < busy_until_ns_; }
  uint8_t Status(uint64_t nowNs) const;
  // Loads the page into `reg` (kRawPageSize bytes), with the plan's bit flips.
  // The caller accounts kPageReadNs.
  void LoadPage(uint32_t page, uint8_t *reg);
  // Programs `len` bytes at `column` (0..527) of `page`: cells &= data. Starts
  // at nowNs and returns the time the chip is ready again. May end the process
  // (power cut in the plan).
  uint64_t Program(uint32_t page, uint32_t column, const uint8_t *data, uint32_t len, uint64_t nowNs);
  // Erases the block (sets it to 0xFF); returns the time the chip is ready.
  uint64_t Erase(uint32_t block, uint64_t nowNs);

  // ---- counters ----
  const BlockCounters &Counters(uint32_t block) const { return counters_[block]; }
  // This process programmed the page since its block was last erased (an
  // erase cut short by the power counts only once it is done).
  bool ProgrammedSinceErase(uint32_t page) const { return partial_[page] != 0; }
  uint64_t TotalReads() const { return total_reads_; }
  uint64_t TotalPrograms() const { return total_programs_; }
  uint64_t TotalErases() const { return total_erases_; }

  // ---- operation record (NandConfig::recordOps) ----
  // Every program (its page) and erase (its block | kOpLogErase) in order,
  // and the page of every page read in order (| kReadLogErased when the page
  // held only 0xFF bytes then).
  static constexpr uint32_t kOpLogErase = 0x80000000u;
  static constexpr uint32_t kReadLogErased = 0x80000000u;
  const std::vector<uint32_t> &OpLog() const { return op_log_; }
  const std::vector<uint32_t> &ReadLog() const { return read_log_; }

  // ---- touch record (NandConfig::recordTouches) ----
  // What the run depended on and what it changed, for telling whether a run
  // from another flash would do the same: a run on the same box, card and
  // plan reads the same bytes, so it takes the same steps, when every page
  // it depended on holds the same bytes; the other pages it changed then end
  // as this run left them, and the pages it did not change keep their bytes.
  struct Touches {
    std::vector<uint32_t> dependedOn;  // pages, in the order first touched
    std::vector<uint8_t> content;      // their bytes before (kRawPageSize each)
    std::vector<uint32_t> changed;     // pages programmed or erased, ascending
  };
  Touches TakeTouches() const;

  // ---- the dump format ----
  static uint64_t DumpSize(NandPart part);
  // Writes the factory bad-block mark of `block` into an array in dump format:
  // 8-bit parts spare byte 5 of the block's first page, the 16-bit part spare
  // bytes 0-1 (bus word 0) of the block's first page; the mark value is 0x00.
  static void MarkFactoryBad(uint8_t *raw, NandPart part, uint32_t block);
  // Creates an erased dump file of the part with the given factory bad
  // blocks (see FlashFile::Create: space reserved first, never half written;
  // an existing file is replaced only with `replace` and when no one holds
  // it). Throws FlashFileFailure, or std::runtime_error for a block beyond
  // the part.
  // Called at a simulated power cut just before the process ends (to finish
  // what the process writes besides the flash, such as a trace).
  static void SetPowerCutHook(void (*hook)());
  static void CreateDumpFile(const std::string &path, NandPart part, const std::vector<uint32_t> &badBlocks,
                             bool replace = true);

  // Power-cut snapshots: one run of the box leaves, at each operation of
  // `cuts` (power-cut faults sorted by op), the flash that cut leaves, without
  // running the prefix again for every cut. Before such an operation the chip
  // calls fork(context, cut); where that returns true (a forked child) the chip
  // cuts the power there exactly as the same fault in the plan would (torn with
  // the fault's seed, or clean) and calls done(context, chip, what, where),
  // which must end the process ("program of page" 1234); where it returns
  // false the operation goes on as usual. Both run in the box's
  // multithreaded process, on the thread that drives the chip: the child may
  // only compute and make plain system calls (write, pwrite), take no locks
  // and allocate nothing. The snapshots must outlive the run; null: none.
  struct CutSnapshots {
    std::vector<NandFault> cuts;
    void *context = nullptr;
    bool (*fork)(void *context, const NandFault &cut) = nullptr;
    void (*done)(void *context, const NandChip &chip, const char *what, uint32_t where) = nullptr;
  };
  void SetCutSnapshots(const CutSnapshots *snapshots);

 private:
  // A grown-bad fault at the operation just counted makes `block` bad for good.
  void GrowBadBlock(uint32_t block);
  bool ProgramFails(uint32_t block) const;
  bool EraseFails(uint32_t block) const;
  // The erase-noop fault that applies to this erase of the block, or null.
  const NandFault *EraseNoop(uint32_t block) const;
  // Puts back the bits a weak-program fault keeps from this program of the
  // page; `before` holds the cells as they were.
  void KeepWeakBits(uint32_t page, uint32_t column, uint32_t len, const uint8_t *before,
                    uint8_t *cells) const;
  void TearProgram(uint8_t *cells, const uint8_t *data, uint32_t len);
  void TearErase(uint32_t block);
  double TearEraseProgress();
  // Steepness of the S-curve from erase progress to the chance that a
  // programmed cell reads erased (see TearErase).
  static constexpr double kTearEraseSteepness = 24.0;
  // The power-cut fault of the operation just counted, or null.
  const NandFault *PowerCutNow() const;
  static uint32_t TornSeed(const NandFault &cut);
  [[noreturn]] void PowerCut(const char *what, uint32_t where);
  // The snapshots due at the operation just counted: forks each; returns in
  // the parent only.
  template <class Tear>
  void TakeSnapshots(const char *what, uint32_t where, Tear tear);
  uint32_t NextRandom();

  NandPart part_ = NandPart::kK9F5616;
  uint32_t blocks_ = 0;
  // The array's storage (sim/nand_chip_file.cpp on Linux; the Windows build
  // of the box has its own): sets raw_ and release_, or throws.
  void OpenStorage(const NandConfig &config);
  uint8_t *raw_ = nullptr;
  std::function<void()> release_;  // unmaps the array and closes its file
  uint32_t id_word_ = 0;
  ProtocolLog *log_ = nullptr;
  NandFaultPlan plan_;
  bool wp_ = false;
  bool has_fixed_flips_ = false;
  bool has_weak_programs_ = false;
  bool has_grown_bad_ = false;
  std::vector<bool> grown_bad_;  // per block, once a grown-bad fault struck (empty: none)
  double flip_rate_ = 0;
  uint32_t rng_ = 1;
  uint64_t busy_until_ns_ = 0;
  bool last_failed_ = false;
  uint64_t total_reads_ = 0;
  uint64_t total_programs_ = 0;
  uint64_t total_erases_ = 0;
  std::vector<BlockCounters> counters_;
  const CutSnapshots *snapshots_ = nullptr;
  size_t next_snapshot_ = 0;
  std::vector<uint8_t> partial_;  // per page: main programs (low nibble), spare programs (high nibble)

  // Touch record: per page kDependedOn or kFresh (first touched by an erase
  // that took effect) and kChanged.
  enum : uint8_t { kDependedOn = 1, kFresh = 2, kChanged = 4 };
  void Depend(uint32_t page) {
    uint8_t &t = touch_[page];
    if ((t & (kDependedOn | kFresh)) != 0) return;
    t |= kDependedOn;
    depended_on_.push_back(page);
    depended_content_.insert(depended_content_.end(), RawPage(page), RawPage(page) + kRawPageSize);
  }
  bool record_ops_ = false;
  std::vector<uint32_t> op_log_;
  std::vector<uint32_t> read_log_;
  bool record_touches_ = false;
  std::vector<uint8_t> touch_;
  std::vector<uint32_t> depended_on_;
  std::vector<uint8_t> depended_content_;
};

}  // namespace sim

#endif  // SIM_NAND_CHIP_H
