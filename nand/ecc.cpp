// Page ECC: a Hamming-style code of 11 parity pairs over the 2,048 bit
// addresses of a 256-byte block, stored as three bytes per block in the
// spare area. Bit b of byte n has the address 8n + b; address bits 0-4 are
// the bit inside a little-endian 32-bit word, bits 5-10 the word index.
//
// Byte format (24-bit value, E0 in bits 0-7): bits 2p and 2p+1 hold the pair
// (P(m,0), P(m,1)) of address bit m = 5..10 for p = 0..5 and m = 0..4 for
// p = 6..10; bits 22 and 23 are always 1. P(m,1) is the parity of the data
// bits whose address has bit m set, P(m,0) of those with it clear.
#include "nand/nand.h"

// Number of 1 bits in each byte value; bit 0 of an entry is the byte's parity.
static const BYTE s_abBitCount[256] = {
    0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5,
    1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
    1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
    2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
    1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
    2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
    2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
    3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7, 4, 5, 5, 6, 5, 6, 6, 7, 5, 6, 6, 7, 6, 7, 7, 8,
};

// Bits 0, 1, 2, 3 of the index moved to bits 0, 2, 4, 6.
static const BYTE s_abSpread[16] = {0, 1, 4, 5, 16, 17, 20, 21, 64, 65, 68, 69, 80, 81, 84, 85};

// Bits 1, 3, 5, 7 of the index moved to bits 0, 1, 2, 3.
static const BYTE s_abGather[256] = {
    0,  0,  1,  1,  0,  0,  1,  1,  2,  2,  3,  3,  2,  2,  3,  3,  0,  0,  1,  1,  0,  0,  1,  1,  2,  2,
    3,  3,  2,  2,  3,  3,  4,  4,  5,  5,  4,  4,  5,  5,  6,  6,  7,  7,  6,  6,  7,  7,  4,  4,  5,  5,
    4,  4,  5,  5,  6,  6,  7,  7,  6,  6,  7,  7,  0,  0,  1,  1,  0,  0,  1,  1,  2,  2,  3,  3,  2,  2,
    3,  3,  0,  0,  1,  1,  0,  0,  1,  1,  2,  2,  3,  3,  2,  2,  3,  3,  4,  4,  5,  5,  4,  4,  5,  5,
    6,  6,  7,  7,  6,  6,  7,  7,  4,  4,  5,  5,  4,  4,  5,  5,  6,  6,  7,  7,  6,  6,  7,  7,  8,  8,
    9,  9,  8,  8,  9,  9,  10, 10, 11, 11, 10, 10, 11, 11, 8,  8,  9,  9,  8,  8,  9,  9,  10, 10, 11, 11,
    10, 10, 11, 11, 12, 12, 13, 13, 12, 12, 13, 13, 14, 14, 15, 15, 14, 14, 15, 15, 12, 12, 13, 13, 12, 12,
    13, 13, 14, 14, 15, 15, 14, 14, 15, 15, 8,  8,  9,  9,  8,  8,  9,  9,  10, 10, 11, 11, 10, 10, 11, 11,
    8,  8,  9,  9,  8,  8,  9,  9,  10, 10, 11, 11, 10, 10, 11, 11, 12, 12, 13, 13, 12, 12, 13, 13, 14, 14,
    15, 15, 14, 14, 15, 15, 12, 12, 13, 13, 12, 12, 13, 13, 14, 14, 15, 15, 14, 14, 15, 15,
};

// Two consecutive little-endian 32-bit words of the block as one 64-bit
// value: the word with the even index in bits 0-31, the odd one in bits 32-63.
static inline ULONGLONG LoadWordPair(const BYTE *p) {
  return static_cast<ULONGLONG>(p[0]) | static_cast<ULONGLONG>(p[1]) << 8 |
         static_cast<ULONGLONG>(p[2]) << 16 | static_cast<ULONGLONG>(p[3]) << 24 |
         static_cast<ULONGLONG>(p[4]) << 32 | static_cast<ULONGLONG>(p[5]) << 40 |
         static_cast<ULONGLONG>(p[6]) << 48 | static_cast<ULONGLONG>(p[7]) << 56;
}

static inline DWORD FoldHalves(ULONGLONG q) {
  return static_cast<DWORD>(q) ^ static_cast<DWORD>(q >> 32);
}

// Parity of a 32-bit value by folding to a nibble; 0x6996 holds the parities
// of the 16 nibble values.
static inline DWORD Parity32(DWORD x) {
  x ^= x >> 16;
  x ^= x >> 8;
  x ^= x >> 4;
  return (0x6996u >> (x & 0xFu)) & 1u;
}

