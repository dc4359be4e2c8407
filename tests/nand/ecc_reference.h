// Readable reference forms of the page ECC, used to check the flash layer's
// fast ComputeEcc256 and by the ECC benchmark for comparison:
//  - EccByWords: the word-wise form (one parity per word, row accumulators,
//    masked parities of the column word), step by step;
//  - EccByBits: the code's definition, pair by pair over the 2,048 bit
//    addresses.
#ifndef TESTS_NAND_ECC_REFERENCE_H
#define TESTS_NAND_ECC_REFERENCE_H

#include <array>
#include <cstdint>

namespace eccref {

inline unsigned BitCount(uint32_t v) {
  unsigned n = 0;
  for (; v != 0; v >>= 1) n += v & 1u;
  return n;
}

// Parity by folding to a byte and a bit-count lookup.
inline uint32_t ByteFoldParity(uint32_t w) {
  static const std::array<uint8_t, 256> kBitCount = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) t[v] = static_cast<uint8_t>(BitCount(v));
    return t;
  }();
  uint32_t x = w ^ (w >> 16);
  x = (x ^ (x >> 8)) & 0xFFu;
  return kBitCount[x] & 1u;
}

inline uint32_t Spread4(uint32_t v) {
  return (v & 1u) | ((v & 2u) << 1) | ((v & 4u) << 2) | ((v & 8u) << 3);
}

inline void EccByWords(const uint8_t *data, uint8_t *ecc) {
  uint32_t rowOdd = 0, rowEven = 0, col = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    const uint8_t *p = data + 4 * i;
    const uint32_t w = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    col ^= w;
    if (ByteFoldParity(w)) {
      rowOdd ^= i;
      rowEven ^= ~i;
    }
  }
  const uint32_t rp = Spread4(rowEven & 15u) | (Spread4(rowOdd & 15u) << 1) |
                      ((Spread4((rowEven >> 4) & 3u) | (Spread4((rowOdd >> 4) & 3u) << 1)) << 8);
  static const uint32_t kMasks[10] = {0x55555555u, 0xAAAAAAAAu, 0x33333333u, 0xCCCCCCCCu, 0x0F0F0F0Fu,
                                      0xF0F0F0F0u, 0x00FF00FFu, 0xFF00FF00u, 0x0000FFFFu, 0xFFFF0000u};
  uint32_t cp = 0;
  for (unsigned k = 0; k < 10; ++k) cp |= ByteFoldParity(col & kMasks[k]) << k;
  ecc[0] = static_cast<uint8_t>(rp);
  ecc[1] = static_cast<uint8_t>(((rp >> 8) & 0x0Fu) | ((cp & 0x0Fu) << 4));
  ecc[2] = static_cast<uint8_t>((cp >> 4) | 0xC0u);
}

inline void EccByBits(const uint8_t *data, uint8_t *ecc) {
  uint32_t pair[11][2] = {};
  for (uint32_t a = 0; a < 2048; ++a) {
    const uint32_t bit = (data[a / 8] >> (a % 8)) & 1u;
    for (unsigned m = 0; m < 11; ++m) pair[m][(a >> m) & 1u] ^= bit;
  }
  // Pair order in the 24-bit value: address bits 5..10, then 0..4.
  static const unsigned kOrder[11] = {5, 6, 7, 8, 9, 10, 0, 1, 2, 3, 4};
  uint32_t v = 0xC00000u;
  for (unsigned p = 0; p < 11; ++p)
    v |= (pair[kOrder[p]][0] << (2 * p)) | (pair[kOrder[p]][1] << (2 * p + 1));
  ecc[0] = static_cast<uint8_t>(v);
  ecc[1] = static_cast<uint8_t>(v >> 8);
  ecc[2] = static_cast<uint8_t>(v >> 16);
}

}  // namespace eccref

#endif  // TESTS_NAND_ECC_REFERENCE_H
