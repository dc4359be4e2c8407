// UpdateFlash up to the end of its needed-file check: request rejections, the
// image set expansion, the RAM variant, the file check, and the end of the run.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "update/update.h"

namespace {

const char *const kAllFiles[] = {"flashreader.nb0",     "wince0.nb0",          "wince1.nb0",
                                 "eboot.nb0",           "Zarnith_256M_0_t.mi", "Zarnith_256M_1_t.mi",
                                 "Zarnith_128M_0_t.mi", "Zarnith_128M_1_t.mi"};

class UpdateFlashTest : public CardFixture {
 protected:
  // Every test runs against a card root named "Card"; Img() below is its "img" folder, the same
  // folder the default request names as L"Card\\img".
  void SetUp() override {
    CardFixture::SetUp();
    AddRoot("Card", true);
  }
  std::filesystem::path Img() { return Dir("Card") / "img"; }
  void WriteAllImages() {
    // 0x4000 bytes is exactly the smallest size the check accepts: the test further down passes
    // 0x4000 and rejects 0x3FFF as too small.
    for (const char *f : kAllFiles) WriteSized(Img() / f, 0x4000);
  }
  // Version 1 is the only version these tests show being accepted. dwFlagsSuccessful is preset to
  // 0xBAD so a test can see UpdateFlash overwrite it (the expansion test expects 0).
  UPDATE_INFO Request(DWORD flags, const WCHAR *dir = L"Card\\img") {
    UPDATE_INFO info = {};
    info.dwVersion = 1;
    info.pszImageDir = dir;
    info.dwFlags = flags;
    info.dwFlagsSuccessful = 0xBAD;
    return info;
  }
  // The lines that the needed-file check wrote (after "Check for needed files:"
  // up to the flashing run or the end of the run).
  static std::vector<std::string> CheckLines() {
    std::vector<std::string> all = Lines();
    // A request rejected before the check never writes the marker line, so this then returns an
    // empty list.
    auto it = std::find(all.begin(), all.end(), "Check for needed files:");
    std::vector<std::string> out;
    if (it == all.end()) return out;
    for (++it; it != all.end(); ++it) {
      // rfind with position 0 is a prefix test: collection stops at the first line that begins
      // with either end marker, and that line is not included.
      if (it->rfind("All files found", 0) == 0 || it->rfind("UpdateFlash()", 0) == 0) break;
      out.push_back(*it);
    }
    return out;
  }
};

TEST_F(UpdateFlashTest, RequestsRejectedBeforeAnythingElse) {
  Boot();
  struct Case {
    DWORD version, flags, error;
  } const cases[] = {{2, 0, ERR_UPD_VERSION}, {0, 0x3F, ERR_UPD_VERSION}, {1, 0, ERR_UPD_NO_FLAGS}};
  for (const Case &c : cases) {
    host::Debug().Clear();
    // The count is taken after Boot() and per case, so only allocations made by UpdateFlash itself
    // would show.
    uint32_t allocs = host::Phys().AllocCalls();
    UPDATE_INFO info = Request(c.flags);
    info.dwVersion = c.version;
    SetLastError(0);
    EXPECT_EQ(UpdateFlash(&info), 0);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(Raw(), "") << "no trace line";
    EXPECT_EQ(info.dwFlags, c.flags) << "the request is left alone";
    EXPECT_EQ(host::Phys().AllocCalls(), allocs) << "no page buffers obtained";
  }
}

TEST_F(UpdateFlashTest, RamQueryComesFirstAndItsFailureSelectsThe256MBNames) {
  cfg_.ramQueryFails = true;
  cfg_.ramQueryError = 0x32;
  Boot();
  UPDATE_INFO info = Request(0);
  info.dwVersion = 2;
  EXPECT_EQ(UpdateFlash(&info), 0);
  EXPECT_EQ(GetLastError(), ERR_UPD_VERSION);
  // The RAM query's failure line is the only trace, though the request is then refused for its
  // version: the query runs before the version check. The error code is printed in four hex
  // digits, so 0x32 appears as 0x0032.
  EXPECT_EQ(Raw(), "GetRamSize: KernelIoControl(IOCTL_HAL_QV_GET_RAMSIZE,...) failed (GLE=0x0032)\r\n");
  EXPECT_EQ(GetRamSize(), 0u);
}

struct RamCase {
  uint32_t ramSize;
  const char *variant;
};
// Only exactly 0x8000000 selects the 128M names. One byte below or above it, or 256 MiB, selects
// the 256M names.
const RamCase kRamCases[] = {
    {0x8000000, "128M"}, {0x10000000, "256M"}, {0x7FFFFFF, "256M"}, {0x8000001, "256M"}};

TEST_F(UpdateFlashTest, OnlyExactly128MBSelectsThe128MBNames) {
  for (const RamCase &c : kRamCases) {
    cfg_.ramSize = c.ramSize;
    Boot();
    EXPECT_EQ(GetRamSize(), c.ramSize);
    // A request for one root application expands to both (0x10 becomes 0x30 in the expansion
    // table), so two missing files are traced.
    UPDATE_INFO info = Request(IMG_ROOTAPP0);
    EXPECT_EQ(UpdateFlash(&info), 0);
    std::string v = c.variant;
    EXPECT_EQ(CheckLines(),
              (std::vector<std::string>{"File not found: \\Card\\img\\Zarnith_" + v + "_0_t.mi",
                                        "File not found: \\Card\\img\\Zarnith_" + v + "_1_t.mi"}))
        << c.ramSize;
  }
}

struct ExpansionCase {
  DWORD flags;
  DWORD expanded;
  bool info;
};
// Each case gives the requested flags, the flags after masking and expansion, and whether the INFO
// notice appears. Bits above 0x3F are dropped, so 0x1003F becomes 0x3F and 0xFFFFFF02 behaves as
// 0x02, which expands to 0x32. The notice appears only when expansion added bits: 0x31 stays 0x31
// and prints none, while 0x01 grows to 0x31 and prints it.
const ExpansionCase kExpansionCases[] = {{0x04, 0x04, false},     {0x20, 0x20, false}, {0x10, 0x30, true},
                                         {0x02, 0x32, true},      {0x08, 0x38, true},  {0x01, 0x31, true},
                                         {0x31, 0x31, false},     {0x3F, 0x3F, false}, {0x1003F, 0x3F, false},
                                         {0xFFFFFF02, 0x32, true}};

// With an empty image folder every file of the expanded set is reported
// missing, in plan order, so the trace shows exactly what was expanded.
TEST_F(UpdateFlashTest, ImageSetIsMaskedAndExpandedByTheDependencyRule) {
  static const char *const kOrder[] = {"flashreader.nb0", "wince0.nb0",          "wince1.nb0",
                                       "eboot.nb0",       "Zarnith_256M_0_t.mi", "Zarnith_256M_1_t.mi"};
  // Index i of kBits pairs with index i of kOrder. Both list the images in plan order, using the
  // root application names that the default box configuration selects.
  static const DWORD kBits[] = {IMG_FLASHREADER, IMG_WINCE0,   IMG_WINCE1,
                                IMG_EBOOT,       IMG_ROOTAPP0, IMG_ROOTAPP1};
  Boot();
  for (const ExpansionCase &c : kExpansionCases) {
    SCOPED_TRACE(c.flags);
    host::Debug().Clear();
    // The live count is taken per case, so a page buffer left over by one call would show in that
    // same case.
    size_t live = host::Phys().LiveBlocks();
    UPDATE_INFO info = Request(c.flags);
    SetLastError(0);
    EXPECT_EQ(UpdateFlash(&info), 0);
    EXPECT_EQ(GetLastError(), ERR_UPD_FILE);
    EXPECT_EQ(info.dwFlags, c.expanded);
    EXPECT_EQ(info.dwFlagsSuccessful, 0u);
    EXPECT_EQ(host::Phys().LiveBlocks(), live) << "page buffers released";

    std::string expected;
    if (c.info)
      expected +=
          "\r\n\r\nINFO: Flashing the requested image(s) requires to flash additional images too. This will "
          "be done "
          "automatically.\r\n\r\n";
    expected += "Check for needed files:\r\n";
    // Only the bits set in the expanded mask produce a line, in kOrder's order. For example, 0x32
    // yields three lines.
    for (int i = 0; i < 6; ++i)
      if (c.expanded & kBits[i])
        expected += std::string("File not found: \\Card\\img\\") + kOrder[i] + "\r\n";
    char end[128];
    // The closing line prints the expanded mask in four hex digits and shows dwFlagsSuccessful as
    // 0 after a failed check.
    snprintf(end, sizeof end,
             "UpdateFlash() pUpdateInfo->dwFlags=0x%04X  pUpdateInfo->dwFlagsSuccessful=0x0000\r\n",
             c.expanded);
    expected += end;
    EXPECT_EQ(Raw(), expected);
  }
}

// A passed check goes on to the flashing run; on a box without a NAND
// controller that run stops at once, which ends the run here.
TEST_F(UpdateFlashTest, PassedCheckTracesEveryFileFoundInPlanOrderAndGoesOn) {
  WriteAllImages();
  Boot();
  size_t live = host::Phys().LiveBlocks();
  UPDATE_INFO info = Request(0x3F);
  EXPECT_EQ(UpdateFlash(&info), 0);
  // All six files pass, so the run reaches flashing, and ERR_UPD_NAND_INIT shows where it stopped.
  EXPECT_EQ(GetLastError(), ERR_UPD_NAND_INIT);
  EXPECT_EQ(
      CheckLines(),
      (std::vector<std::string>{
          "File found: \\Card\\img\\flashreader.nb0", "File found: \\Card\\img\\wince0.nb0",
          "File found: \\Card\\img\\wince1.nb0", "File found: \\Card\\img\\eboot.nb0",
          "File found: \\Card\\img\\Zarnith_256M_0_t.mi", "File found: \\Card\\img\\Zarnith_256M_1_t.mi"}));
  std::vector<std::string> lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "All files found. Start flashing..."), lines.end());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "UpdateFlash() pUpdateInfo->dwFlags=0x003F  pUpdateInfo->dwFlagsSuccessful=0x0000");
  EXPECT_EQ(host::Phys().LiveBlocks(), live) << "page buffers released";
}

