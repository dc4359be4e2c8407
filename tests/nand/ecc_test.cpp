/*
 * Tests the flash layer's ComputeEcc256 and CorrectEcc256 on 256-byte blocks, which hold 2048 bit
 * addresses, with 3-byte codes. Fixed vectors come first. Then the word-wise reference is checked
 * against the bit-by-bit definition, and the fast code against the word-wise reference on random,
 * edge-case and misaligned blocks. The correction tests feed CorrectEcc256 a block and a stored
 * code. A single data-bit error must be flipped back, and a single stored-code error must restore
 * the stored code. An erased code and multi-bit errors must be reported uncorrectable, with data
 * and stored code left unchanged.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "nand/nand.h"
#include "tests/nand/ecc_reference.h"

namespace {

using Block = std::array<uint8_t, 256>;
using Ecc = std::array<uint8_t, 3>;

Ecc Compute(const Block &b) {
  Ecc e{};
  ComputeEcc256(b.data(), e.data());
  return e;
}

Ecc Reference(const Block &b) {
  Ecc e{};
  eccref::EccByWords(b.data(), e.data());
  return e;
}

// Address a is bit a % 8 of byte a / 8, counting from the least significant bit, the same
// numbering EccByBits uses.
void FlipBit(Block &b, uint32_t address) {
  b[address / 8] ^= static_cast<uint8_t>(1u << (address % 8));
}

Block Filled(uint8_t v) {
  Block b;
  b.fill(v);
  return b;
}

Block RandomBlock(std::mt19937 &rng) {
  Block b;
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Block AbcBlock() {
  Block b = Filled(0xFF);
  b[0] = 'a';
  b[1] = 'b';
  b[2] = 'c';
  return b;
}

// ---- the code's values ------------------------------------------------------

struct EccVector {
  const char *name;
  Block block;
  Ecc ecc;
};

Block WithBit(uint32_t address) {
  Block b = Filled(0);
  FlipBit(b, address);
  return b;
}

TEST(Ecc, KnownBlocksGiveTheirCodes) {
  Block abcFlipped = AbcBlock();
  abcFlipped[100] ^= 0x08;
  // All 0xFF: every word has 32 set bits, so no row accumulator changes, and 64 equal words XOR to
  // a column word of 0, leaving only the fixed 0xC0. Bit 0: all 11 address bits are 0, so the even
  // member of every pair is set, 0x155555 | 0xC00000 = {0x55, 0x55, 0xD5}. Bit 2047 sets every odd
  // member instead, giving {0xAA, 0xAA, 0xEA}.
  const EccVector cases[] = {
      {"all 0xFF", Filled(0xFF), {0x00, 0x00, 0xC0}},
      {"all 0x00", Filled(0x00), {0x00, 0x00, 0xC0}},
      {"bit 0 of byte 0", WithBit(0), {0x55, 0x55, 0xD5}},
      {"bit 7 of byte 255", WithBit(2047), {0xAA, 0xAA, 0xEA}},
      {"abc then 0xFF", AbcBlock(), {0x00, 0xF0, 0xCC}},
      {"abc with bit 3 of byte 100 flipped", abcFlipped, {0x96, 0x56, 0xD9}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Compute(c.block), c.ecc) << c.name;
    EXPECT_EQ(Reference(c.block), c.ecc) << c.name;
  }
}

// The word-wise reference against the code's definition bit by bit, then the
// fast code against the word-wise reference on many more blocks.
TEST(Ecc, WordWiseReferenceMatchesTheDefinition) {
  // A fixed seed makes a failing block reproducible by its number.
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    const Block b = RandomBlock(rng);
    Ecc bits{};
    eccref::EccByBits(b.data(), bits.data());
    ASSERT_EQ(Reference(b), bits) << "random block " << n;
  }
  // A step of 37 samples single bits across the whole address range.
  for (uint32_t a = 0; a < 2048; a += 37) {
    const Block b = WithBit(a);
    Ecc bits{};
    eccref::EccByBits(b.data(), bits.data());
    ASSERT_EQ(Reference(b), bits) << "single bit " << a;
  }
}

TEST(Ecc, FastCodeEqualsReferenceOnRandomBlocks) {
  std::mt19937 rng(20240611);
  // Cases 0 and 3 are random blocks, 1 is sparse and 2 mostly erased; k counts down from rng() %
  // 6, so 1 to 6 flips are made, and two flips may hit the same bit.
  for (int n = 0; n < 20000; ++n) {
    Block b = RandomBlock(rng);
    if (n % 4 == 1) {  // sparse blocks: few bits set
      b.fill(0);
      for (int k = rng() % 6; k >= 0; --k) FlipBit(b, rng() % 2048);
    } else if (n % 4 == 2) {  // mostly erased blocks: few bits cleared
      b.fill(0xFF);
      for (int k = rng() % 6; k >= 0; --k) FlipBit(b, rng() % 2048);
    }
    ASSERT_EQ(Compute(b), Reference(b)) << "block " << n;
  }
}

TEST(Ecc, FastCodeEqualsReferenceOnEdgeBlocks) {
  std::vector<Block> blocks;
  for (uint8_t v : {0x00, 0xFF, 0x55, 0xAA, 0x0F, 0xF0, 0x01, 0x80}) blocks.push_back(Filled(v));
  for (uint32_t a = 0; a < 2048; ++a) {
    blocks.push_back(WithBit(a));
    Block b = Filled(0xFF);
    FlipBit(b, a);
    blocks.push_back(b);
  }
  // Whole words set or cleared exercise the per-word parity and the column word separately.
  for (uint32_t w = 0; w < 64; ++w) {  // one word set, every other word clear, and the reverse
    Block b = Filled(0);
    std::memset(b.data() + 4 * w, 0xFF, 4);
    blocks.push_back(b);
    Block c = Filled(0xFF);
    std::memset(c.data() + 4 * w, 0, 4);
    blocks.push_back(c);
  }
  Block ramp;
  for (unsigned i = 0; i < 256; ++i) ramp[i] = static_cast<uint8_t>(i);
  blocks.push_back(ramp);
  // The index of the failing block is its distance from the vector's start.
  for (const auto &b : blocks) ASSERT_EQ(Compute(b), Reference(b)) << "block " << &b - blocks.data();
}

TEST(Ecc, ComputeReadsTheBlockAtAnyAlignment) {
  std::mt19937 rng(3);
  const Block b = RandomBlock(rng);
  alignas(8) uint8_t buffer[256 + 8];
  // Offsets 0 to 7 from an 8-aligned buffer cover every alignment modulo 8.
  for (unsigned offset = 0; offset < 8; ++offset) {
    std::memcpy(buffer + offset, b.data(), b.size());
    Ecc e{};
    ComputeEcc256(buffer + offset, e.data());
    EXPECT_EQ(e, Reference(b)) << "offset " << offset;
  }
}

// ---- correction ----------------------------------------------------------------

struct Checked {
  Block data;
  Ecc stored;
  DWORD result;
};

// Reads back a block as the page layer does: compute, then compare with the
// stored code.
Checked Check(const Block &read, const Ecc &stored) {
  // The block and the stored code are copies, so the result shows what CorrectEcc256 changed in
  // each.
  Checked c{read, stored, 0};
  const Ecc computed = Compute(c.data);
  c.result = CorrectEcc256(c.data.data(), c.stored.data(), computed.data());
  return c;
}

TEST(EccCorrect, CleanBlockIsOk) {
  std::mt19937 rng(11);
  const Block b = RandomBlock(rng);
  const Checked c = Check(b, Compute(b));
  EXPECT_EQ(c.result, ECC_OK);
  EXPECT_EQ(c.data, b);
}

TEST(EccCorrect, KnownSingleBitErrorIsFlippedBack) {
  const Block written = AbcBlock();
  Block read = written;
  read[100] ^= 0x08;
  // The stored code is the one for AbcBlock; the read block has bit 3 of byte 100 flipped, whose
  // own code is {0x96, 0x56, 0xD9}.
  const Checked c = Check(read, {0x00, 0xF0, 0xCC});
  EXPECT_EQ(c.result, ECC_CORRECTED);
  EXPECT_EQ(c.data, written);
}

TEST(EccCorrect, EverySingleBitDataErrorIsCorrected) {
  std::mt19937 rng(12);
  for (const Block &written : {RandomBlock(rng), Filled(0xFF), Filled(0x00)}) {
    const Ecc stored = Compute(written);
    for (uint32_t a = 0; a < 2048; ++a) {
      Block read = written;
      FlipBit(read, a);
      const Checked c = Check(read, stored);
      ASSERT_EQ(c.result, ECC_CORRECTED) << "address " << a;
      ASSERT_EQ(c.data, written) << "address " << a;
      // A corrected data error leaves the stored code untouched.
      ASSERT_EQ(c.stored, stored) << "address " << a;
    }
  }
}

TEST(EccCorrect, EverySingleStoredBitErrorRestoresTheStoredCode) {
  std::mt19937 rng(13);
  const Block written = RandomBlock(rng);
  const Ecc good = Compute(written);
  // All 24 stored bits are flipped in turn, including the two fixed top bits.
  for (unsigned bit = 0; bit < 24; ++bit) {
    Ecc stored = good;
    stored[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const Checked c = Check(written, stored);
    EXPECT_EQ(c.result, ECC_ERROR_IN_ECC) << "bit " << bit;
    EXPECT_EQ(c.stored, good) << "bit " << bit;
    EXPECT_EQ(c.data, written) << "bit " << bit;
  }
}

TEST(EccCorrect, ErasedStoredCodeIsUncorrectable) {
  const Block written = Filled(0xFF);
  const Ecc erased = {0xFF, 0xFF, 0xFF};
  // The code computed for an all-0xFF block is {0x00, 0x00, 0xC0}, which differs from the erased
  // code in 8 + 8 + 6 = 22 bits.
  const Checked c = Check(written, erased);
  EXPECT_EQ(c.result, ECC_UNCORRECTABLE);
  EXPECT_EQ(c.data, written);
  EXPECT_EQ(c.stored, erased);
}

TEST(EccCorrect, EveryTwoBitDataErrorIsUncorrectable) {
  std::mt19937 rng(14);
  const Block written = RandomBlock(rng);
  const Ecc stored = Compute(written);
  Block read = written;
  Ecc computed{};
  // All 2,096,128 pairs are tried. Each flip is undone in place rather than copying the block, and
  // the byte at a2 is compared before and after to catch any change.
  for (uint32_t a1 = 0; a1 < 2048; ++a1) {
    FlipBit(read, a1);
    for (uint32_t a2 = a1 + 1; a2 < 2048; ++a2) {
      FlipBit(read, a2);
      ComputeEcc256(read.data(), computed.data());
      Ecc storedCopy = stored;
      const uint8_t before = read[a2 / 8];
      const DWORD result = CorrectEcc256(read.data(), storedCopy.data(), computed.data());
      if (result != ECC_UNCORRECTABLE || storedCopy != stored || read[a2 / 8] != before) {
        FAIL() << "bits " << a1 << " and " << a2 << ": result 0x" << std::hex << result;
      }
      FlipBit(read, a2);
    }
    FlipBit(read, a1);
    // Every pair was flipped back, so the block must equal the written one again.
    ASSERT_EQ(read, written) << "a correction changed the data at bits " << a1;
  }
}

// Two data-bit errors plus one error in the stored code can differ from the
// computed code in 11 bits; that must not be taken for one data-bit error.
TEST(EccCorrect, ElevenBitDifferenceFromSeveralErrorsIsUncorrectable) {
  std::mt19937 rng(15);
  const Block written = RandomBlock(rng);
  const Ecc good = Compute(written);
  int elevenBitCases = 0;
  for (uint32_t a1 : {0u, 777u, 2047u}) {
    for (uint32_t a2 = 0; a2 < 2048; ++a2) {
      const unsigned distance = eccref::BitCount(a1 ^ a2);
      // One data-bit error changes one bit in each of the 11 pairs. Two errors cancel in the pairs
      // where their addresses agree and change both members where they differ, so 5 differing
      // address bits give 10 code bits and 6 give 12. One flipped stored bit can then make 11.
      if (distance != 5 && distance != 6) continue;
      Block read = written;
      FlipBit(read, a1);
      FlipBit(read, a2);
      const Ecc computed = Compute(read);
      for (unsigned bit = 0; bit < 24; ++bit) {
        Ecc stored = good;
        stored[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const unsigned n = eccref::BitCount(static_cast<uint32_t>(stored[0] ^ computed[0]) |
                                            static_cast<uint32_t>(stored[1] ^ computed[1]) << 8 |
                                            static_cast<uint32_t>(stored[2] ^ computed[2]) << 16);
        if (n != 11) continue;
        ++elevenBitCases;
        Block data = read;
        const Ecc storedBefore = stored;
        ASSERT_EQ(CorrectEcc256(data.data(), stored.data(), computed.data()), ECC_UNCORRECTABLE)
            << "bits " << a1 << ", " << a2 << " and stored bit " << bit;
        ASSERT_EQ(data, read);
        ASSERT_EQ(stored, storedBefore);
      }
    }
  }
  // More than 1000 such cases show the condition was really exercised.
  EXPECT_GT(elevenBitCases, 1000);
}

}  // namespace
