// The flashing run (second phase of UpdateFlash), checked on the flash through
// the independent dump reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tests/update/flash_run_fixture.h"

namespace {

using dumpreader::kTagWce0;
using dumpreader::kTagWce1;
using dumpreader::kTagWce2;
using dumpreader::kTagWce3;

const char *const kReader = "flashreader.nb0";
const char *const kWce0 = "wince0.nb0";
const char *const kWce1 = "wince1.nb0";
const char *const kEboot = "eboot.nb0";
const char *const kApp0 = "Zarnith_256M_0_t.mi";
const char *const kApp1 = "Zarnith_256M_1_t.mi";

class FlashRun : public FlashRunFixture {
 protected:
  // One file per image, sizes chosen to cross block and chunk borders.
  void AllImages(uint32_t seed = 1) {
    Image(kReader, 0x4000, seed);
    Image(kWce0, 0x118003, seed + 1);
    Image(kWce1, 0x9000, seed + 2);
    Image(kEboot, 0x21000, seed + 3);
    Image(kApp0, 0x4000, seed + 4);
    Image(kApp1, 0x31234, seed + 5);
  }

  // InfoBlock present, agreeing with the sessions, and naming the data starts
  // of the WCE1, WCE2 and WCE3 sessions.
  void ExpectInfoBlockDescribesChain(const dumpreader::Dump &dump) {
    const dumpreader::InfoBlock info = dump.ReadInfoBlock();
    ASSERT_TRUE(info.magicOk);
    EXPECT_TRUE(info.agrees);
    const dumpreader::Chain chain = dump.Sessions();
    const auto *w1 = Find(chain, kTagWce1);
    const auto *w2 = Find(chain, kTagWce2);
    const auto *w3 = Find(chain, kTagWce3);
    ASSERT_TRUE(w1 && w2 && w3);
    EXPECT_EQ(info.words[1], kTagWce1);
    EXPECT_EQ(info.words[2], w1->dataStart);
    EXPECT_EQ(info.words[3], kTagWce2);
    EXPECT_EQ(info.words[4], w2->dataStart);
    EXPECT_EQ(info.words[5], kTagWce3);
    EXPECT_EQ(info.words[6], w3->dataStart);
  }
  // The chain a full update leaves (eboot in the WCE1 slot) and its directory.
  void ExpectFullChain(const dumpreader::Dump &dump) {
    ExpectSessionHolds(dump, kTagWce0, kWce0, 0x100000);
    ExpectSessionHolds(dump, kTagWce1, kEboot, 0x3F80000);
    ExpectSessionHolds(dump, kTagWce2, kApp0, 0);
    ExpectSessionHolds(dump, kTagWce3, kApp1, 0);
    ExpectInfoBlockDescribesChain(dump);
  }
  void ExpectNoProtocolFault() {
    EXPECT_EQ(host::NandProtocolFaultCount(), 0u) << host::NandProtocolFaults().Text();
  }
  // Boots, with the faults set, onto a flash file `name` that holds a full
  // update of AllImages(1): a copy of one made once per test.
  void BootOverAFullUpdate(const std::string &name) {
    const std::filesystem::path base = tmp_ / "full-update.bin";
    AllImages(1);
    if (!std::filesystem::exists(base)) {
      const sim::NandFaultPlan faults = cfg_.nand.faults;
      cfg_.nand.faults = sim::NandFaultPlan();
      cfg_.nand.flashFile = base.string();
      Boot();
      ASSERT_TRUE(Run(0x3F));
      host::ShutdownBox();
      cfg_.nand.faults = faults;
    }
    std::filesystem::copy_file(base, tmp_ / name, std::filesystem::copy_options::overwrite_existing);
    cfg_.nand.flashFile = (tmp_ / name).string();
    Boot();
  }
};

// ---- the whole set on both parts and several bad-block patterns -------------

struct LayoutCase {
  const char *name;
  sim::NandPart part;
  std::vector<uint32_t> badBlocks;
  bool noBadBlockCheck;
};

class FlashRunLayout : public FlashRun, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(FlashRunLayout, AllSixImagesLandInTheChainAndTheInfoBlockDescribesIt) {
  const LayoutCase &c = GetParam();
  UsePart(c.part);
  AddBadBlocks(c.badBlocks);
  AllImages();
  Boot();
  if (c.noBadBlockCheck) DisableBadBlockCheck();

  ASSERT_TRUE(Run(0x3F | (c.noBadBlockCheck ? MODE_NO_BADBLOCK_CHECK : 0))) << Raw();
  EXPECT_EQ(info_.dwFlags, 0u);
  EXPECT_EQ(info_.dwFlagsSuccessful, 0x3Fu);
  EXPECT_TRUE(Traced(EndLine(0x3F, 0x3F)));
  const std::vector<std::wstring> paths = {
      L"\\Storage Card\\flashreader.nb0",     L"\\Storage Card\\wince0.nb0",
      L"\\Storage Card\\wince1.nb0",          L"\\Storage Card\\eboot.nb0",
      L"\\Storage Card\\Zarnith_256M_0_t.mi", L"\\Storage Card\\Zarnith_256M_1_t.mi"};
  EXPECT_EQ(status_, paths);
  ExpectNoProtocolFault();