TEST_F(UpdateFlashTest, CheckExaminesEveryFileAndReportsEachFailure) {
  // The check does not stop at the first failure. Each of the six files gets its own line: too
  // small, not found or found.
  WriteSized(Img() / "flashreader.nb0", 0x4000);  // exactly the minimum passes
  WriteSized(Img() / "wince0.nb0", 0x3FFF);       // one byte short
  WriteSized(Img() / "Zarnith_256M_0_t.mi", 0x100000);
  Boot();
  SetLastError(0);
  // The third argument is FALSE here, and the root applications checked are the 256M names.
  EXPECT_EQ(CheckImageFiles(0x3F, L"Card\\img", FALSE), 0);
  EXPECT_EQ(GetLastError(), ERR_UPD_FILE);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "File found: \\Card\\img\\flashreader.nb0", "ERROR: file to small: \\Card\\img\\wince0.nb0",
                "File not found: \\Card\\img\\wince1.nb0", "File not found: \\Card\\img\\eboot.nb0",
                "File found: \\Card\\img\\Zarnith_256M_0_t.mi",
                "File not found: \\Card\\img\\Zarnith_256M_1_t.mi"}));
  EXPECT_EQ(host::LiveHandles(), 0u) << "every opened file is closed";

  // The code stays when files after the failed one open (which sets the
  // last error to 0, as Windows does).
  WriteSized(Img() / "Zarnith_256M_1_t.mi", 0x100000);
  SetLastError(0);
  // wince0.nb0 is still one byte short, so the error code it set must survive the two root
  // application files that open after it.
  EXPECT_EQ(CheckImageFiles(IMG_WINCE0 | IMG_ROOTAPP0 | IMG_ROOTAPP1, L"Card\\img", FALSE), 0);
  EXPECT_EQ(GetLastError(), ERR_UPD_FILE) << "wince0's code, though the root applications after it open";

  host::Debug().Clear();
  SetLastError(0x1234);
  // A mask of 0 checks nothing and passes.
  EXPECT_EQ(CheckImageFiles(0, L"Card\\img", FALSE), 1);
  EXPECT_EQ(CheckImageFiles(IMG_FLASHREADER | IMG_ROOTAPP0, L"Card\\img", FALSE), 1);
  EXPECT_EQ(GetLastError(), 0u) << "a passed check sets no error code; the files that opened left 0";
  // Bit 0x40 is outside the six known bits. It is refused with an internal-error line rather than
  // treated as a file.
  EXPECT_EQ(CheckImageFiles(0x40, L"Card\\img", FALSE), 0);
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(), "Internal error checking files!");
}

