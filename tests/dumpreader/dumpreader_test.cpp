#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "nand/nand.h"
#include "tests/dumpreader/dump_builder.h"

namespace dumpreader_test {
namespace {

std::array<uint8_t, 3> Ecc(const std::vector<uint8_t> &block) {
  return ComputeEcc(block.data());
}

TEST(DumpReaderEcc, KnownCodes) {
  using Code = std::array<uint8_t, 3>;
  std::vector<uint8_t> block(256, 0xFF);
  EXPECT_EQ(Ecc(block), (Code{0x00, 0x00, 0xC0}));
  block.assign(256, 0x00);
  EXPECT_EQ(Ecc(block), (Code{0x00, 0x00, 0xC0}));
  block[0] = 0x01;
  EXPECT_EQ(Ecc(block), (Code{0x55, 0x55, 0xD5}));
  block[0] = 0x00;
  block[255] = 0x80;
  EXPECT_EQ(Ecc(block), (Code{0xAA, 0xAA, 0xEA}));

  block.assign(256, 0xFF);
  block[0] = 'a';
  block[1] = 'b';
  block[2] = 'c';
  const Code written = Ecc(block);
  EXPECT_EQ(written, (Code{0x00, 0xF0, 0xCC}));
  block[100] ^= 0x08;
  EXPECT_EQ(Ecc(block), (Code{0x96, 0x56, 0xD9}));
  EXPECT_EQ(CheckEcc(block.data(), written.data()), EccCheck::kCorrectedData);
  EXPECT_EQ(block[100], 0xFF);
  EXPECT_EQ(Ecc(block), written);
}

TEST(DumpReaderEcc, EveryErrorKind) {
  const std::vector<uint8_t> original = Pattern(256, 7);
  const auto code = Ecc(original);
  std::vector<uint8_t> block = original;
  EXPECT_EQ(CheckEcc(block.data(), code.data()), EccCheck::kMatch);

  for (uint32_t a = 0; a < 2048; ++a) {  // every single data bit is repaired
    block = original;
    block[a >> 3] ^= static_cast<uint8_t>(1u << (a & 7));
    ASSERT_EQ(CheckEcc(block.data(), code.data()), EccCheck::kCorrectedData) << a;
    ASSERT_EQ(block, original) << a;
  }
  for (uint32_t bit = 0; bit < 24; ++bit) {  // one bit of the stored code
    auto stored = code;
    stored[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    block = original;
    EXPECT_EQ(CheckEcc(block.data(), stored.data()), EccCheck::kErrorInEcc) << bit;
    EXPECT_EQ(block, original);
  }
  std::minstd_rand rng(3);
  for (int i = 0; i < 500; ++i) {  // two data bits are never "corrected"
    const uint32_t a = rng() % 2048;
    uint32_t b = rng() % 2048;
    if (b == a) b = (a + 1) % 2048;
    block = original;
    block[a >> 3] ^= static_cast<uint8_t>(1u << (a & 7));
    block[b >> 3] ^= static_cast<uint8_t>(1u << (b & 7));
    const auto damaged = block;
    ASSERT_EQ(CheckEcc(block.data(), code.data()), EccCheck::kUncorrectable);
    ASSERT_EQ(block, damaged);
  }
  const uint8_t erased[3] = {0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> ff(256, 0xFF);
  EXPECT_EQ(CheckEcc(ff.data(), erased), EccCheck::kUncorrectable);
  // Eleven differing bits that are not one per pair are refused.
  auto eleven = code;
  eleven[0] ^= 0xFF;
  eleven[1] ^= 0x07;
  block = original;
  EXPECT_EQ(CheckEcc(block.data(), eleven.data()), EccCheck::kUncorrectable);
  EXPECT_EQ(block, original);
}

TEST(DumpReaderLoad, WrongSizesAndFilesAreMessages) {
  std::string error;
  EXPECT_FALSE(Dump::FromBytes(std::vector<uint8_t>(1000), Options{kPart8Bit64MB}, &error));
  EXPECT_NE(error.find("69206016"), std::string::npos) << error;
  // A 32 MB dump read as the 64 MB part and the other way round.
  EXPECT_FALSE(
      Dump::FromBytes(std::vector<uint8_t>(kPart16Bit32MB.DumpSize(), 0xFF), Options{kPart8Bit64MB}, &error));
  EXPECT_FALSE(
      Dump::FromBytes(std::vector<uint8_t>(kPart8Bit64MB.DumpSize(), 0xFF), Options{kPart16Bit32MB}, &error));
  EXPECT_NE(error.find("34603008"), std::string::npos) << error;

  error.clear();
  EXPECT_FALSE(Dump::Load("/nonexistent/flash.bin", Options{kPart16Bit32MB}, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;

  const std::string path = ::testing::TempDir() + "dumpreader_load.bin";
  for (const int64_t delta : {-1, 0, 1}) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> bytes(static_cast<size_t>(int64_t(kPart16Bit32MB.DumpSize()) + delta), 0xFF);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    error.clear();
    const auto dump = Dump::Load(path, Options{kPart16Bit32MB}, &error);
    EXPECT_EQ(dump.has_value(), delta == 0) << delta << " " << error;
    EXPECT_EQ(error.empty(), delta == 0) << error;
  }
  std::remove(path.c_str());
  EXPECT_FALSE(Dump::Load(::testing::TempDir(), Options{kPart16Bit32MB}, &error));  // a directory
}

TEST(DumpReaderBadBlocks, MarksPerBusWidth) {
  DumpBuilder wide(kPart16Bit32MB);
  wide.Spare(0x8000)[10] = 0x00;          // second mark alone
  wide.Spare(0xC000)[1] = 0x7F;           // first mark, high byte
  wide.Spare(0x10000 + 0x200)[0] = 0x00;  // a later page does not count
  wide.Spare(0x14000)[5] = 0x00;          // byte 5 means nothing on this part
  EXPECT_EQ(wide.Build().BadBlocks(), (std::vector<uint32_t>{0x8000, 0xC000}));

  DumpBuilder narrow(kPart8Bit64MB);
  narrow.Spare(0x4000)[5] = 0x00;
  narrow.Spare(0x8000 + 0x3E00)[5] = 0x00;  // last page of the block
  narrow.Spare(0xC000)[10] = 0x00;          // the 16-bit mark position
  narrow.Spare(0x3FFC000)[5] = 0xFE;
  Dump dump = narrow.Build();
  EXPECT_EQ(dump.BadBlocks(), (std::vector<uint32_t>{0x4000, 0x3FFC000}));
  EXPECT_TRUE(narrow.Build(/*ignoreBadBlockMarks=*/true).BadBlocks().empty());
}

TEST(DumpReaderPages, StatusOfEveryKind) {
  for (const Part part : {kPart8Bit64MB, kPart16Bit32MB}) {
    DumpBuilder b(part);
    const auto data = Pattern(kPageSize, 11);
    for (uint32_t p = 1; p <= 5; ++p) b.WritePage(p * kPageSize, data.data());
    b.Main(2 * kPageSize)[3] ^= 0x10;    // one bit in the first half
    b.Main(2 * kPageSize)[300] ^= 0x01;  // and one in the second
    b.Main(3 * kPageSize)[3] ^= 0x11;    // two bits in one half
    const uint32_t eccAt = part.bus == Bus::k8Bit ? 8 : 2;
    b.Spare(4 * kPageSize)[eccAt + 4] ^= 0x02;  // a stored ECC bit
    Dump dump = b.Build();

    EXPECT_EQ(dump.ReadPage(0).status, PageStatus::kNoEcc);
    EXPECT_EQ(dump.ReadPage(0).data[0], 0xFF);
    EXPECT_EQ(dump.ReadPage(kPageSize).status, PageStatus::kOk);
    const Page corrected = dump.ReadPage(2 * kPageSize);
    EXPECT_EQ(corrected.status, PageStatus::kCorrected);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), corrected.data.begin()));
    EXPECT_EQ(dump.ReadPage(3 * kPageSize).status, PageStatus::kFailed);
    EXPECT_EQ(dump.ReadPage(4 * kPageSize).status, PageStatus::kFailed);
    EXPECT_EQ(dump.ReadPage(5 * kPageSize + 17).status, PageStatus::kOk);  // inside the page
    EXPECT_EQ(dump.ReadPage(part.deviceSize).status, PageStatus::kFailed);
  }
}

// The whole layout the box writes, with bad blocks in and between sessions.
struct LayoutCase {
  const char *name;
  Part part;
  std::vector<uint32_t> badBlocks;
};

class DumpReaderLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DumpReaderLayout, ChainImagesAndInfoBlock) {
  const LayoutCase &c = GetParam();
  DumpBuilder b(c.part);
  for (uint32_t bad : c.badBlocks) b.MarkBad(bad);
  const auto reader = Pattern(0x4000, 1);
  const auto wce0 = Pattern(0x9000 + 3, 2);
  const auto wce1 = Pattern(0x4000 - 0x200, 3);  // exactly one block with its header
  const auto wce2 = Pattern(0x4000 - 0x1FF, 4);  // one byte more: two blocks
  const auto wce3 = Pattern(0x20000, 5);
  b.WriteData(0, reader);
  auto next = [&b](uint32_t block) {
    while (b.Bad(block)) block += kBlockSize;
    return block;
  };
  const uint32_t h0 = next(0x4000);
  const uint32_t h1 = next(b.WriteSession(h0, kTagWce0, wce0, 0x100000));
  // A block without a header between two sessions is passed over.
  const uint32_t h2 = next(next(b.WriteSession(h1, kTagWce1, wce1, 0x3F80000)) + kBlockSize);
  const uint32_t h3 = next(b.WriteSession(h2, kTagWce2, wce2, 0));
  const uint32_t end = b.WriteSession(h3, kTagWce3, wce3, 0);
  uint32_t top = c.part.deviceSize - kBlockSize;
  while (b.Bad(top)) top -= kBlockSize;
  b.WriteInfoBlock(top, {kInfoMagic, kTagWce1, h1 + 0x200, kTagWce2, h2 + 0x200, kTagWce3, h3 + 0x200});
  Dump dump = b.Build();