  const dumpreader::Dump dump = Flash(c.noBadBlockCheck);
  ExpectFlashReaderHolds(dump, kReader);
  ExpectSessionHolds(dump, kTagWce0, kWce0, 0x100000);
  ExpectSessionHolds(dump, kTagWce1, kEboot, 0x3F80000);  // eboot takes the slot after wince1
  ExpectSessionHolds(dump, kTagWce2, kApp0, 0);
  ExpectSessionHolds(dump, kTagWce3, kApp1, 0);
  const dumpreader::Chain chain = dump.Sessions();
  EXPECT_EQ(chain.sessions.size(), 4u);
  EXPECT_TRUE(chain.problems.empty());
  ExpectInfoBlockDescribesChain(dump);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, FlashRunLayout,
    ::testing::Values(LayoutCase{"Narrow", sim::NandPart::kNand512W3A, {}, false},
                      LayoutCase{"Wide", sim::NandPart::kK9F5616, {}, false},
                      // WCE0's first block, one inside WCE0, and the top block
                      LayoutCase{"NarrowBad", sim::NandPart::kNand512W3A, {1, 20, 4095}, false},
                      // blocks around the session borders, two at the top
                      LayoutCase{"WideBad", sim::NandPart::kK9F5616, {2, 3, 74, 75, 76, 2046, 2047}, false},
                      LayoutCase{"Hynix", sim::NandPart::kHynix, {7}, false},
                      // marks ignored: the layout goes straight through the marked blocks
                      LayoutCase{"NoBadBlockCheck", sim::NandPart::kNand512W3A, {1, 20, 4095}, true}),
    [](const auto &param) { return std::string(param.param.name); });

// ---- single requests -------------------------------------------------------------

TEST_F(FlashRun, FlashReaderAloneGoesToBlockZeroWithoutALookup) {
  AllImages();
  Boot();
  // A run without images reads each block's first page as often as a run of
  // the flash reader alone, unless the latter looks for a position. (The
  // first run also creates the InfoBlock, which reads the flash too.)
  ASSERT_TRUE(Run(MODE_NO_BADBLOCK_CHECK));
  const uint64_t before = host::NandFlash().Counters(2).reads;
  ASSERT_TRUE(Run(MODE_NO_BADBLOCK_CHECK));
  const uint64_t emptyRun = host::NandFlash().Counters(2).reads - before;
  ASSERT_TRUE(Run(IMG_FLASHREADER));
  EXPECT_EQ(host::NandFlash().Counters(2).reads - before - emptyRun, emptyRun) << "a session lookup was made";
  EXPECT_EQ(info_.dwFlagsSuccessful, IMG_FLASHREADER);
  EXPECT_TRUE(Traced(EndLine(0x04, 0x04)));
  EXPECT_EQ(status_.size(), 1u);
  const dumpreader::Dump dump = Flash();
  ExpectFlashReaderHolds(dump, kReader);
  EXPECT_TRUE(dump.Sessions().sessions.empty());
  const dumpreader::InfoBlock info = dump.ReadInfoBlock();
  EXPECT_TRUE(info.magicOk);
  EXPECT_TRUE(info.agrees);
  EXPECT_EQ(info.words[2], dumpreader::kNoAddress);
  ExpectNoProtocolFault();
}

// Block 0 is the flash reader's own: rewriting it alone keeps every session,
// the first one right behind it included.
TEST_F(FlashRun, FlashReaderAloneKeepsTheSessionsBehindIt) {
  AllImages(1);
  Boot();
  ASSERT_TRUE(Run(0x3F));
  Image(kReader, 0x4000, 90);
  ASSERT_TRUE(Run(IMG_FLASHREADER)) << Raw();
  EXPECT_EQ(info_.dwFlagsSuccessful, IMG_FLASHREADER);
  const dumpreader::Dump dump = Flash();
  ExpectFlashReaderHolds(dump, kReader);
  ExpectFullChain(dump);
}

// A caller may leave out the status callback or its context: the callback is
// made only with both.
TEST_F(FlashRun, StatusCallbackIsMadeOnlyWithItsFunctionAndItsContext) {
  AllImages();
  Boot();
  for (bool withFunction : {false, true}) {
    SCOPED_TRACE(withFunction ? "no context" : "no function");
    info_ = UPDATE_INFO{1, L"Storage Card", IMG_FLASHREADER, withFunction ? &OnStatus : nullptr, nullptr,
                        withFunction ? nullptr : this, 0};
    status_.clear();
    EXPECT_TRUE(UpdateFlash(&info_));
    EXPECT_EQ(info_.dwFlagsSuccessful, IMG_FLASHREADER);
    EXPECT_TRUE(status_.empty());
  }
}

TEST_F(FlashRun, Wince0AloneIsPlacedAroundTheKeptWce1) {
  AllImages(1);
  Boot();
  ASSERT_TRUE(Run(0x3F));
  const std::vector<uint8_t> kept = File(kEboot);

  // New wince0 filling the old one's 71 blocks exactly (header page and data
  // end right at the kept WCE1 header), new root applications of other sizes:
  // app0's last byte alone in its last block, which app1 must not take.
  Image(kWce0, 71 * 0x4000 - 0x200, 50);
  Image(kApp0, 22 * 0x4000 - 0x1FF, 51);
  Image(kApp1, 0x4000, 52);
  ASSERT_TRUE(Run(IMG_WINCE0));
  EXPECT_TRUE(
      Traced("INFO: Flashing the requested image(s) requires to flash additional images too. This will be "
             "done automatically."));
  EXPECT_TRUE(Traced(EndLine(0x32, 0x32)));
  EXPECT_EQ(status_.size(), 3u);

  const dumpreader::Dump dump = Flash();
  ExpectFullChain(dump);
  ExpectNoProtocolFault();
}

// A larger wince0 would erase the start of the kept WCE1 session: the run
// refuses before anything is erased, the InfoBlock included. One byte more
// than the old one's 71 blocks hold is enough.
TEST_F(FlashRun, Wince0ThatWouldOverwriteTheKeptWce1IsRefusedBeforeAnythingIsErased) {
  AllImages(1);
  Boot();
  ASSERT_TRUE(Run(0x3F));
  const std::vector<uint8_t> before = RawFlash();

  Image(kWce0, 71 * 0x4000 - 0x200 + 1, 60);
  const dumpreader::Chain chain = Flash().Sessions();
  const dumpreader::Session *kept = Find(chain, kTagWce1);
  ASSERT_NE(kept, nullptr);
  char line[160];
  std::snprintf(
      line, sizeof line,
      "ERROR: wince0.nb0 (0x0011BE01 bytes) does not fit at 0x00004000: it would overwrite the WCE1 "
      "session at 0x%08X",
      kept->headerAddress);
  EXPECT_FALSE(Run(IMG_WINCE0));
  EXPECT_EQ(lastError_, ERR_UPD_POSITION);
  EXPECT_TRUE(Traced(line)) << line;
  EXPECT_EQ(info_.dwFlagsSuccessful, 0u);
  EXPECT_TRUE(Traced(EndLine(0x32, 0x00)));
  EXPECT_TRUE(status_.empty());
  EXPECT_TRUE(RawFlash() == before) << "the flash was changed";
  EXPECT_TRUE(Flash().ReadInfoBlock().agrees);
}

// A kept session whose header lies right where the image would open (WCE1 in
// block 1, where wince0 goes) is refused as well.
TEST_F(FlashRun, Wince0OverAKeptWce1InBlockOneIsRefused) {
  AllImages(1);
  Boot();
  ASSERT_TRUE(Run(IMG_FLASHREADER));  // the NAND layer up, the InfoBlock created
  ASSERT_TRUE(FlashImageFile(L"\\Storage Card\\wince1.nb0", 0x4000, kTagWce1, 0x100000, nullptr, nullptr));
  const std::vector<uint8_t> before = RawFlash();
  EXPECT_FALSE(Run(IMG_WINCE0));
  EXPECT_EQ(lastError_, ERR_UPD_POSITION);
  EXPECT_TRUE(Traced("ERROR: wince0.nb0 (0x00118003 bytes) does not fit at 0x00004000: it would overwrite the WCE1 "
                     "session at 0x00004000"))
      << Raw();
  EXPECT_TRUE(RawFlash() == before) << "the flash was changed";
}

// The first image of the chain, and the last one (placed behind the others
// as the run will place them), more than the 32 MB part holds below its
// InfoBlock.
TEST_F(FlashRun, ImageThatWouldReachTheInfoBlockIsRefused) {
  struct Case {
    const char *big;
    uint32_t size;
    DWORD flags;
    const char *line;
  } const kCases[] = {
      {kWce0, 0x1FF8000, IMG_WINCE0,
       "ERROR: wince0.nb0 (0x01FF8000 bytes) does not fit at 0x00004000: it would reach the InfoBlock at "
       "0x01FFC000"},
      // WCE0, WCE1 and WCE2 take two blocks each from block 1: WCE3 opens at 0x1C000.
      {kApp1, 0x1FE0000, IMG_WINCE0 | IMG_WINCE1 | IMG_ROOTAPP0 | IMG_ROOTAPP1,
       "ERROR: Zarnith_256M_1_t.mi (0x01FE0000 bytes) does not fit at 0x0001C000: it would reach the InfoBlock "
       "at 0x01FFC000"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.big);
    UsePart(sim::NandPart::kK9F5616);
    for (const char *file : {kWce0, kWce1, kApp0, kApp1}) Image(file, 0x4000, 70);
    Image(c.big, c.size, 71);
    Boot();
    EXPECT_FALSE(Run(c.flags));
    EXPECT_EQ(lastError_, ERR_UPD_POSITION);
    EXPECT_TRUE(status_.empty());
    EXPECT_TRUE(Traced(c.line)) << Raw();
    // Only the InfoBlock that the start-up created on the erased part is new.
    const dumpreader::Dump dump = Flash();
    EXPECT_TRUE(dump.Sessions().sessions.empty());
    EXPECT_TRUE(dump.ReadInfoBlock().magicOk);
  }
}

TEST_F(FlashRun, Wince1AndEbootShareTheSlotBehindWce0) {
  AllImages(1);
  Boot();
  ASSERT_TRUE(Run(0x3F));
  Image(kWce1, 0x30000, 80);
  Image(kEboot, 0x8000, 81);
  ASSERT_TRUE(Run(IMG_WINCE1 | IMG_EBOOT));
  EXPECT_TRUE(Traced(EndLine(0x39, 0x39)));
  EXPECT_EQ(info_.dwFlagsSuccessful, 0x39u);
  const dumpreader::Dump dump = Flash();
  ExpectFullChain(dump);

  // wince1 alone takes the slot under its own image parameter.
  ASSERT_TRUE(Run(IMG_WINCE1));
  ExpectSessionHolds(Flash(), kTagWce1, kWce1, 0x100000);
}

// A session of the tag family past WCE3 (the updater writes none) behind the
// chain is walked past: it is no chain session, and the run keeps and places
// the chain as without it.
TEST_F(FlashRun, SessionTaggedPastWce3IsWalkedPast) {
  AllImages(1);
  Boot();
  ASSERT_TRUE(Run(0x3F));
  const uint32_t end = Flash().Sessions().sessions.back().endAddress;
  ASSERT_TRUE(FlashImageFile(L"\\Storage Card\\wince1.nb0", end, kTagWce3 + 1, 0, nullptr, nullptr));
  ASSERT_TRUE(Run(IMG_WINCE1 | IMG_EBOOT)) << Raw();
  EXPECT_EQ(info_.dwFlagsSuccessful, 0x39u);
  const dumpreader::Dump dump = Flash();
  ExpectFullChain(dump);
  ASSERT_EQ(dump.Sessions().sessions.size(), 5u);
  EXPECT_EQ(dump.Sessions().sessions.back().tag, kTagWce3 + 1);

  // It is no session the run keeps: a larger app1 is written over its header.
  Image(kApp1, 0x31234 + 0x4000, 7);
  ASSERT_TRUE(Run(IMG_ROOTAPP0 | IMG_ROOTAPP1)) << Raw();
  const dumpreader::Dump after = Flash();
  ExpectSessionHolds(after, kTagWce3, kApp1, 0);
  ExpectInfoBlockDescribesChain(after);
  EXPECT_EQ(Find(after.Sessions(), kTagWce3 + 1), nullptr);
}

// The first image of the chain is placed in the chain as it stands before the
// run: when the session it goes behind is not there, the run refuses before
// the InfoBlock is erased, and the directory stays as it was.
TEST_F(FlashRun, Wince1WithoutWce0HasNoPositionAndErasesNothing) {
  UsePart(sim::NandPart::kK9F5616);
  AllImages();
  Boot();
  ASSERT_TRUE(Run(IMG_FLASHREADER));  // the InfoBlock created on the erased part
  const std::vector<uint8_t> before = RawFlash();
  EXPECT_FALSE(Run(IMG_WINCE1));
  EXPECT_EQ(lastError_, ERR_UPD_POSITION);
  EXPECT_TRUE(Traced("Could not get flash position to start!"));
  EXPECT_TRUE(Traced(EndLine(0x31, 0x00)));
  EXPECT_EQ(info_.dwFlagsSuccessful, 0u);
  EXPECT_TRUE(status_.empty());
  EXPECT_TRUE(RawFlash() == before) << "the flash was changed";
  EXPECT_TRUE(Flash().ReadInfoBlock().agrees);
}

// A kept session header that fails its ECC (two bits of a header torn by a
// power cut) ends the chain there for every lookup, and one whose two tag
// words name different sessions of the family is passed over whole as no
// session of either. An image to be placed behind such a header as the run's
// first chain image cannot be placed: the run refuses with the flash as it
// was. A header that the run itself rewrites first is no obstacle: wince0
// over a torn WCE0 header finishes, its root applications placed behind the
// kept WCE1.
TEST_F(FlashRun, DamagedKeptHeaderRefusesOnlyTheImageThatCannotBePlaced) {
  struct Case {
    const char *name;
    uint32_t tag;  // whose header is damaged
    bool torn;     // two data bits flipped; else word 2 names WCE3 (the page read without ECC)
    DWORD flags;
    bool finishes;
  } const kCases[] = {
      {"WCE1 torn", kTagWce1, true, IMG_ROOTAPP0, false},
      {"WCE1 tagged WCE1 and WCE3", kTagWce1, false, IMG_ROOTAPP0, false},
      {"WCE0 torn", kTagWce0, true, IMG_WINCE0, true},
  };
  UsePart(sim::NandPart::kK9F5616);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    BootOverAFullUpdate(std::string(c.name) + ".bin");
    const dumpreader::Chain chain = Flash().Sessions();
    const dumpreader::Session *damaged = Find(chain, c.tag);
    ASSERT_NE(damaged, nullptr);
    uint8_t *header = host::NandFlash().RawPage(damaged->headerAddress / 512);
    if (c.torn) {
      header[40] ^= 0x01;
      header[41] ^= 0x01;
      ASSERT_EQ(Flash().ReadPage(damaged->headerAddress).status, dumpreader::PageStatus::kFailed);
    } else {
      const uint32_t wce3 = kTagWce3;
      std::memcpy(header + 8, &wce3, 4);
      std::memset(header + 512, 0xFF, 16);
      ASSERT_EQ(Find(Flash().Sessions(), c.tag), nullptr);
    }
    const std::vector<uint8_t> before = RawFlash();
    if (c.finishes) {
      ASSERT_TRUE(Run(c.flags)) << Raw();
      ExpectFullChain(Flash());
    } else {
      EXPECT_FALSE(Run(c.flags));
      EXPECT_EQ(lastError_, ERR_UPD_POSITION);
      EXPECT_TRUE(Traced("Could not get flash position to start!"));
      EXPECT_TRUE(status_.empty());
      EXPECT_TRUE(RawFlash() == before) << "the flash was changed";
      EXPECT_TRUE(Flash().ReadInfoBlock().magicOk) << "the directory is gone";
    }
    ExpectNoProtocolFault();
    host::ShutdownBox();
  }
}

