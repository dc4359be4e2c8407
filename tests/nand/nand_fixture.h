// A booted box with a NAND part for the tests of the flash layer, run once for
// each bus width. Flash contents are checked through the chip model's raw
// array (dump format), never by reading back with the code under test.
#ifndef TESTS_NAND_NAND_FIXTURE_H
#define TESTS_NAND_NAND_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/box.h"
#include "host/nand_bus.h"
#include "nand/nand.h"
#include "sim/nand_chip.h"
#include "tests/nand/ecc_reference.h"

namespace nandtest {

// The window that detection computes from the default controller setup:
// base 0x10000000, window index 3, uncached.
constexpr DWORD kDefaultWindow = 0xB1800000u;

inline std::string Fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Fmt(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

inline std::string PartName(const ::testing::TestParamInfo<sim::NandPart> &info) {
  return sim::GetNandPartInfo(info.param).name;
}

// One 512-byte DMA buffer of the box.
struct DmaPage {
  BYTE *p = nullptr;
  DWORD phys = 0;
};

class NandFixture : public ::testing::TestWithParam<sim::NandPart> {
 protected:
  void SetUp() override { Boot(); }

  void TearDown() override {
    if (!host::BoxBooted()) return;
    EXPECT_EQ(host::NandProtocolFaultCount(), 0u) << host::NandProtocolFaults().Text();
    for (DmaPage &b : buffers_) EXPECT_TRUE(FreePhysMem(b.p));
    buffers_.clear();
    // Whatever the flash layer obtained, it released.
    EXPECT_EQ(host::Phys().LiveBlocks(), 0u);
  }

  // (Re)boots the box with the fixture's part and the given fault plan and
  // puts the flash layer into the state that detection leaves for this part,
  // with the InfoBlock address at the top block. cfg.part is overwritten.
  void Boot(host::BoxConfig cfg = host::BoxConfig{}) {
    for (DmaPage &b : buffers_) FreePhysMem(b.p);
    buffers_.clear();
    cfg.nand.present = true;
    cfg.nand.part = GetParam();
    host::BootBox(cfg);
    ResetFlashLayer();
    g_pFlashWindow = kDefaultWindow;
    g_dwNandFlags = Bus8() ? (NAND_FLAG_8BIT | NAND_FLAG_64MB) : 0;
    g_dwInfoBlockAddress = Size() - NAND_BLOCK_SIZE;
  }

  void BootWithFaults(const char *faults) {
    host::BoxConfig cfg;
    std::string error;
    ASSERT_TRUE(sim::ParseNandFaultList(faults, &cfg.nand.faults, &error)) << error;
    Boot(cfg);
  }

  // Every process-wide object of the flash layer back at its program-start value.
  static void ResetFlashLayer() {
    g_pFlashWindow = 0;
    g_dwNandFlags = 0;
    g_dwInfoBlockAddress = 0;
    g_NandWriteSession = NandWriteSession{NAND_NO_ADDRESS, 0, 0, 0, 0, nullptr, 0};
    for (DWORD &d : g_dwImageStart) d = NAND_NO_ADDRESS;
    g_nLogLineLen = 0;
    g_szLogLine[0] = '\0';
  }

  DmaPage Buffer() {
    DmaPage b;
    ULONG phys = 0;
    b.p = static_cast<BYTE *>(AllocPhysMem(NAND_PAGE_SIZE, PAGE_READWRITE | PAGE_NOCACHE, 0, 0, &phys));
    b.phys = phys;
    EXPECT_NE(b.p, nullptr);
    buffers_.push_back(b);
    return b;
  }

  // ---- the part ----
  bool Bus8() const { return !sim::GetNandPartInfo(GetParam()).bus16; }
  DWORD Size() const { return sim::GetNandPartInfo(GetParam()).blocks * NAND_BLOCK_SIZE; }
  DWORD TopBlock() const { return Size() - NAND_BLOCK_SIZE; }
  static sim::NandChip &Chip() { return host::NandFlash(); }

  // ---- the raw flash, by flash address ----
  static uint8_t *Main(DWORD address) {
    return Chip().RawPage(address / NAND_PAGE_SIZE) + address % NAND_PAGE_SIZE;
  }
  static uint8_t *Spare(DWORD address) { return Chip().RawPage(address / NAND_PAGE_SIZE) + NAND_PAGE_SIZE; }
  static DWORD MainWord(DWORD address, DWORD i) {
    DWORD w;
    memcpy(&w, Main(address) + 4 * i, 4);
    return w;
  }
  static bool PageErased(DWORD address) {
    const uint8_t *p = Chip().RawPage(address / NAND_PAGE_SIZE);
    return std::all_of(p, p + sim::NandChip::kRawPageSize, [](uint8_t b) { return b == 0xFF; });
  }
  static bool BlockErased(DWORD block) {
    for (DWORD a = block; a < block + NAND_BLOCK_SIZE; a += NAND_PAGE_SIZE)
      if (!PageErased(a)) return false;
    return true;
  }
  void MarkBad(DWORD block) {
    sim::NandChip::MarkFactoryBad(Chip().Raw(), GetParam(), block / NAND_BLOCK_SIZE);
  }
  // Puts a page straight into the array, main area only; its spare area stays
  // erased, so the page reads as one without ECC.
  static void PutPage(DWORD address, const std::vector<DWORD> &words) {
    uint8_t *p = Main(address);
    memset(p, 0, NAND_PAGE_SIZE);
    memcpy(p, words.data(), std::min<size_t>(words.size() * 4, NAND_PAGE_SIZE));
  }
  static void PutHeader(DWORD address, DWORD tag, DWORD length, DWORD param = 0) {
    PutPage(address, {tag, length, tag, param});
  }

  // The spare image this system gives a page whose main area is `data`.
  std::vector<uint8_t> ExpectedSpare(const uint8_t *data) const {
    std::vector<uint8_t> s(16, 0xFF);
    s[15] = 0xFE;
    size_t off = Bus8() ? 8 : 2;
    eccref::EccByBits(data, &s[off]);
    eccref::EccByBits(data + 256, &s[off + 3]);
    return s;
  }
  static std::vector<uint8_t> SpareOf(DWORD address) {
    return std::vector<uint8_t>(Spare(address), Spare(address) + 16);
  }
  static std::vector<uint8_t> MainOf(DWORD address) {
    return std::vector<uint8_t>(Main(address), Main(address) + 512);
  }

  // ---- the trace ----
  static std::vector<std::string> Lines() { return host::Debug().Lines(); }
  static bool HasLine(const std::string &line) {
    std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static void ClearTrace() { host::Debug().Clear(); }

 private:
  std::vector<DmaPage> buffers_;
};

// Both bus widths: the 16-bit 32 MB part and an 8-bit 64 MB part.
#define NAND_FIXTURE_PARTS \
  ::testing::Values(sim::NandPart::kK9F5616, sim::NandPart::kNand512W3A), ::nandtest::PartName

}  // namespace nandtest

#endif  // TESTS_NAND_NAND_FIXTURE_H
