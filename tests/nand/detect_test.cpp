// Flash start-up: the controller configuration check, the flash window, part
// identification by the ID word, and loading or creating the InfoBlock.
#include <gtest/gtest.h>

#include <vector>

#include "tests/nand/nand_fixture.h"

namespace {

using namespace nandtest;

class DetectTest : public NandFixture {
 protected:
  // Boots with the given controller setup and the flash layer at its start values.
  void BootController(uint32_t configWord, uint32_t windowBase, bool overrideId = false,
                      uint32_t idWord = 0) {
    host::BoxConfig cfg;
    cfg.nand.configWord = configWord;
    cfg.nand.windowBase = windowBase;
    cfg.nand.overrideId = overrideId;
    cfg.nand.idWord = idWord;
    cfg.nand.recordAccesses = true;
    Boot(cfg);
    ResetFlashLayer();
  }
};

INSTANTIATE_TEST_SUITE_P(Parts, DetectTest, NAND_FIXTURE_PARTS);

struct IdCase {
  bool bus8;        // the geometry the ID is presented on
  bool overrideId;  // false: the part's own ID
  uint32_t idWord;
  const char *line;
  DWORD flags;
};

TEST_P(DetectTest, PartIsIdentifiedByItsIdWord) {
  static const IdCase kCases[] = {
      {false, false, 0, "Samsung K9F5616U0C, 16bit, 32MB", 0},
      {false, true, 0x12551FECu, "Samsung K9F5616U0C, 16bit, 32MB", 0},  // bytes 1 and 3 are ignored
      {true, false, 0, "ST NAND512W3A, 8bit, 64MB", 3},
      {true, true, 0x00007620u, "ST NAND512W3A, 8bit, 64MB", 3},
      {true, true, 0xFFFF7620u, "ST NAND512W3A, 8bit, 64MB", 3},
      {true, true, 0x000076ADu, "Hynix, 8bit, 64MB", 3},
      {true, true, 0x000076ECu, "Unknown device, assuming 8bit 64MB", 3},
  };
  for (const IdCase &c : kCases) {
    if (c.bus8 != Bus8()) continue;
    SCOPED_TRACE(Fmt("%08X %s", c.idWord, c.line));
    BootController(0x71, 0x10000000u, c.overrideId, c.idWord);
    DmaPage buf = Buffer();
    EXPECT_EQ(InitNandFlash(buf.p, buf.phys), 1u);
    EXPECT_EQ(g_pFlashWindow, kDefaultWindow);
    EXPECT_EQ(g_dwNandFlags, c.flags);
    EXPECT_EQ(Lines(), (std::vector<std::string>{c.line, "No InfoBlock found - creating one"}));
    // The InfoBlock was created in the top block of the detected size.
    EXPECT_EQ(g_dwInfoBlockAddress, TopBlock());
    EXPECT_EQ(MainWord(TopBlock(), 0), INFOBLOCK_MAGIC);
    EXPECT_EQ(MainWord(TopBlock(), 2), NAND_NO_ADDRESS);
  }
}

TEST_P(DetectTest, BadBlockCheckSwitchedOffBeforeStaysOff) {
  BootController(0x71, 0x10000000u);
  g_dwNandFlags = NAND_FLAG_NO_BADBLOCK;
  MarkBad(TopBlock());  // taken all the same, since no block counts as bad
  DmaPage buf = Buffer();
  EXPECT_EQ(InitNandFlash(buf.p, buf.phys), 1u);
  EXPECT_EQ(g_dwNandFlags, Bus8() ? 0x10003u : 0x10000u);
  EXPECT_EQ(g_dwInfoBlockAddress, TopBlock());
}

TEST_P(DetectTest, WindowComesFromTheConfigIndexAndTheBase) {
  // Window index 5, base 0x04000000: 0x04000000 + 5 * 8 MB, uncached.
  BootController(0x01u | 0x10u | (5u << 5), 0x04000000u);
  DmaPage buf = Buffer();
  EXPECT_EQ(InitNandFlash(buf.p, buf.phys), 1u);
  EXPECT_EQ(g_pFlashWindow, 0xA6800000u);
  EXPECT_EQ(MainWord(TopBlock(), 0), INFOBLOCK_MAGIC);  // the flash was reached through it
}

TEST_P(DetectTest, ConfigurationWithoutNandRefuses) {
  for (uint32_t config : {0x69u, 0x79u, 0x61u, 0x70u, 0x0u}) {
    SCOPED_TRACE(config);
    BootController(config, 0x10000000u);
    g_pFlashWindow = 0x12345678u;
    g_dwNandFlags = NAND_FLAG_NO_BADBLOCK | NAND_FLAG_8BIT;
    DmaPage buf = Buffer();
    EXPECT_EQ(InitNandFlash(buf.p, buf.phys), 0u);
    EXPECT_EQ(g_pFlashWindow, 0x12345678u);
    EXPECT_EQ(g_dwNandFlags, NAND_FLAG_NO_BADBLOCK | NAND_FLAG_8BIT);
    EXPECT_TRUE(Lines().empty());
    // The configuration register was read and nothing else was touched.
    for (const sim::NandAccess &a : host::NandBus().Accesses()) EXPECT_EQ(a.kind, sim::NandAccess::kRegRead);
    EXPECT_FALSE(host::NandBus().Accesses().empty());
  }
}

TEST_P(DetectTest, ExistingInfoBlockIsLoaded) {
  BootController(0x71, 0x10000000u);
  PutPage(TopBlock(), {INFOBLOCK_MAGIC, TAG_WCE1, 0x8200, TAG_WCE2, 0x10200, TAG_WCE3, 0x20200});
  DmaPage buf = Buffer();
  EXPECT_EQ(InitNandFlash(buf.p, buf.phys), 1u);
  EXPECT_EQ(Lines().size(), 1u);  // the part's line only
  EXPECT_EQ(g_dwImageStart[0], 0x8200u);
  EXPECT_EQ(g_dwImageStart[1], 0x10200u);
  EXPECT_EQ(g_dwImageStart[2], 0x20200u);
  EXPECT_EQ(Chip().TotalPrograms(), 0u);
}

}  // namespace