// A WCE0 header whose session would run past the end of the flash (its
// length word damaged) is no session to place wince1 behind: the run finds no
// position, as on an empty chain, rather than placing wince1 at the end.
TEST_F(FlashRun, Wce0HeaderWhoseSessionRunsPastTheFlashEndGivesNoPosition) {
  AllImages();
  Boot();
  const DWORD words[4] = {kTagWce0, 0xFFFF0000u, kTagWce0, 0};
  uint8_t *page = host::NandFlash().RawPage(NAND_BLOCK_SIZE / NAND_PAGE_SIZE);
  std::memset(page, 0, NAND_PAGE_SIZE);  // main area only: the page reads as one without ECC
  std::memcpy(page, words, sizeof words);
  EXPECT_FALSE(Run(IMG_WINCE1));
  EXPECT_EQ(lastError_, ERR_UPD_POSITION);
  EXPECT_TRUE(Traced("Could not get flash position to start!"));
  EXPECT_EQ(info_.dwFlagsSuccessful, 0u);
}

TEST_F(FlashRun, FailureInTheFirstRootApplicationLeavesNoHeaderForIt) {
  AllImages();
  Image(kApp0, 0x150000, 90);
  cfg_.fs.failReadPath = "\\Storage Card\\Zarnith_256M_0_t.mi";
  cfg_.fs.failReadAfterBytes = 0x100000;  // the second chunk cannot be read
  Boot();
  EXPECT_FALSE(Run(0x3F));
  EXPECT_EQ(lastError_, ERR_UPD_WRITE);
  EXPECT_TRUE(Traced("Zarnith_256M_0_t.mi not written."));
  EXPECT_EQ(info_.dwFlagsSuccessful, 0x0Fu);
  EXPECT_EQ(info_.dwFlags, IMG_ROOTAPP1);
  EXPECT_TRUE(Traced(EndLine(0x3F, 0x0F)));
  const dumpreader::Dump dump = Flash();
  ExpectSessionHolds(dump, kTagWce0, kWce0, 0x100000);
  ExpectSessionHolds(dump, kTagWce1, kEboot, 0x3F80000);
  const dumpreader::Chain chain = dump.Sessions();
  EXPECT_EQ(Find(chain, kTagWce2), nullptr);
  EXPECT_EQ(chain.sessions.size(), 2u);
  EXPECT_FALSE(dump.ReadInfoBlock().magicOk);
  ExpectNoProtocolFault();
}

