// The system bus of the host: which addresses reach the NAND controller, a box
// without NAND, and the flash file through a box boot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "host/box.h"
#include "host/nand_bus.h"
#include "nand/nand.h"
#include "platform/hw.h"

namespace {

host::BoxConfig NandBox(sim::NandPart part, const std::string &file = "") {
  host::BoxConfig cfg;
  cfg.nand.present = true;
  cfg.nand.part = part;
  cfg.nand.flashFile = file;
  return cfg;
}

TEST(NandBusTest, RegistersAndWindowAtTheirUncachedAddresses) {
  host::BootBox(NandBox(sim::NandPart::kK9F5616));
  EXPECT_EQ(HwRead32(NFC_CONFIG), 0x71u);
  EXPECT_EQ(HwRead32(NFC_WINDOW_BASE), 0x10000000u);
  HwWrite32(NFC_COMMAND, NFC_CMD_READ_ID);
  EXPECT_EQ(HwRead32(0xB1800000u) & 0x00FF00FFu, 0x005500ECu);
  EXPECT_EQ(host::NandProtocolFaultCount(), 0u) << host::NandProtocolFaults().Text();

  // A cached alias of a register still reaches it, but is reported; so is an
  // address that belongs to nothing.
  EXPECT_EQ(HwRead32(NFC_CONFIG & 0x9FFFFFFFu), 0x71u);
  EXPECT_EQ(HwRead32(0xBC000000u), 0u);
  ASSERT_EQ(host::NandProtocolFaultCount(), 2u);
  EXPECT_NE(host::NandProtocolFaults().Entries()[0].find("not an uncached address"), std::string::npos);
  EXPECT_NE(host::NandProtocolFaults().Entries()[1].find("physical 0x1C000000"), std::string::npos);
  host::ShutdownBox();
}

TEST(NandBusTest, BoxWithoutNandAnswersNothing) {
  host::BoxConfig cfg;
  cfg.nand.present = false;
  host::BootBox(cfg);
  EXPECT_FALSE(host::NandPresent());
  EXPECT_EQ(HwRead32(NFC_CONFIG), 0u);
  HwWrite32(NFC_COMMAND, NFC_CMD_READ_ID);
  EXPECT_EQ(host::NandProtocolFaultCount(), 2u);
  EXPECT_NE(host::NandProtocolFaults().Text().find("no NAND controller"), std::string::npos);
  host::ShutdownBox();
}

TEST(NandBusTest, FlashFileKeepsItsDataAcrossBootsAndAWrongSizeIsRefused) {
  char tmpl[] = "/tmp/qfu-bus-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/flash.bin";

  host::BootBox(NandBox(sim::NandPart::kHynix, path));
  host::NandFlash().RawPage(77)[3] = 0x42;
  host::ShutdownBox();
  host::BootBox(NandBox(sim::NandPart::kHynix, path));
  EXPECT_EQ(host::NandFlash().RawPage(77)[3], 0x42);
  host::ShutdownBox();

  EXPECT_THROW(host::BootBox(NandBox(sim::NandPart::kK9F5616, path)), std::runtime_error);
  EXPECT_FALSE(host::NandPresent());
  host::ShutdownBox();
  std::remove(path.c_str());
  rmdir(tmpl);
}

}  // namespace
