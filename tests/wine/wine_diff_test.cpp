// The same cases on the simulated Linux box and on the box program's Windows
// build under Wine (tests/wine/wine_compare.h): byte-identical flash files,
// records, traces and summaries, and the same exit status. Wine is a Win32 we
// did not write: where the two differ, our Linux layer (host/) or the
// Windows-side layer (winbox/) does not behave as the box's platform does.
// The cards include what a user can make and Windows cannot hold: names
// Windows refuses or maps, links leading off the card, a FIFO for an image;
// and two Wine runs at once from one card.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/qfu/qfu_harness.h"
#include "tests/wine/wine_compare.h"

namespace {

namespace fs = std::filesystem;
using qfutest::RunQfu;
using winetest::BoxRun;
using winetest::RunSetup;

// A sample card in `dir`/`volume`, its images in the subfolder `store` ("" for the top).
std::string SampleCard(const std::string &dir, const std::string &volume, const std::string &store = "") {
  const std::string card = dir + "/" + volume;
  std::vector<std::string> args = {"media", "new", card};
  if (!store.empty()) args.insert(args.end(), {"--store", store});
  const qfutest::Result r = RunQfu(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return card;
}

void WriteConfig(const std::string &card, const std::string &store) {
  qfutest::WriteFile(card + "/flashing.txt", "mode 0x07\r\nstore " + store + "\r\n");
}

// Moves `name` off the card and leaves a link to it in its place.
void LinkOff(const std::string &dir, const std::string &card, const std::string &name) {
  fs::create_directories(dir + "/outside");
  fs::rename(card + "/" + name, dir + "/outside/" + name);
  fs::create_symlink(dir + "/outside/" + name, card + "/" + name);
}

// The images of a card moved into `folder` on it, and flashing.txt pointing there.
void MoveImages(const std::string &card, const std::string &folder, const std::string &store) {
  fs::create_directories(folder);
  for (const fs::directory_entry &e : fs::directory_iterator(card))
    if (e.path().filename() != "flashing.txt" && e.is_regular_file())
      fs::rename(e.path(), fs::path(folder) / e.path().filename());
  WriteConfig(card, store);
}

struct Case {
  const char *name;
  const char *part;
  bool earlier;  // the flash holds an earlier update, over factory bad block 100
  void (*make)(const std::string &dir, RunSetup *setup);
  int status;       // qfu's exit status on both boxes
  bool concurrent;  // two Wine runs at once, each on its own flash file
};

void Sample(const std::string &dir, RunSetup *setup) {
  setup->media = {SampleCard(dir, "SDMemory")};
}

const Case kCases[] = {
    {"SampleCard", "nand512", false, Sample, 0, false},
    {"OverAnEarlierUpdateWithAFactoryBadBlock", "nand512", true, Sample, 0, false},
    {"SixteenBitPart", "k9f5616", false, Sample, 0, false},
    {"MissingImage", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       setup->media = {SampleCard(dir, "SDMemory")};
       fs::remove(setup->media[0] + "/wince1.nb0");
     },
     1, false},
    {"ImageThatFailsToWrite", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       setup->extra = {"--fault", "program-fail:op=40"};
     },
     1, false},
    {"PowerCut", "k9f5616", true,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       setup->extra = {"--fault", "powercut:op=300"};
     },
     99, false},
    {"PowerCutOnTheLastOperation", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       setup->extra = {"--fault", "powercut-clean:op=8311"};
     },
     99, false},
    {"NoCard", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       fs::create_directories(dir + "/SDMemory");
       setup->media = {dir + "/SDMemory"};
     },
     2, false},
    {"UserClosesTheDialog", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       setup->extra = {"--escape-at", "\\SDMemory\\wince1.nb0"};
     },
     0, false},
    {"TwoWineRunsAtOnceFromOneCard", "nand512", false, Sample, 0, true},
    // Links leading off the card are not followed; one inside it is.
    {"ImageLinkedOffTheCard", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       LinkOff(dir, setup->media[0], "wince1.nb0");
     },
     1, false},
    {"ConfigLinkedOffTheCard", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       LinkOff(dir, setup->media[0], "flashing.txt");
     },
     2, false},
    {"StoreFolderLinkedOffTheCard", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       MoveImages(setup->media[0], dir + "/outside/rel", "SDMemory\\rel");
       fs::create_directory_symlink(dir + "/outside/rel", setup->media[0] + "/rel");
     },
     1, false},
    {"StoreFolderLinkedOnTheCard", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       MoveImages(setup->media[0], setup->media[0] + "/real", "SDMemory\\rel");
       fs::create_directory_symlink("real", setup->media[0] + "/rel");
     },
     0, false},
    {"LinksInALoopOnTheCard", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       MoveImages(setup->media[0], setup->media[0] + "/rel", "SDMemory\\loop\\loop\\rel");
       fs::create_directory_symlink(".", setup->media[0] + "/loop");
       fs::create_directory_symlink("..", setup->media[0] + "/rel/up");
     },
     0, false},
    // Windows drops a trailing dot and takes '/' and "." as it pleases; the box does not.
    {"StoreFolderWithATrailingDot", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       MoveImages(setup->media[0], setup->media[0] + "/rel", "SDMemory\\rel.");
     },
     1, false},
    {"StoreFolderIsTheDot", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       WriteConfig(setup->media[0], "SDMemory\\.");
     },
     1, false},
    {"StoreFolderStepsBackBetweenSlashes", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       WriteConfig(setup->media[0], "SDMemory/../SDMemory");
     },
     1, false},
    {"StoreFolderWithSlashes", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       MoveImages(setup->media[0], setup->media[0] + "/a/b", "SDMemory/a//b");
     },
     0, false},
    // Names Windows cannot hold, on volumes listed before the card's and on the card's own.
    {"DeviceNamesAsVolumes", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       for (const char *name : {"nul", "aux", "prn", "com1", "lpt1", "CON.txt"}) {
         fs::create_directories(dir + "/" + name);
         setup->media.push_back(dir + "/" + name);
       }
       setup->media.push_back(SampleCard(dir, "con"));
     },
     0, false},
    {"CharactersWindowsCannotHoldInVolumes", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       for (const char *name : {"q\"*?<>|", "dot.", "space ", "new\nline", "stray\xff"}) {
         fs::create_directories(dir + "/" + name);
         setup->media.push_back(dir + "/" + name);
       }
       setup->media.push_back(SampleCard(dir, "card\"*?<>|\n\xe9 ."));
     },
     0, false},
    {"Latin1StoreFolder", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       MoveImages(setup->media[0], setup->media[0] + "/caf\xe9", "SDMemory\\caf\xe9");
     },
     0, false},
    // FAT matches names in any case: ASCII, and Latin-1 (a raw byte or UTF-8 on the host).
    {"NamesInOtherCase", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       const std::string folder = setup->media[0] + "/Rel\xc9 CAF\xc3\x89";
       MoveImages(setup->media[0], folder, "SDMemory\\REL\xe9 caf\xe9");
       for (const fs::directory_entry &e : fs::directory_iterator(folder)) {
         std::string upper = e.path().filename().string();
         for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         fs::rename(e.path(), folder + "/" + upper);
       }
     },
     0, false},
    {"ImageThatIsAFifo", "nand512", false,
     [](const std::string &dir, RunSetup *setup) {
       Sample(dir, setup);
       fs::remove(setup->media[0] + "/wince1.nb0");
       ASSERT_EQ(mkfifo((setup->media[0] + "/wince1.nb0").c_str(), 0644), 0);
     },
     1, false},
};

class WineDiffTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    dir_ = qfutest::MakeScratchDir();
    // An earlier card of other image sizes, for the updates over it.
    ASSERT_EQ(RunQfu({"media", "new", dir_ + "/earlier/SDMemory", "--sizes", "16k,wince0=300k"}).status, 0);
  }
  static void TearDownTestSuite() { qfutest::RemoveTree(dir_); }
  static std::string dir_;
};
std::string WineDiffTest::dir_;

TEST_P(WineDiffTest, LinuxBoxAndWineAgree) {
  const Case &c = GetParam();
  const std::string here = dir_ + "/" + c.name;
  RunSetup setup;
  setup.part = c.part;
  setup.start = here + "/start.bin";
  fs::create_directories(here + "/card");
  c.make(here + "/card", &setup);
  {
    std::vector<std::string> args = {"flash", "new", setup.start, "--part", c.part};
    if (c.earlier) args.insert(args.end(), {"--bad-blocks", "100"});
    ASSERT_EQ(RunQfu(args).status, 0);
  }
  if (c.earlier) {
    const qfutest::Result r =
        RunQfu({"run", "--media", dir_ + "/earlier/SDMemory", "--flash", setup.start, "--part", c.part});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const BoxRun linux = winetest::RunOn(setup, "linux", here + "/linux");
  ASSERT_EQ(linux.result.status, c.status) << linux.result.out << linux.result.err;
  ASSERT_NE(linux.record.find("\ntrace \""), std::string::npos) << "the Linux run recorded no debug output";
  std::vector<BoxRun> wine(c.concurrent ? 2 : 1);
  std::vector<std::thread> runs;
  for (size_t i = 0; i < wine.size(); ++i)
    runs.emplace_back(
        [&, i] { wine[i] = winetest::RunOn(setup, "wine", here + "/wine" + std::to_string(i)); });
  for (std::thread &t : runs) t.join();
  for (size_t i = 0; i < wine.size(); ++i) {
    for (const std::string &d : winetest::Differences(linux, wine[i]))
      ADD_FAILURE() << "wine run " << i << ": " << d;
  }
}

// The card's view holds at most 50000 files and folders within the box's
// reach: a larger card is refused before the box starts, as bad input.
TEST(WineCard, CardLargerThanItsViewIsRefused) {
  const std::string dir = qfutest::MakeScratchDir();
  const std::string card = SampleCard(dir, "SDMemory");
  fs::create_directories(card + "/many");
  for (int i = 0; i < 50000; ++i) qfutest::WriteFile(card + "/many/" + std::to_string(i), "");
  ASSERT_EQ(RunQfu({"flash", "new", dir + "/flash.bin"}).status, 0);
  const qfutest::Result r = RunQfu({"run", "--box", "wine", "--media", card, "--flash", dir + "/flash.bin"});
  EXPECT_EQ(r.status, 65) << r.err;
  EXPECT_NE(r.err.find("more than 50000 files and folders within the box's reach"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("box program under Wine ended"), std::string::npos) << r.err;
  qfutest::RemoveTree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, WineDiffTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

}  // namespace