TEST_F(FlashRun, EmptySetOnlyRebuildsTheInfoBlock) {
  AllImages(1);
  Boot();
  ASSERT_TRUE(Run(0x3F));
  const uint32_t top = part_.BlockCount() - 1;
  const sim::NandChip::BlockCounters before = host::NandFlash().Counters(top);
  const uint64_t programs = host::NandFlash().TotalPrograms();
  ASSERT_TRUE(Run(MODE_NO_BADBLOCK_CHECK));
  // Erased before the (empty) run and again by the rebuild, which writes its page.
  EXPECT_EQ(host::NandFlash().Counters(top).erases - before.erases, 2u);
  EXPECT_EQ(host::NandFlash().TotalPrograms() - programs, 2u) << "the InfoBlock page: main and spare area";
  EXPECT_TRUE(Traced(EndLine(0x00, 0x00)));
  EXPECT_TRUE(status_.empty());
  EXPECT_TRUE(progress_.empty());
  const dumpreader::Dump dump = Flash();
  ExpectSessionHolds(dump, kTagWce3, kApp1, 0);
  ExpectInfoBlockDescribesChain(dump);
}

TEST_F(FlashRun, NandThatDoesNotComeUpLeavesTheFlashUntouched) {
  AllImages();
  cfg_.nand.configWord = 0x70u;  // bit 0 clear: the controller is not set up for NAND
  Boot();
  const std::vector<uint8_t> before = RawFlash();
  EXPECT_FALSE(Run(IMG_WINCE0));
  EXPECT_EQ(lastError_, ERR_UPD_NAND_INIT);
  EXPECT_TRUE(Traced("ERROR initialising NAND flash"));
  EXPECT_TRUE(Traced(EndLine(0x32, 0x00)));
  EXPECT_TRUE(status_.empty());
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(RawFlash() == before);
}

