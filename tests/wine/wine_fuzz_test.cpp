// Random cases on both boxes (tests/wine/wine_compare.h): cards with names
// and links Windows cannot hold or would take otherwise, configurations,
// parts, RAM sizes, Escape and flash faults, each case from its own seed.
// QFU_WINE_FUZZ_SEED is the first seed (1 by default) and
// QFU_WINE_FUZZ_CASES the number of cases (the CI budget below by default);
// every difference names its seed, which alone makes the case again:
//   QFU_WINE_FUZZ_SEED=N QFU_WINE_FUZZ_CASES=1 build/dev/tests/wine/test_wine --gtest_filter=WineFuzz.*
// QFU_WINE_FUZZ_KEEP=1 keeps the cases' folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/qfu/qfu_harness.h"
#include "tests/wine/wine_compare.h"

namespace {

namespace fs = std::filesystem;
using qfutest::RunQfu;

// The CI budget: 20 cases, 2.5 to 4 minutes (5.5 to 10 cases a minute on
// the shared 2-core build machine).
constexpr uint64_t kCiCases = 20;

uint64_t EnvNumber(const char *name, uint64_t fallback) {
  const char *v = std::getenv(name);
  // Unset or empty gives the fallback; text without leading digits gives 0 from strtoull, and a
  // case count of 0 runs no case.
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

class Dice {
 public:
  // The seed is multiplied in 64 bits and then cast to the generator's 32-bit seed type, so seed 1
  // gives 2654435762. Every draw of a case comes from this one generator, so the order of the
  // draws in MakeCase decides what each seed builds: adding or reordering a draw changes the case
  // every seed makes.
  explicit Dice(uint64_t seed) : rng_(static_cast<std::mt19937::result_type>(seed * 2654435761u + 1)) {}
  // Gives 0 to n-1; n must not be 0.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  // True for 35 of the 100 values of Below(100) when percent is 35.
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  template <class T>
  const T &Pick(const std::vector<T> &from) {
    // Returns a reference into `from`, so `from` must not be empty and must outlive the use of the
    // result.
    return from[Below(static_cast<uint32_t>(from.size()))];
  }

 private:
  std::mt19937 rng_;
};

// Volume and folder names: the box's own, and what Windows cannot hold or maps.
const std::vector<std::string> kNames = {"SDMemory",  "Storage Card", "con",  "CON.txt", "aux",
                                         "lpt1",      "q\"*?<>|",     "dot.", "space ",  "new\nline",
                                         "stray\xff", "caf\xe9",      "rel",  "a.b",     "UPPER"};

// A name for a line of output: control bytes and bytes past ASCII as \xNN.
std::string Shown(const std::string &text) {
  // Keeps one line of output per case even for names holding newlines or Latin-1 bytes.
  std::string out;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char hex[8];
      // Two lowercase hex digits, so a newline shows as \x0a and 0xff as \xff; the five bytes of
      // "\xNN" plus its terminator fit in hex.
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

// Folds byte by byte with std::tolower, so it matches "rel" with "REL" but, under the C locale,
// not 0xe9 with 0xc9.
bool SameFolded(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A random case in `dir`: the card(s), the start flash, the options.
winetest::RunSetup MakeCase(Dice &dice, const std::string &dir, std::string *about) {
  winetest::RunSetup setup;
  setup.part = dice.Chance(75) ? "nand512" : "k9f5616";
  // Volumes: 1 to 3, one of them the card.
  std::vector<std::string> volumes;
  const uint32_t count = 1 + dice.Below(3);
  // Redraws until `count` names differ under folding, so no two volumes can be the same folder on
  // a case-blind card.
  while (volumes.size() < count) {
    const std::string name = dice.Pick(kNames);
    bool taken = false;
    for (const std::string &v : volumes) taken = taken || SameFolded(v, name);
    if (!taken) volumes.push_back(name);
  }
  // Only this volume gets images and flashing.txt; the others stay empty folders.
  const uint32_t cardAt = dice.Below(count);
  const std::vector<std::string> modes = {"0x7",  "0x3",  "0x2",     "0x1", "0x4",
                                          "0x20", "0x3f", "0x10007", "0x0"};
  const std::string mode = dice.Pick(modes);
  // 70% "16k"; otherwise a second draw splits the rest into 15% "16k,wince0=300k" and 15% empty,
  // which leaves the option out. That second draw happens only when the first fails.
  const std::string sizes = dice.Chance(70) ? "16k" : dice.Chance(50) ? "16k,wince0=300k" : "";
  *about = setup.part + ", volumes";
  for (uint32_t i = 0; i < count; ++i) {
    const std::string card = dir + "/card/" + volumes[i];
    setup.media.push_back(card);
    *about += " '" + volumes[i] + "'" + (i == cardAt ? "*" : "");
    if (i != cardAt) {
      fs::create_directories(card);
      continue;
    }
    std::vector<std::string> args = {"media", "new", card, "--mode", mode};
    if (!sizes.empty()) args.insert(args.end(), {"--sizes", sizes});
    const qfutest::Result r = RunQfu(args);
    // EXPECT rather than ASSERT, so a failed card still goes on to both boxes and both see the
    // same input.
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const std::string card = setup.media[cardAt], volume = volumes[cardAt];
  *about += ", mode " + mode + (sizes.empty() ? "" : ", sizes " + sizes);
  std::vector<std::string> images;
  for (const fs::directory_entry &e : fs::directory_iterator(card))
    if (e.path().filename() != "flashing.txt") images.push_back(e.path().filename().string());
  // directory_iterator order is unspecified, so sorting makes Pick choose the same image for the
  // same seed.
  std::sort(images.begin(), images.end());
  // The image folder: the top, or a subfolder named in one of many ways.
  std::string folder = card;
  // Chance is drawn first, so it draws even when there are no images, and the order of draws stays
  // fixed.
  if (dice.Chance(50) && !images.empty()) {
    const std::string sub = dice.Pick(kNames);
    folder = card + "/" + sub;
    fs::create_directories(folder);
    for (const std::string &image : images) fs::rename(card + "/" + image, folder + "/" + image);
    // Six spellings Windows would take as one folder: backslash, slash, doubled backslash,
    // trailing dot, a step back through "..", and "/./".
    const std::vector<std::string> stores = {volume + "\\" + sub,
                                             volume + "/" + sub,
                                             volume + "\\\\" + sub,
                                             volume + "\\" + sub + ".",
                                             volume + "\\..\\" + volume + "\\" + sub,
                                             volume + "/./" + sub};
    std::string store = dice.Pick(stores);
    if (dice.Chance(15)) {  // the folder reached through a link on the card, or off it
      const bool off = dice.Chance(50);
      const std::string target = off ? dir + "/outside" : card + "/real";
      // Moves the folder to the link's target and puts an absolute link where the folder was, so
      // the store path still names it.
      fs::rename(folder, target);
      fs::create_directory_symlink(target, folder);
      *about += off ? ", folder linked off the card" : ", folder linked on the card";
    }
    // Rewritten only when the images moved; otherwise the flashing.txt made by media new stays.
    qfutest::WriteFile(card + "/flashing.txt", "mode " + mode + "\r\nstore " + store + "\r\n");
    *about += ", store '" + store + "'";
  }
  // Something wrong with one image, now and then.
  if (!images.empty() && dice.Chance(35)) {
    const std::string image = dice.Pick(images), path = folder + "/" + image;
    // Five damages, one chance in five each; `path` is still reached through a folder link if one
    // was made.
    switch (dice.Below(5)) {
      case 0:
        fs::remove(path);
        *about += ", " + image + " missing";
        break;
      case 1:
        fs::remove(path);
        // The FIFO takes the image's name; nothing writes to it.
        mkfifo(path.c_str(), 0644);
        *about += ", " + image + " a FIFO";
        break;
      case 2:
        fs::create_directories(dir + "/elsewhere");
        fs::rename(path, dir + "/elsewhere/" + image);
        fs::create_symlink(dir + "/elsewhere/" + image, path);
        *about += ", " + image + " linked off the card";
        break;
      case 3: {
        std::string upper = image;
        for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Case 3 renames the image to capitals in the same folder.
        fs::rename(path, folder + "/" + upper);
        *about += ", " + image + " in capitals";
        break;
      }
      default:
        // Renames the image to its name with a dot added at the end.
        fs::rename(path, path + ".");
        *about += ", " + image + " with a trailing dot";
        break;
    }
  }
  if (dice.Chance(10)) {
    fs::create_directories(dir + "/elsewhere");
    // Moves whichever flashing.txt the card holds, made by media new or rewritten above.
    fs::rename(card + "/flashing.txt", dir + "/elsewhere/flashing.txt");
    fs::create_symlink(dir + "/elsewhere/flashing.txt", card + "/flashing.txt");
    *about += ", flashing.txt linked off the card";
  }
  // The box: RAM, a flash fault, Escape.
  if (dice.Chance(30)) {
    setup.extra.insert(setup.extra.end(), {"--ram", "128"});
    *about += ", 128 MB";
  }
  // Drawn for every case, even when no fault is chosen: 1 to 400 or 1 to 9000, e.g. Below(400)
  // giving 399 makes op 400.
  const uint32_t op = 1 + dice.Below(dice.Chance(50) ? 400 : 9000);
  std::string fault;
  // Values 0 to 8 pick a fault; 9 to 13 pick none, so 9 cases in 14 get one.
  switch (dice.Below(14)) {
    case 0:
      fault = "program-fail:op=" + std::to_string(op);
      break;
    case 1:
      fault = "erase-fail:op=" + std::to_string(op);
      break;
    case 2:
      fault = "powercut:op=" + std::to_string(op);
      break;
    case 3:
      fault = "powercut-clean:op=" + std::to_string(op);
      break;
    case 4:
      // The bad block is one of 0 to 63.
      fault = "bad:block=" + std::to_string(dice.Below(64));
      break;
    case 5:
      fault = "status-fail:read=" + std::to_string(op);
      break;
    case 6:
      fault = "late-ready:reads=" + std::to_string(op);
      break;
    case 7:
      // The temporary vector lives to the end of this full expression, which also ends the use of
      // the reference Pick returns.
      fault = "stuck:" + dice.Pick(std::vector<std::string>{"ack", "busy", "dma", "xio"}) +
              ",op=" + std::to_string(op);
      break;
    case 8:
      // The page comes from op; the bit is one of 0 to 4095.
      fault = "weak-program:page=" + std::to_string(op) + ",bit=" + std::to_string(dice.Below(4096));
      break;
    default:
      break;
  }
  if (!fault.empty()) {
    setup.extra.insert(setup.extra.end(), {"--fault", fault});
    *about += ", fault " + fault;
  }
  if (dice.Chance(10)) {
    setup.extra.insert(setup.extra.end(), {"--escape-at", "Software Update running..."});
    *about += ", Escape";
  }
  setup.start = dir + "/start.bin";
  std::vector<std::string> args = {"flash", "new", setup.start, "--part", setup.part};
  // One to 200 bad blocks in 20% of cases.
  if (dice.Chance(20)) args.insert(args.end(), {"--bad-blocks", std::to_string(1 + dice.Below(200))});
  const qfutest::Result r = RunQfu(args);
  EXPECT_EQ(r.status, 0) << r.err;
  // The earlier update is written into start.bin before either box runs, so both boxes start from
  // the same flash.
  if (dice.Chance(30)) {  // an earlier update, for the modes that go behind it
    const std::string earlier = dir + "/earlier/SDMemory";
    EXPECT_EQ(RunQfu({"media", "new", earlier, "--sizes", "16k,wince0=300k", "--mode", "0x3f"}).status, 0);
    const qfutest::Result e =
        RunQfu({"run", "--media", earlier, "--flash", setup.start, "--part", setup.part});
    EXPECT_EQ(e.status, 0) << e.err;
    *about += ", over an earlier update";
  }
  *about = Shown(*about);
  return setup;
}

TEST(WineFuzz, RandomCasesAgreeOnBothBoxes) {
  const uint64_t first = EnvNumber("QFU_WINE_FUZZ_SEED", 1),
                 cases = EnvNumber("QFU_WINE_FUZZ_CASES", kCiCases);
  const bool keep = EnvNumber("QFU_WINE_FUZZ_KEEP", 0) != 0;
  const auto began = std::chrono::steady_clock::now();
  uint64_t differing = 0;
  // Seeds from first to first + cases - 1, each in its own scratch folder with its own Dice.
  for (uint64_t seed = first; seed < first + cases; ++seed) {
    const std::string dir = qfutest::MakeScratchDir();
    Dice dice(seed);
    std::string about;
    const winetest::RunSetup setup = MakeCase(dice, dir, &about);
    // The two boxes run one after the other here, not at once.
    const winetest::BoxRun linux = winetest::RunOn(setup, "linux", dir + "/linux");
    const winetest::BoxRun wine = winetest::RunOn(setup, "wine", dir + "/wine");
    const std::vector<std::string> differences = winetest::Differences(linux, wine);
    // The status printed is the Linux run's; any difference in status shows up among the
    // differences.
    std::printf("seed %llu: %s: status %d, %s\n", static_cast<unsigned long long>(seed), about.c_str(),
                linux.result.status, differences.empty() ? "same" : "DIFFERENT");
    std::fflush(stdout);
    for (const std::string &d : differences)
      ADD_FAILURE() << "seed " << seed << " (QFU_WINE_FUZZ_SEED=" << seed
                    << " QFU_WINE_FUZZ_CASES=1): " << about << ": " << d;
    // Counts cases, not lines of difference.
    differing += differences.empty() ? 0 : 1;
    // A kept folder holds the card, start.bin and both boxes' outputs, enough to look again at a
    // failing seed.
    if (keep)
      std::printf("  kept in %s\n", dir.c_str());
    else
      qfutest::RemoveTree(dir);
  }
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60.0;
  // The rate is 0 when no time was measured, so it never divides by zero.
  std::printf("%llu cases from seed %llu in %.1f min (%.1f a minute), %llu differing\n",
              static_cast<unsigned long long>(cases), static_cast<unsigned long long>(first), minutes,
              minutes > 0 ? static_cast<double>(cases) / minutes : 0.0,
              static_cast<unsigned long long>(differing));
}

}  // namespace