// The flash reader goes header-less into block 0; the WCE0 session begins in
// block 1, so a reader larger than one block is refused before anything is written.
TEST_F(UpdateFlashTest, FlashReaderLargerThanOneBlockIsRefused) {
  // One byte more than a block, judged by the trace below.
  WriteSized(Img() / "flashreader.nb0", 0x4001);
  Boot();
  SetLastError(0);
  EXPECT_EQ(CheckImageFiles(IMG_FLASHREADER, L"Card\\img", FALSE), 0);
  EXPECT_EQ(GetLastError(), ERR_UPD_FILE);
  EXPECT_EQ(Raw(), "ERROR: flash reader larger than one block: \\Card\\img\\flashreader.nb0\r\n");
  UPDATE_INFO info = Request(IMG_FLASHREADER);
  // UpdateFlash stops at the same check, and the mask stays 0x0004 because the flash reader needs
  // no other images.
  EXPECT_EQ(UpdateFlash(&info), 0);
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(),
            "UpdateFlash() pUpdateInfo->dwFlags=0x0004  pUpdateInfo->dwFlagsSuccessful=0x0000");
}

// The size limits, taken on the whole 64-bit size: a file of 4 GiB and more
// whose low word alone would pass is refused. The large files are sparse.
TEST_F(UpdateFlashTest, SizeLimitsAreCheckedOnTheWholeSize) {
  const uint64_t k4G = 0x100000000ull;
  const struct {
    const char *file;
    DWORD flag;
    uint64_t size;
    const char *line;
  } kCases[] = {
      {"wince0.nb0", IMG_WINCE0, 0x4000000, "File found: "},  // exactly the largest image
      {"wince0.nb0", IMG_WINCE0, 0x4000001, "ERROR: file larger than the flash: "},
      {"wince0.nb0", IMG_WINCE0, k4G + 0x4000, "ERROR: file larger than the flash: "},
      {"wince0.nb0", IMG_WINCE0, k4G, "ERROR: file larger than the flash: "},  // low word 0, not "to small"
      {"flashreader.nb0", IMG_FLASHREADER, k4G + 0x4000, "ERROR: flash reader larger than one block: "},
  };
  Boot();
  for (const auto &c : kCases) {
    // The file is created empty and then resized, making it sparse, so sizes past 4 GiB cost no
    // disk space.
    WriteSized(Img() / c.file, 0);
    std::filesystem::resize_file(Img() / c.file, c.size);
    host::Debug().Clear();
    EXPECT_EQ(CheckImageFiles(c.flag, L"Card\\img", FALSE), c.line[0] == 'F') << c.size;
    EXPECT_EQ(Lines(), std::vector<std::string>{std::string(c.line) + "\\Card\\img\\" + c.file}) << c.size;
    // The file is removed because the next case may reuse the same name.
    std::filesystem::remove(Img() / c.file);
  }
}