  const Chain chain = dump.Sessions();
  EXPECT_TRUE(chain.problems.empty());
  ASSERT_EQ(chain.sessions.size(), 4u);
  const std::vector<std::pair<uint32_t, uint32_t>> expect = {
      {kTagWce0, h0}, {kTagWce1, h1}, {kTagWce2, h2}, {kTagWce3, h3}};
  const std::vector<const std::vector<uint8_t> *> images = {&wce0, &wce1, &wce2, &wce3};
  for (size_t i = 0; i < 4; ++i) {
    const Session &s = chain.sessions[i];
    EXPECT_EQ(s.tag, expect[i].first);
    EXPECT_EQ(s.headerAddress, expect[i].second);
    EXPECT_EQ(s.dataStart, expect[i].second + 0x200);
    EXPECT_EQ(s.length, images[i]->size());
    EXPECT_TRUE(s.exact);
    EXPECT_FALSE(s.runsPastEnd);
    const Extract image = dump.ExtractSession(s);
    EXPECT_TRUE(image.ok) << image.error;
    EXPECT_EQ(image.bytes, *images[i]) << TagText(s.tag);
    EXPECT_EQ(image.pages.size(), (images[i]->size() + 511) / 512);
  }
  EXPECT_EQ(chain.sessions[0].headerWord, 0x100000u);
  EXPECT_EQ(chain.sessions[1].headerWord, 0x3F80000u);
  EXPECT_EQ(chain.sessions[1].goodBlocks, 1u);
  EXPECT_EQ(chain.sessions[2].goodBlocks, 2u);
  EXPECT_EQ(chain.sessions[3].endAddress, end);
  EXPECT_FALSE(dump.ExtractSession(chain.sessions[0]).unreadable);

