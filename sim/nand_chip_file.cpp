// The chip's array on Linux: a shared mapping of the flash file, locked
// for this box alone (sim/flash_file.h), or private memory when no file is
// named. The Windows build of the box maps it the Windows way instead.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "sim/flash_file.h"
#include "sim/nand_chip.h"

namespace sim {

namespace {

std::string ErrnoText(const std::string &what, const std::string &path) {
  return what + " \"" + path + "\": " + std::strerror(errno);
}

void FillErased(uint8_t *raw, size_t size, NandPart part, const std::vector<uint32_t> &badBlocks) {
  std::memset(raw, 0xFF, size);
  uint32_t blocks = GetNandPartInfo(part).blocks;
  for (uint32_t b : badBlocks) {
    if (b >= blocks) {
      throw std::runtime_error("factory bad block " + std::to_string(b) + " is beyond the part's " +
                               std::to_string(blocks) + " blocks");
    }
    NandChip::MarkFactoryBad(raw, part, b);
  }
}

// The contents of an erased dump, block of the file by block: 0xFF but the
// factory marks that fall inside it.
FlashFile::Filler ErasedFiller(NandPart part, const std::vector<uint32_t> &badBlocks) {
  const uint32_t blocks = GetNandPartInfo(part).blocks;
  for (uint32_t b : badBlocks) {
    if (b >= blocks) {
      throw std::runtime_error("factory bad block " + std::to_string(b) + " is beyond the part's " +
                               std::to_string(blocks) + " blocks");
    }
  }
  return [part, badBlocks](uint64_t offset, uint8_t *bytes, size_t len) {
    std::memset(bytes, 0xFF, len);
    const uint64_t rawBlock = uint64_t{NandChip::kPagesPerBlock} * NandChip::kRawPageSize;
    for (uint32_t b : badBlocks) {
      const uint64_t blockAt = b * rawBlock;
      if (blockAt + rawBlock <= offset || blockAt >= offset + len) continue;
      // Mark a scratch copy of the block's first page and take the part of it inside this chunk.
      uint8_t page[NandChip::kRawPageSize];
      std::memset(page, 0xFF, sizeof page);
      NandChip::MarkFactoryBad(page, part, 0);
      for (uint32_t i = 0; i < NandChip::kRawPageSize; ++i) {
        const uint64_t at = blockAt + i;
        if (page[i] != 0xFF && at >= offset && at < offset + len) bytes[at - offset] = page[i];
      }
    }
  };
}

}  // namespace

void NandChip::CreateDumpFile(const std::string &path, NandPart part, const std::vector<uint32_t> &badBlocks,
                              bool replace) {
  FlashFile::Create(path, DumpSize(part), ErasedFiller(part, badBlocks), replace);
}

void NandChip::OpenStorage(const NandConfig &config) {
  size_t size = RawSize();
  std::vector<uint32_t> bad = plan_.FactoryBadBlocks();

  if (config.flashFile.empty()) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot allocate the in-memory flash");
    try {
      FillErased(static_cast<uint8_t *>(p), size, part_, bad);
    } catch (...) {
      munmap(p, size);
      throw;
    }
    raw_ = static_cast<uint8_t *>(p);
    release_ = [p, size] { munmap(p, size); };
  } else {
    // The flash file, locked for this box alone; a missing one is created
    // erased with the plan's factory bad blocks.
    const std::string &path = config.flashFile;
    FlashFile file;
    for (int attempt = 0; !file.IsOpen(); ++attempt) {
      try {
        file = FlashFile::Open(path, FlashLock::kExclusive);
      } catch (const FlashFileFailure &e) {
        if (e.kind() != FlashFileError::kNotFound || attempt > 0) throw;
        try {
          file = FlashFile::Create(path, size, ErasedFiller(part_, bad), false);
        } catch (const FlashFileFailure &c) {
          if (c.kind() != FlashFileError::kExists) throw;  // another creator won: open theirs
        }
      }
    }
    if (file.Size() != size) {
      throw std::runtime_error("flash file \"" + path + "\" has " + std::to_string(file.Size()) +
                               " bytes; a dump of the " + Info().description + " has " +
                               std::to_string(size) + " bytes (528 bytes a page)");
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0);
    if (p == MAP_FAILED) throw std::runtime_error(ErrnoText("cannot map flash file", path));
    raw_ = static_cast<uint8_t *>(p);
    GuardFlashMapping(raw_, size, file.fd(), path);
    // The file stays open, and so locked, until the mapping is released.
    auto held = std::make_shared<FlashFile>(std::move(file));
    release_ = [p, size, held] {
      UnguardFlashMapping(p);
      munmap(p, size);
      held->Close();
    };
  }
}

}  // namespace sim