void ComputeEcc256(const BYTE *pData, BYTE *pEcc) {
  // One pass over the 32 word pairs. Per index bit k of the 32-bit words the
  // XOR of the words whose index has bit k set is accumulated (index bit 0 is
  // the upper half of each pair, bits 1-5 are the pair index); the parity of
  // each accumulator is then the parity of all data bits in those words. The
  // XOR of all words (col) holds the parity of each bit position.
  ULONGLONG qAll = 0;
  ULONGLONG aqIndex[5] = {0, 0, 0, 0, 0};  // pair index bits 0-4
  for (int nGroup = 0; nGroup < 4; ++nGroup) {
    const BYTE *p = pData + 64 * nGroup;
    const ULONGLONG q0 = LoadWordPair(p), q1 = LoadWordPair(p + 8);
    const ULONGLONG q2 = LoadWordPair(p + 16), q3 = LoadWordPair(p + 24);
    const ULONGLONG q4 = LoadWordPair(p + 32), q5 = LoadWordPair(p + 40);
    const ULONGLONG q6 = LoadWordPair(p + 48), q7 = LoadWordPair(p + 56);
    const ULONGLONG q23 = q2 ^ q3, q45 = q4 ^ q5, q67 = q6 ^ q7;
    const ULONGLONG qGroup = q0 ^ q1 ^ q23 ^ q45 ^ q67;
    aqIndex[0] ^= q1 ^ q3 ^ q5 ^ q7;
    aqIndex[1] ^= q23 ^ q67;
    aqIndex[2] ^= q45 ^ q67;
    // Pair index bits 3 and 4 are the group's bits 0 and 1: masks instead of
    // branches keep the loop free of conditions.
    aqIndex[3] ^= qGroup & (0 - static_cast<ULONGLONG>(nGroup & 1));
    aqIndex[4] ^= qGroup & (0 - static_cast<ULONGLONG>((nGroup >> 1) & 1));
    qAll ^= qGroup;
  }

  const DWORD dwCol = FoldHalves(qAll);
  const DWORD dwTotal = Parity32(dwCol);  // parity of the whole block

  // rowOdd bit k: P(k+5,1); rowEven bit k: P(k+5,0) = total ^ P(k+5,1).
  const DWORD dwRowOdd = Parity32(static_cast<DWORD>(qAll >> 32)) | Parity32(FoldHalves(aqIndex[0])) << 1 |
                         Parity32(FoldHalves(aqIndex[1])) << 2 | Parity32(FoldHalves(aqIndex[2])) << 3 |
                         Parity32(FoldHalves(aqIndex[3])) << 4 | Parity32(FoldHalves(aqIndex[4])) << 5;
  const DWORD dwRowEven = dwRowOdd ^ (0x3Fu & (0u - dwTotal));
  const DWORD dwRP = static_cast<DWORD>(s_abSpread[dwRowEven & 0xFu] | s_abSpread[dwRowOdd & 0xFu] << 1) |
                     static_cast<DWORD>(s_abSpread[dwRowEven >> 4] | s_abSpread[dwRowOdd >> 4] << 1) << 8;

  // CP bit 2m+1: P(m,1), the parity of col over the bit positions with bit m
  // set; CP bit 2m: P(m,0) = total ^ P(m,1).
  const DWORD dwColOdd = Parity32(dwCol & 0xAAAAAAAAu) | Parity32(dwCol & 0xCCCCCCCCu) << 1 |
                         Parity32(dwCol & 0xF0F0F0F0u) << 2 | Parity32(dwCol & 0xFF00FF00u) << 3 |
                         Parity32(dwCol & 0xFFFF0000u) << 4;
  const DWORD dwColEven = dwColOdd ^ (0x1Fu & (0u - dwTotal));
  const DWORD dwCP = static_cast<DWORD>(s_abSpread[dwColEven & 0xFu] | s_abSpread[dwColOdd & 0xFu] << 1) |
                     static_cast<DWORD>(s_abSpread[dwColEven >> 4] | s_abSpread[dwColOdd >> 4] << 1) << 8;

  pEcc[0] = static_cast<BYTE>(dwRP);
  pEcc[1] = static_cast<BYTE>(((dwRP >> 8) & 0x0Fu) | ((dwCP & 0x0Fu) << 4));
  pEcc[2] = static_cast<BYTE>((dwCP >> 4) | 0xC0u);
}

DWORD CorrectEcc256(BYTE *pData, BYTE *pStoredEcc, const BYTE *pComputedEcc) {
  const BYTE d0 = static_cast<BYTE>(pStoredEcc[0] ^ pComputedEcc[0]);
  const BYTE d1 = static_cast<BYTE>(pStoredEcc[1] ^ pComputedEcc[1]);
  const BYTE d2 = static_cast<BYTE>(pStoredEcc[2] ^ pComputedEcc[2]);
  if ((d0 | d1 | d2) == 0) return ECC_OK;

  const DWORD n = static_cast<DWORD>(s_abBitCount[d0]) + s_abBitCount[d1] + s_abBitCount[d2];
  if (n == 1) {
    pStoredEcc[0] = pComputedEcc[0];
    pStoredEcc[1] = pComputedEcc[1];
    pStoredEcc[2] = pComputedEcc[2];
    return ECC_ERROR_IN_ECC;
  }

  // A single flipped data bit changes exactly one bit of every one of the 11
  // pairs and neither constant bit. Any other difference of 11 bits comes
  // from several errors; taking it for one would flip a good bit.
  const DWORD dwDiff = static_cast<DWORD>(d0) | static_cast<DWORD>(d1) << 8 | static_cast<DWORD>(d2) << 16;
  const DWORD dwPairsWithOneBit = (dwDiff ^ (dwDiff >> 1)) & 0x155555u;
  if (n != 11 || dwPairsWithOneBit != 0x155555u) return ECC_UNCORRECTABLE;

  // The address of the bad bit is the "set" half of each pair.
  const DWORD dwWord = static_cast<DWORD>(s_abGather[d0 & 0xAAu]) | static_cast<DWORD>(s_abGather[d1 & 0x0Au])
                                                                        << 4;
  const DWORD dwBit =
      static_cast<DWORD>(s_abGather[(d1 >> 4) & 0x0A]) | static_cast<DWORD>(s_abGather[d2 & 0x2Au]) << 2;
  pData[4 * dwWord + dwBit / 8] ^= static_cast<BYTE>(1u << (dwBit % 8));
  return ECC_CORRECTED;
}
