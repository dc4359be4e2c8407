// Builds raw flash dumps by hand for the reader's tests: an erased part,
// factory bad-block marks, pages with their spare image, and whole sessions
// laid out as the box lays them out.
#ifndef TESTS_DUMPREADER_DUMP_BUILDER_H
#define TESTS_DUMPREADER_DUMP_BUILDER_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/dumpreader/dump_reader.h"

namespace dumpreader_test {

using namespace dumpreader;

class DumpBuilder {
 public:
  explicit DumpBuilder(Part part) : part_(part), bytes_(part.DumpSize(), 0xFF) {}

  const Part &part() const { return part_; }
  std::vector<uint8_t> &bytes() { return bytes_; }

  uint8_t *Main(uint32_t address) {
    return bytes_.data() + static_cast<size_t>(address / kPageSize) * kRawPageSize;
  }
  uint8_t *Spare(uint32_t address) { return Main(address) + kPageSize; }

  void MarkBad(uint32_t block) {
    if (part_.bus == Bus::k8Bit) {
      Spare(block)[5] = 0x00;
    } else {
      Spare(block)[0] = 0x00;
      Spare(block)[10] = 0x00;
    }
  }
  bool Bad(uint32_t block) {
    if (part_.bus == Bus::k8Bit) return Spare(block)[5] != 0xFF;
    const uint8_t *s = Spare(block);
    return s[0] != 0xFF || s[1] != 0xFF || s[10] != 0xFF || s[11] != 0xFF;
  }

  // Programs a page with ECC and marker (512 bytes from data).
  void WritePage(uint32_t address, const uint8_t *data) {
    std::memcpy(Main(address), data, kPageSize);
    uint8_t *spare = Spare(address);
    const uint32_t eccAt = part_.bus == Bus::k8Bit ? 8 : 2;
    for (uint32_t half = 0; half < 2; ++half) {
      const auto ecc = ComputeEcc(data + 256 * half);
      std::memcpy(spare + eccAt + 3 * half, ecc.data(), 3);
    }
    spare[15] = 0xFE;
  }

  // A session of image at block (which must be good), header page first,
  // passing over bad blocks as the writer does; returns the block after it.
  uint32_t WriteSession(uint32_t block, uint32_t tag, const std::vector<uint8_t> &image, uint32_t headerWord,
                        std::optional<uint32_t> recordedLength = std::nullopt, uint32_t tag2 = 0) {
    uint8_t header[kPageSize] = {};
    const uint32_t words[4] = {tag, recordedLength.value_or(static_cast<uint32_t>(image.size())),
                               tag2 == 0 ? tag : tag2, headerWord};
    std::memcpy(header, words, sizeof words);  // the host is little-endian like the box
    WritePage(block, header);
    return WriteData(block + kPageSize, image);
  }

  // Data pages from address on, skipping bad blocks at every block start.
  uint32_t WriteData(uint32_t address, const std::vector<uint8_t> &image) {
    for (size_t offset = 0; offset < image.size(); offset += kPageSize) {
      if (address % kBlockSize == 0) {
        while (Bad(address)) address += kBlockSize;
      }
      uint8_t page[kPageSize];
      std::memset(page, 0xFF, sizeof page);
      std::memcpy(page, image.data() + offset, std::min<size_t>(kPageSize, image.size() - offset));
      WritePage(address, page);
      address += kPageSize;
    }
    return (address + kBlockSize - 1) & ~(kBlockSize - 1);
  }

  void WriteInfoBlock(uint32_t block, const std::vector<uint32_t> &words) {
    uint8_t page[kPageSize] = {};
    std::memcpy(page, words.data(), words.size() * 4);
    WritePage(block, page);
  }

  Dump Build(bool ignoreBadBlockMarks = false) {
    std::string error;
    auto dump = Dump::FromBytes(bytes_, Options{part_, ignoreBadBlockMarks}, &error);
    return std::move(*dump);
  }

 private:
  Part part_;
  std::vector<uint8_t> bytes_;
};

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

}  // namespace dumpreader_test

#endif  // TESTS_DUMPREADER_DUMP_BUILDER_H