TEST_F(FlashRun, PageBufferMissingIsANandInitFailure) {
  AllImages();
  cfg_.physAllocFailAt = 2;  // the verify buffer of the rebuild
  Boot();
  const std::vector<uint8_t> before = RawFlash();
  EXPECT_FALSE(Run(IMG_FLASHREADER));
  EXPECT_EQ(lastError_, ERR_UPD_NAND_INIT);
  EXPECT_TRUE(RawFlash() == before);
}

// A box left without an InfoBlock must not be told the update finished.
TEST_F(FlashRun, InfoBlockThatCannotBeWrittenFailsTheRun) {
  UsePart(sim::NandPart::kK9F5616);
  cfg_.nand.flashFile = (tmp_ / "flash.bin").string();
  AllImages();
  Boot();
  ASSERT_TRUE(Run(0x3F));
  const dumpreader::Chain chain = Flash().Sessions();
  ASSERT_NE(Find(chain, kTagWce3), nullptr);
  // Power cycle onto a flash whose top block still erases but no longer
  // programs, and whose blocks between it and the images no longer erase.
  std::string faults = "program-fail:block=2047";
  for (uint32_t block = Find(chain, kTagWce3)->endAddress / 0x4000; block < 2047; ++block)
    faults += ";erase-fail:block=" + std::to_string(block);
  AddFault(faults);
  Boot();
  EXPECT_FALSE(Run(IMG_ROOTAPP1));
  EXPECT_EQ(lastError_, ERR_UPD_WRITE);
  EXPECT_TRUE(Traced("ERROR: InfoBlock could not be written"));
  // A chip that reports failed erases makes the InfoBlock walk down to the
  // end of the sessions, block by block.
  EXPECT_GT(TraceCount("WARNING: InfoBlock bad - try another"), 100u);
  EXPECT_EQ(info_.dwFlagsSuccessful, IMG_ROOTAPP1);
  EXPECT_TRUE(Traced(EndLine(0x20, 0x20)));
  ExpectSessionHolds(Flash(), kTagWce3, kApp1, 0);
}

