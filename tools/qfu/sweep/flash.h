// The sweep's copies of the flash: copying them, reading and writing their
// blocks, and restoring only the blocks a run touched (MappedFlash and
// RestoreFlash are in sweep.h).
#ifndef TOOLS_QFU_SWEEP_FLASH_H
#define TOOLS_QFU_SWEEP_FLASH_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/nand_chip.h"
#include "tools/dumpreader/dump_reader.h"

namespace qfu::sweeper {

constexpr size_t kRawBlock = size_t{dumpreader::kRawPageSize} * dumpreader::kPagesPerBlock;

// Copies the flash file `from` to `to`. Throws Failure (status 1) with the
// host's reason ("No space left on device", "File too large").
void CopyFlash(const std::string &from, const std::string &to);

// All `len` bytes at `at`; false at an error or the end of the file.
bool WriteAll(int fd, const uint8_t *data, size_t len, off_t at);
bool ReadAll(int fd, uint8_t *data, size_t len, off_t at);

// Sets of the chip's blocks, since boot.
enum class BlockSet {
  kTouched,  // programmed or erased
  kErased,   // erased (an erase cut short too)
  kClaims,   // the first page (where a header or the InfoBlock page lies)
             // programmed since the block's last finished erase
};

// The blocks of `which` as ranges ("0,12-40,4095"), or "*" when they do not
// fit in cap bytes. No allocation, no locks.
size_t PutBlocks(const sim::NandChip &chip, BlockSet which, char *buf, size_t cap);

// A set of blocks: those a run may have changed (to restore only them), or
// whose first page it programmed.
struct Touched {
  bool all = false;  // not known: every block
  std::vector<bool> blocks;
  void Add(uint32_t b);
  void Remove(uint32_t b);  // not from `all`
  bool Has(uint32_t b) const { return all || (b < blocks.size() && blocks[b]); }
  // Adds ranges as PutBlocks writes them; anything else makes it all.
  void AddText(const std::string &text);
  void Merge(const Touched &t);
};

// Makes the touched blocks of `copy` equal to `base` again (the rest is
// equal already): runs of touched blocks copied in one read and write each.
bool RestoreBlocks(const std::string &base, const std::string &copy, const Touched &touched);

}  // namespace qfu::sweeper

#endif  // TOOLS_QFU_SWEEP_FLASH_H