TEST_F(UpdateFlashTest, ImageFolderNamedInAnotherCaseOrAsSubFolder) {
  // The files are stored in cases other than the ones the check asks for.
  WriteSized(Dir("Card") / "Release" / "Sub" / "WINCE0.NB0", 0x4000);
  WriteSized(Dir("Card") / "Release" / "Sub" / "ZARNITH_128M_0_T.MI", 0x4000);
  WriteSized(Dir("Card") / "Release" / "Sub" / "zarnith_128m_1_t.mi", 0x4000);
  Boot();
  // With TRUE as the third argument, the 128M root application names are the ones checked. The
  // found lines keep the request's spelling of the folder and the check's own spelling of each
  // file name.
  EXPECT_EQ(CheckImageFiles(0x32, L"card\\RELEASE\\sub", TRUE), 1);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"File found: \\card\\RELEASE\\sub\\wince0.nb0",
                                               "File found: \\card\\RELEASE\\sub\\Zarnith_128M_0_t.mi",
                                               "File found: \\card\\RELEASE\\sub\\Zarnith_128M_1_t.mi"}));
}

TEST_F(UpdateFlashTest, ImageFolderOutsideTheCardIsNotFound) {
  WriteSized(tmp_ / "outside" / "wince1.nb0", 0x4000);
  WriteSized(Img() / "wince1.nb0", 0x4000);
  // The link inside the card points to a folder outside it.
  std::filesystem::create_symlink(tmp_ / "outside", Dir("Card") / "link");
  Boot();
  const WCHAR *dirs[] = {L"Card\\..\\..\\outside", L"Card\\img\\..\\..\\outside", L"Card\\link",
                         L"..\\outside", L"Card\\img\\..\\img"};
  for (const WCHAR *dir : dirs) {
    host::Debug().Clear();
    EXPECT_EQ(CheckImageFiles(IMG_WINCE1, dir, FALSE), 0);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0].rfind("File not found: ", 0), 0u) << Lines()[0];
  }
}