// An InfoBlock that does not erase must not outlive the run that rewrites the
// images it points at: the run fails before any image is written, whether
// the erase reports its failure or reports success and leaves the page as it
// was (then only the read after it shows the directory is still there).
TEST_F(FlashRun, InfoBlockThatCannotBeErasedFailsTheRunBeforeAnyImageIsWritten) {
  struct Case {
    const char *fault;
    uint64_t erases;      // of the failed run
    bool directoryKept;   // the old directory stays, byte for byte
  } const cases[] = {
      {"erase-fail:op=1", 1, false},  // the InfoBlock's, the first erase of the run
      {"erase-noop:block=2047", 2, true},
  };
  const uint32_t kTopBlock = 0x1FFC000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    UsePart(sim::NandPart::kK9F5616);
    cfg_.nand.faults = sim::NandFaultPlan();
    cfg_.nand.flashFile = (tmp_ / (std::string("flash-") + std::to_string(c.erases) + ".bin")).string();
    AllImages(1);
    Boot();
    ASSERT_TRUE(Run(0x3F));
    AllImages(2);
    AddFault(c.fault);
    Boot();
    const std::vector<uint8_t> before = RawFlash();
    EXPECT_FALSE(Run(0x3F));
    EXPECT_EQ(lastError_, ERR_UPD_WRITE);
    EXPECT_TRUE(Traced("ERROR: InfoBlock could not be cleared, no image written"));
    EXPECT_TRUE(Traced(EndLine(0x3F, 0x00)));
    EXPECT_TRUE(status_.empty());
    EXPECT_EQ(host::NandFlash().TotalPrograms(), 0u);
    EXPECT_EQ(host::NandFlash().TotalErases(), c.erases);
    const std::vector<uint8_t> after = RawFlash();
    const size_t kTopRaw = kTopBlock / 512 * 528;
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kTopRaw, after.begin())) << "only the top block changed";
    if (c.directoryKept) {
      EXPECT_TRUE(after == before);
      const dumpreader::InfoBlock info = Flash().ReadInfoBlock();
      EXPECT_TRUE(info.magicOk);
      EXPECT_TRUE(info.agrees) << "the directory that stays describes the old images";
    }
    ExpectNoProtocolFault();
    host::ShutdownBox();
  }
}