  // A readable header over a data page that fails its ECC (as after an erase
  // cut short under it): claimed but unreadable, told apart from wrong bytes.
  b.Main(h0 + 0x600)[7] ^= 0x03;  // two bits in one half
  Dump damaged = b.Build();
  const Extract torn = damaged.ExtractSession(damaged.Sessions().sessions[0]);
  EXPECT_FALSE(torn.ok);
  EXPECT_TRUE(torn.unreadable);
  char page[16];
  std::snprintf(page, sizeof page, "0x%08X", h0 + 0x600);
  EXPECT_EQ(torn.error, std::string("claimed but unreadable: page ") + page + " failed its ECC check");

  const Extract flashReader = dump.ExtractFlashReader();
  EXPECT_TRUE(flashReader.ok) << flashReader.error;
  EXPECT_EQ(flashReader.bytes, reader);

  const InfoBlock info = dump.ReadInfoBlock();
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.address, top);
  EXPECT_TRUE(info.magicOk);
  EXPECT_TRUE(info.agrees);
  EXPECT_EQ(info.expected[4], h2 + 0x200);
  EXPECT_EQ(info.expected[7], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, DumpReaderLayout,
    ::testing::Values(LayoutCase{"Narrow", kPart8Bit64MB, {}}, LayoutCase{"Wide", kPart16Bit32MB, {}},
                      // bad: block 0, the first WCE0 block, inside WCE0, between sessions, the top block
                      LayoutCase{"NarrowBad", kPart8Bit64MB, {0x4000, 0xC000, 0x3FFC000}},
                      LayoutCase{"WideBad", kPart16Bit32MB, {0x8000, 0x10000, 0x14000, 0x1FFC000, 0x1FF8000}},
                      LayoutCase{"WideTwoBadAtStart", kPart16Bit32MB, {0x4000, 0x8000}}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(DumpReaderInfoBlock, ExpectedWordsFollowTheRebuildRule) {
  DumpBuilder b(kPart16Bit32MB);
  const auto img = Pattern(0x5000, 9);
  // WCE0, then WCE2 where WCE1 should be, then WCE3.
  uint32_t at = b.WriteSession(0x4000, kTagWce0, img, 0x100000);
  at = b.WriteSession(at, kTagWce2, img, 0);
  b.WriteSession(at, kTagWce3, img, 0);
  b.WriteInfoBlock(0x1FFC000, {kInfoMagic, kTagWce1, 0x4200});
  InfoBlock info = b.Build().ReadInfoBlock();
  EXPECT_TRUE(info.magicOk);
  EXPECT_FALSE(info.agrees);  // word 2 is wrong
  EXPECT_EQ(info.expected[2], kNoAddress);
  EXPECT_EQ(info.expected[3], 0u);
  EXPECT_EQ(info.expected[5], 0u);

  // WCE0, WCE1, WCE2 and no WCE3.
  DumpBuilder c(kPart8Bit64MB);
  at = c.WriteSession(0x4000, kTagWce0, img, 0x100000);
  const uint32_t h1 = at;
  at = c.WriteSession(at, kTagWce1, img, 0);
  const uint32_t h2 = at;
  c.WriteSession(at, kTagWce2, img, 0);
  c.WriteInfoBlock(0x3FFC000, {kInfoMagic, kTagWce1, h1 + 0x200, kTagWce2, h2 + 0x200});
  info = c.Build().ReadInfoBlock();
  EXPECT_TRUE(info.agrees);
  EXPECT_EQ(info.expected[5], 0u);

  // An erased flash: no InfoBlock, and the rebuild would write WCE1 = none.
  info = DumpBuilder(kPart8Bit64MB).Build().ReadInfoBlock();
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.status, PageStatus::kNoEcc);
  EXPECT_FALSE(info.magicOk);
  EXPECT_EQ(info.expected[2], kNoAddress);
  EXPECT_EQ(info.expected[3], 0u);
}

TEST(DumpReaderMalformed, BogusHeadersEndTheWalkWithAMessage) {
  const auto img = Pattern(0x3000, 12);
  for (const uint32_t length : {0xFFFFFFFFu, 0xFFFFFE00u, 0xFFFFFDFFu, 0x2000000u}) {
    DumpBuilder b(kPart16Bit32MB);
    const uint32_t at = b.WriteSession(0x4000, kTagWce0, img, 0, length);
    b.WriteSession(at, kTagWce1, img, 0);
    Dump dump = b.Build();
    const Chain chain = dump.Sessions();
    ASSERT_EQ(chain.sessions.size(), 1u) << length;
    EXPECT_TRUE(chain.sessions[0].runsPastEnd);
    EXPECT_EQ(chain.problems.size(), 1u);
    const Extract image = dump.ExtractSession(chain.sessions[0]);
    EXPECT_FALSE(image.ok);
    EXPECT_NE(image.error.find("past the device end"), std::string::npos);
    EXPECT_LE(image.bytes.capacity(), kPart16Bit32MB.deviceSize) << "reserved by the header's claim";
  }

  // A header recording length 0 is passed over like a block without one (its
  // data blocks are searched for headers too); mixed tags are reported; an
  // unreadable header page ends the chain.
  DumpBuilder b(kPart8Bit64MB);
  uint32_t at = b.WriteSession(0x4000, kTagWce0, img, 0, 0);
  EXPECT_EQ(at, 0x8000u);
  at = b.WriteSession(0x8000, kTagWce1, img, 0, std::nullopt, kTagWce2);
  const uint32_t unreadable = at;
  b.WriteSession(at, kTagWce2, img, 0);
  b.Main(unreadable)[0] ^= 0x03;
  const Chain chain = b.Build().Sessions();
  ASSERT_EQ(chain.sessions.size(), 1u);
  EXPECT_EQ(chain.sessions[0].headerAddress, 0x8000u);
  EXPECT_FALSE(chain.sessions[0].exact);
  EXPECT_EQ(chain.problems.size(), 3u);
  ASSERT_FALSE(chain.pages.empty());
  EXPECT_EQ(chain.pages.back().address, unreadable);
  EXPECT_EQ(chain.pages.back().status, PageStatus::kFailed);
}

TEST(DumpReaderMalformed, RandomDumpsNeverCrash) {
  std::minstd_rand rng(42);
  for (int round = 0; round < 3; ++round) {
    std::vector<uint8_t> bytes(kPart16Bit32MB.DumpSize());
    for (auto &v : bytes) v = static_cast<uint8_t>(rng());
    // Plant a few family headers with random lengths among the noise.
    for (int h = 0; h < 40; ++h) {
      const uint32_t block = (1 + rng() % 2047) * kBlockSize;
      uint8_t *page = bytes.data() + static_cast<size_t>(block / kPageSize) * kRawPageSize;
      const uint32_t words[4] = {kTagWce0 + static_cast<uint32_t>(rng() % 8),
                                 static_cast<uint32_t>(rng()) * 3u,
                                 kTagWce0 + static_cast<uint32_t>(rng() % 8), 0};
      std::memcpy(page, words, sizeof words);
      page[kPageSize + 15] = 0xFF;  // no ECC: the header is taken as it stands
      page[kPageSize] = page[kPageSize + 1] = page[kPageSize + 10] = page[kPageSize + 11] = 0xFF;
    }
    std::string error;
    for (const bool ignore : {false, true}) {
      auto dump = Dump::FromBytes(bytes, Options{kPart16Bit32MB, ignore}, &error);
      ASSERT_TRUE(dump);
      const Chain chain = dump->Sessions();
      for (const Session &s : chain.sessions) {
        const Extract image = dump->ExtractSession(s);
        EXPECT_LE(image.bytes.size(), s.length);
        EXPECT_TRUE(image.ok || !image.error.empty());
      }
      const InfoBlock info = dump->ReadInfoBlock();
      EXPECT_EQ(info.agrees, info.magicOk && info.words == info.expected);
    }
  }
}

TEST(DumpReaderExtract, IgnoringMarksFollowsTheLayoutWithoutSkips) {
  DumpBuilder b(kPart8Bit64MB);
  b.MarkBad(0x8000);
  const auto img = Pattern(0x6000, 21);
  // Written with the bad-block check off: block 2 is used like any other.
  uint8_t header[kPageSize] = {};
  const uint32_t words[4] = {kTagWce0, static_cast<uint32_t>(img.size()), kTagWce0, 0};
  std::memcpy(header, words, sizeof words);
  b.WritePage(0x4000, header);
  for (uint32_t off = 0; off < img.size(); off += kPageSize) b.WritePage(0x4200 + off, img.data() + off);
  b.Spare(0x8000)[5] = 0x00;  // the mark survives in the first page's spare
  const Chain honest = b.Build(true).Sessions();
  ASSERT_EQ(honest.sessions.size(), 1u);
  EXPECT_EQ(b.Build(true).ExtractSession(honest.sessions[0]).bytes, img);
  EXPECT_EQ(honest.sessions[0].endAddress, 0x8000u + 0x4000u);
}

}  // namespace
}  // namespace dumpreader_test

namespace dumpreader_test {
namespace {

// The reader's ECC, written from the parity-pair definition, and the flash
// layer's word-wise one agree on every block.
TEST(DumpReaderEcc, AgreesWithTheFlashLayer) {
  std::minstd_rand rng(17);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> block(256);
    const int kind = round % 4;  // random, sparse, all-one-value, random with 0xFF tail
    for (auto &v : block) v = static_cast<uint8_t>(kind == 1 ? (rng() % 61 == 0 ? rng() : 0) : rng());
    if (kind == 2) block.assign(256, static_cast<uint8_t>(round));
    if (kind == 3) std::fill(block.begin() + static_cast<long>(rng() % 256), block.end(), 0xFF);
    uint8_t layer[3];
    ComputeEcc256(block.data(), layer);
    const auto mine = ComputeEcc(block.data());
    ASSERT_TRUE(std::equal(mine.begin(), mine.end(), layer)) << round;
  }
}

}  // namespace
}  // namespace dumpreader_test