// An image path that does not fit 100 characters is never opened, even when
// a file of the cut name exists.
TEST_F(UpdateFlashTest, ImagePathTooLongCountsAsNotFound) {
  // The full path is 6 + 78 + 1 + 15 = 100 characters, which does not fit. The trace shows it cut
  // to "flashreader.nb", and that file is not opened even though it exists.
  const std::string dir78(78, 'd');  // "\Card\<78>\flashreader.nb0" is 100 characters
  WriteSized(Dir("Card") / dir78 / "flashreader.nb", 0x4000);
  WriteSized(Dir("Card") / dir78 / "flashreader.nb0", 0x4000);
  Boot();
  std::wstring wdir = L"Card\\" + std::wstring(78, L'd');
  SetLastError(0);
  EXPECT_EQ(CheckImageFiles(IMG_FLASHREADER, wdir.c_str(), FALSE), 0);
  EXPECT_EQ(GetLastError(), ERR_UPD_FILE);
  EXPECT_EQ(Raw(), "File not found: \\Card\\" + dir78 + "\\flashreader.nb\r\n");

  // One character less fits and opens.
  const std::string dir77(77, 'e');
  WriteSized(Dir("Card") / dir77 / "flashreader.nb0", 0x4000);
  // Booting again starts the second check afresh after the new file is written.
  Boot();
  std::wstring wdir77 = L"Card\\" + std::wstring(77, L'e');
  EXPECT_EQ(CheckImageFiles(IMG_FLASHREADER, wdir77.c_str(), FALSE), 1);
}

}  // namespace