// A page whose ECC marker bit reads inverted on every read, after an earlier
// update: the old page reads as one without ECC, and the spare area of every
// page written there reads back differing in that bit. A page written there
// still reads whole to every reader, the boot loader included, so each run
// takes it where it is and finishes: the box boots the new release, read
// through the same faulty reads as from the clean flash. In the top block
// (the InfoBlock) the erased page also fails its ECC, which stops nothing.
TEST_F(FlashRun, PageThatReadsItsMarkerInvertedIsTakenAndTheRunFinishes) {
  struct Case {
    const char *name;
    const char *line;  // %X: the page's address
  } const kCases[] = {
      {"InfoBlock", "WARNING: InfoBlock at 0x%08X reads back without its ECC"},
      {"WCE1 header", "WARNING: Page at 0x%08X reads back without its ECC"},
      {"WCE0 data", "WARNING: Page at 0x%08X reads back without its ECC"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    UsePart(sim::NandPart::kK9F5616);
    cfg_.nand.faults = sim::NandFaultPlan();
    BootOverAFullUpdate(std::string(c.name) + ".bin");
    const dumpreader::Chain chain = Flash().Sessions();
    ASSERT_NE(Find(chain, kTagWce1), nullptr);
    const std::string name = c.name;
    const uint32_t address = name == "InfoBlock"     ? 0x1FFC000u
                             : name == "WCE1 header" ? Find(chain, kTagWce1)->headerAddress
                                                     : 0x4000u + 7 * 0x200u;
    const uint32_t page = address / 512;
    AddFault("bitflip:page=" + std::to_string(page) + ",bit=4216");  // spare byte 15, bit 0
    // The flash as the box's own reads see it.
    auto asRead = [&] {
      std::vector<uint8_t> raw = RawFlash();
      raw[size_t{page} * 528 + 527] ^= 0x01;
      std::string error;
      auto dump = dumpreader::Dump::FromBytes(std::move(raw), dumpreader::Options{part_, false}, &error);
      EXPECT_TRUE(dump.has_value()) << error;
      return std::move(*dump);
    };
    ASSERT_TRUE(asRead().ReadInfoBlock().agrees) << "the old release boots before the run";
    char line[96];
    std::snprintf(line, sizeof line, c.line, address);
    for (uint32_t seed : {10u, 20u}) {
      SCOPED_TRACE(seed);
      AllImages(seed);
      Boot();
      ASSERT_TRUE(Run(0x3F)) << Raw();
      EXPECT_TRUE(Traced(line)) << line;
      const dumpreader::Dump read = asRead();
      EXPECT_EQ(read.ReadPage(address).status, dumpreader::PageStatus::kNoEcc);
      ExpectFullChain(read);
      ExpectFullChain(Flash());
      ExpectNoProtocolFault();
      host::ShutdownBox();
    }
  }
}

// A NAND that stops answering while the old directory is cleared: nothing is
// known of the page then, so no image is written.
TEST_F(FlashRun, NandThatStopsAnsweringWhileTheInfoBlockIsClearedWritesNothing) {
  AllImages();
  // On an erased flash the first three operations create the InfoBlock; the
  // fourth erases it, and the transfer that reads it back never completes.
  AddFault("stuck:dma,op=4,count=1");
  Boot();
  EXPECT_FALSE(Run(0x3F));
  EXPECT_EQ(lastError_, ERR_UPD_WRITE);
  EXPECT_TRUE(Traced("ERROR: InfoBlock at 0x03FFC000 not readable - NAND not answering"));
  EXPECT_TRUE(Traced("ERROR: InfoBlock could not be cleared, no image written"));
  EXPECT_TRUE(status_.empty());
  EXPECT_EQ(host::NandFlash().TotalPrograms(), 2u) << "the InfoBlock's creation only";
  ExpectNoProtocolFault();
}

// A cell of the InfoBlock's page that takes no charge: the rebuild reads the
// page back and moves down, and a directory below the top good block is not
// the one the boot loader reads, so the run does not finish.
TEST_F(FlashRun, InfoBlockPageThatDoesNotProgramFailsTheRun) {
  AllImages();
  AddFault("weak-program:page=131040,bit=4,bits=2");  // the magic's first byte, 0x4F
  Boot();
  EXPECT_FALSE(Run(0x3F));
  EXPECT_EQ(lastError_, ERR_UPD_WRITE);
  EXPECT_EQ(info_.dwFlagsSuccessful, 0x3Fu);
  EXPECT_TRUE(Traced("ERROR: InfoBlock could not be written"));
  EXPECT_TRUE(Traced("ERROR: InfoBlock at 0x03FF8000 is below the highest good block 0x03FFC000"));
  EXPECT_FALSE(Flash().ReadInfoBlock().magicOk);
  ExpectNoProtocolFault();
}

// A NAND that stops answering at the end of a run, during the rebuild: a wait
// that times out is no bad block, so the InfoBlock is not tried lower, and a
// directory is never composed from header reads that timed out.
TEST_F(FlashRun, NandThatStopsAnsweringDuringTheRebuildFailsTheRun) {
  AllImages();
  Boot();
  ASSERT_TRUE(Run(0x3F));
  const uint64_t ops = host::NandFlash().TotalPrograms() + host::NandFlash().TotalErases();
  host::ShutdownBox();
  // The run ends with the WCE3 header's spare area (ops - 3); the rebuild then
  // reads the headers and erases (ops - 2) and programs (ops - 1) the InfoBlock.
  struct Case {
    std::string fault;
    const char *timeout;
  } const cases[] = {
      {"stuck:dma,op=" + std::to_string(ops - 3) + ",count=1", "ERROR: NAND not answering"},
      {"stuck:busy,op=" + std::to_string(ops - 2) + ",count=1", "ERROR: Erase - timeout (NAND busy)"},
      {"stuck:busy,op=" + std::to_string(ops - 1) + ",count=1", "ERROR: Timeout (NAND busy)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    cfg_.nand.faults = sim::NandFaultPlan();
    AddFault(c.fault);
    Boot();
    EXPECT_FALSE(Run(0x3F));
    EXPECT_EQ(lastError_, ERR_UPD_WRITE);
    EXPECT_EQ(info_.dwFlagsSuccessful, 0x3Fu);
    EXPECT_TRUE(Traced("ERROR: InfoBlock could not be written"));
    EXPECT_EQ(TraceCount(c.timeout), 1u);
    EXPECT_EQ(TraceCount("WARNING: InfoBlock bad - try another"), 0u);
    EXPECT_EQ(TraceCount("ERROR: NAND not answering - InfoBlock not written"), 1u);
    host::ShutdownBox();
  }
}

// A controller whose ack, xio-ack or DMA-complete bit never comes is not a
// bad block: the first wait that times out ends the InfoBlock walk, and the
// run fails at its first image within a few timeouts of box time instead of
// erasing its way down the whole device.
TEST_F(FlashRun, DeadControllerFailsWithinAFewTimeouts) {
  const uint64_t kWaitTimeoutNs = 0x1000000ull * 100u;  // NFC_WAIT_POLLS reads of 100 ns
  struct Case {
    const char *fault;
    DWORD error;
  } const cases[] = {
      {"stuck:ack", ERR_UPD_WRITE},
      {"stuck:xio", ERR_UPD_WRITE},
      {"stuck:dma", ERR_UPD_WRITE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    cfg_.nand.faults = sim::NandFaultPlan();
    UsePart(sim::NandPart::kNand512W3A);
    AllImages();
    AddFault(c.fault);
    Boot();
    const uint64_t start = host::Clock().NowNs();
    EXPECT_FALSE(Run(0x3F));
    const uint64_t took = host::Clock().NowNs() - start;
    EXPECT_EQ(lastError_, c.error);
    EXPECT_TRUE(Traced(EndLine(0x3F, 0)));
    EXPECT_EQ(TraceCount("WARNING: InfoBlock bad - try another"), 0u);
    EXPECT_EQ(TraceCount("ERROR: NAND not answering - InfoBlock not written"), 1u) << Raw();
    EXPECT_LT(took, 4 * kWaitTimeoutNs) << took;
    EXPECT_EQ(info_.dwFlagsSuccessful, 0u);
    host::ShutdownBox();
  }
}

}  // namespace
