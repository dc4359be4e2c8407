// A simulated box with a NAND part and an update card, for the tests of image
// streaming and of the flashing run. The flash is checked afterwards with the
// independent dump reader, never with the flash layer that wrote it.
#ifndef TESTS_UPDATE_FLASH_RUN_FIXTURE_H
#define TESTS_UPDATE_FLASH_RUN_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include "host/nand_bus.h"
#include "nand/nand.h"
#include "tests/update/card_fixture.h"
#include "tools/dumpreader/dump_reader.h"
#include "update/update.h"

class FlashRunFixture : public CardFixture {
 protected:
  static constexpr const char *kCard = "Storage Card";

  void SetUp() override {
    CardFixture::SetUp();
    AddRoot(kCard, true);
    cfg_.nand.present = true;
    UsePart(sim::NandPart::kNand512W3A);
    // The bad-block switch is process-wide state of the flash layer.
    g_dwNandFlags = 0;
  }

  void UsePart(sim::NandPart part) {
    cfg_.nand.part = part;
    part_ = part == sim::NandPart::kK9F5616 ? dumpreader::kPart16Bit32MB : dumpreader::kPart8Bit64MB;
  }
  void AddBadBlocks(const std::vector<uint32_t> &blocks) {
    for (uint32_t b : blocks) cfg_.nand.faults.AddFactoryBad(b);
  }
  void AddFault(const std::string &text) {
    std::string error;
    ASSERT_TRUE(sim::ParseNandFaultList(text, &cfg_.nand.faults, &error)) << error;
  }

  // An image file on the card with a recognisable pattern.
  void Image(const std::string &name, size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (auto &c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    WriteFile(Dir(kCard) / name, bytes);
    files_[name] = std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  const std::vector<uint8_t> &File(const std::string &name) { return files_.at(name); }

  // Runs UpdateFlash with flags on the booted box, recording both callbacks.
  BOOL Run(DWORD dwFlags) {
    info_ = UPDATE_INFO{1, L"Storage Card", dwFlags, &OnStatus, &OnProgress, this, 0xDEADu};
    status_.clear();
    progress_.clear();
    const BOOL bResult = UpdateFlash(&info_);
    lastError_ = GetLastError();
    return bResult;
  }

  // The flash as it stands, through the independent reader.
  dumpreader::Dump Flash(bool ignoreBadBlockMarks = false) const {
    std::string error;
    auto dump = dumpreader::Dump::View(host::NandFlash().Raw(), host::NandFlash().RawSize(),
                                       dumpreader::Options{part_, ignoreBadBlockMarks}, &error);
    EXPECT_TRUE(dump.has_value()) << error;
    return std::move(*dump);
  }
  std::vector<uint8_t> RawFlash() const {
    const uint8_t *raw = host::NandFlash().Raw();
    return std::vector<uint8_t>(raw, raw + host::NandFlash().RawSize());
  }

  // The session tagged exactly tag, first in chain order; nullptr if none.
  static const dumpreader::Session *Find(const dumpreader::Chain &chain, uint32_t tag) {
    for (const auto &s : chain.sessions) {
      if (s.exact && s.tag == tag) return &s;
    }
    return nullptr;
  }
  // The image of the session tagged tag equals the named file byte for byte.
  void ExpectSessionHolds(const dumpreader::Dump &dump, uint32_t tag, const std::string &name,
                          uint32_t param) {
    const dumpreader::Chain chain = dump.Sessions();
    const dumpreader::Session *s = Find(chain, tag);
    ASSERT_NE(s, nullptr) << dumpreader::TagText(tag);
    EXPECT_EQ(s->headerWord, param) << name;
    const dumpreader::Extract image = dump.ExtractSession(*s);
    EXPECT_TRUE(image.ok) << image.error;
    EXPECT_TRUE(image.bytes == File(name)) << name << " differs in " << dumpreader::TagText(tag);
  }
  void ExpectFlashReaderHolds(const dumpreader::Dump &dump, const std::string &name) {
    const dumpreader::Extract image = dump.ExtractFlashReader(static_cast<uint32_t>(File(name).size()));
    EXPECT_TRUE(image.ok) << image.error;
    EXPECT_TRUE(image.bytes == File(name)) << name;
  }
  bool Traced(const std::string &line) const {
    for (const auto &l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // Trace lines that begin with `prefix`.
  size_t TraceCount(const std::string &prefix) const {
    size_t n = 0;
    for (const auto &l : Lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  static std::string EndLine(DWORD dwRequested, DWORD dwSuccessful) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "UpdateFlash() pUpdateInfo->dwFlags=0x%04X  pUpdateInfo->dwFlagsSuccessful=0x%04X",
                  dwRequested, dwSuccessful);
    return text;
  }

  static void OnStatus(void *pvContext, const WCHAR *pszText) {
    static_cast<FlashRunFixture *>(pvContext)->status_.push_back(pszText);
  }
  static void OnProgress(void *pvContext, DWORD dwPercent) {
    static_cast<FlashRunFixture *>(pvContext)->progress_.push_back(dwPercent);
  }

  dumpreader::Part part_ = dumpreader::kPart8Bit64MB;
  std::map<std::string, std::vector<uint8_t>> files_;
  UPDATE_INFO info_{};
  DWORD lastError_ = 0;
  std::vector<std::wstring> status_;
  std::vector<DWORD> progress_;
};

#endif  // TESTS_UPDATE_FLASH_RUN_FIXTURE_H
