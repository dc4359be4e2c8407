// The update source and flashing.txt: which volume is chosen, what is traced,
// and how every kind of line is read.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "update/update.h"

namespace {

// Runs the source lookup on the booted box. The buffer has eight cells past UPD_NAME_CHARS, so a
// write beyond the capacity passed stays visible.
class FindSourceTest : public CardFixture {
 protected:
  // Runs FindUpdateSource with a buffer prefilled with '#'.
  BOOL Find(DWORD capacity = UPD_NAME_CHARS) {
    std::fill(std::begin(name_), std::end(name_), L'#');
    return FindUpdateSource(name_, capacity);
  }
  WCHAR name_[UPD_NAME_CHARS + 8];
};

// Only the storage volume is listed in the trace. Because no volume holds the file, the result is
// 0 and the name is the default.
TEST_F(FindSourceTest, NoStorageVolumeGivesReleaseAndZero) {
  AddRoot("Windows", false);  // an ordinary folder with the file is not considered
  WriteFile(Dir("Windows") / "flashing.txt", "mode 2\n");
  AddRoot("Empty Card", true);
  Boot();
  const size_t handles = host::LiveHandles();
  EXPECT_EQ(Find(), 0);
  EXPECT_STREQ(name_, L"Release");
  EXPECT_EQ(Raw(), "Storage devices:\r\n  \\Empty Card\r\n");
  EXPECT_EQ(host::LiveHandles(), handles) << "the listing is closed when no volume has the file";
}

// The match ignores letter case, and the listing stops at the chosen volume, so SDMMC is neither
// tried nor traced.
TEST_F(FindSourceTest, FirstListedVolumeWithTheFileWinsAndLaterOnesAreNotTried) {
  AddRoot("Windows", false);
  AddRoot("Empty Card", true);
  AddRoot("Storage Card", true);
  AddRoot("SDMMC", true);
  WriteFile(Dir("Storage Card") / "FLASHING.TXT", "");  // letter case differs on the card
  WriteFile(Dir("SDMMC") / "flashing.txt", "");
  Boot();
  size_t handles = host::LiveHandles();
  EXPECT_EQ(Find(), 1);
  EXPECT_STREQ(name_, L"Storage Card");
  EXPECT_EQ(Raw(), "Storage devices:\r\n  \\Empty Card\r\n  \\Storage Card\r\n");
  EXPECT_EQ(host::LiveHandles(), handles) << "the listing and the file are closed";
}

// When the listing fails, the name buffer does not even get its default, and only the header line
// is traced.
TEST_F(FindSourceTest, RootListingThatFailsLeavesTheBufferUntouched) {
  Boot();  // no root entries at all
  EXPECT_EQ(Find(), 0);
  EXPECT_EQ(name_[0], L'#');
  EXPECT_EQ(Raw(), "Storage devices:\r\n");
}

TEST_F(FindSourceTest, NamesThatDoNotFitArePassedOver) {
  const std::string name86(86, 'n');  // "\" + 86 + "\flashing.txt" needs 101 characters
  const std::string name85(85, 'm');  // exactly fits the 100-character path
  AddRoot(name86, true);
  AddRoot(name85, true);
  WriteFile(Dir(name86) / "flashing.txt", "");
  WriteFile(Dir(name85) / "flashing.txt", "");
  Boot();
  EXPECT_EQ(Find(), 1);
  EXPECT_EQ(std::wstring(name_), std::wstring(85, L'm'));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Storage devices:", "  \\" + name86,
                                               "  WARNING: volume name too long, skipped", "  \\" + name85}));

  // A caller's buffer too small for a name: that volume is passed over too.
  cfg_.fs.entries.clear();
  // On the second box, "Storage Card" needs 13 characters with its terminator. That is more than a
  // capacity of 8, so the lookup moves on to "Card".
  AddRoot("Storage Card", true);
  AddRoot("Card", true);
  WriteFile(Dir("Storage Card") / "flashing.txt", "");
  WriteFile(Dir("Card") / "flashing.txt", "");
  Boot();
  EXPECT_EQ(Find(8), 1);
  EXPECT_STREQ(name_, L"Card");
  EXPECT_EQ(Find(4), 0) << "\"Card\" needs 5 characters with its terminator";
  EXPECT_STREQ(name_, L"Rel") << "the default is cut but terminated";
  EXPECT_EQ(name_[4], L'#');
}

// The expected result of one flashing.txt: mode and store as ReadUpdateConfig leaves them, and the
// exact trace text.
struct ConfigCase {
  const char *name;
  std::string content;
  DWORD mode;
  std::wstring store;
  std::string trace;
};

// Makes gtest print a failing case by its name rather than by its fields.
void PrintTo(const ConfigCase &c, std::ostream *os) {
  *os << c.name;
}

// Ninety-nine characters with no line end, so "mode 5" follows them on the same line and is still
// expected to be read as an entry.
const std::string k99(99, 'x');

// Where no key matches, the expected mode is 0 and the expected store is empty. The test prefills
// them with 0xDEAD and '#', so this shows both are reset before reading. The no-entries case lists
// forms that do not match: a tab in place of the space, another letter case, a leading blank, a
// bare key, a comment and a longer key.
const ConfigCase kConfigCases[] = {
    {"hex", "mode 0x3f\n", 0x3F, L"", "Key = mode, value = 0x0000003f\r\n"},
    {"decimal", "mode 63\n", 0x3F, L"", "Key = mode, value = 0x0000003f\r\n"},
    {"octal", "mode 077\n", 0x3F, L"", "Key = mode, value = 0x0000003f\r\n"},
    {"leading blanks and trailing text", "mode  \t0x10002 # all\n", 0x10002, L"",
     "Key = mode, value = 0x00010002\r\n"},
    {"not a number", "mode abc\n", 0, L"", "Key = mode, value = 0x00000000\r\n"},
    // The box's 32-bit conversion saturates; it never keeps the low 32 bits.
    {"beyond 32 bits", "mode 0x100000000\n", 0xFFFFFFFF, L"", "Key = mode, value = 0xffffffff\r\n"},
    {"no entries", "mode\t2\nMode 2\n mode 2\nmode\n\n# mode 2\nmodes 2\n", 0, L"", ""},
    {"last of two wins", "mode 1\nmode 0x32\n", 0x32, L"",
     "Key = mode, value = 0x00000001\r\nKey = mode, value = 0x00000032\r\n"},
    {"CR LF line ends", "mode 2\r\nstore images\r\n", 2, L"images",
     "Key = mode, value = 0x00000002\r\nKey = store, value = 'images'\r\n"},
    {"store empty", "store \n", 0, L"", "Key = store, value = ''\r\n"},
    {"store keeps spaces", "store img  \n", 0, L"img  ", "Key = store, value = 'img  '\r\n"},
    {"store on the last line without a line end", "store Card\\img", 0, L"Card\\img",
     "Key = store, value = 'Card\\img'\r\n"},
    {"store byte widened", "store caf\xe9\n", 0, L"caf\u00e9", "Key = store, value = 'caf\xc3\xa9'\r\n"},
    {"ignored keys", "start 5\nname Box\nstore\tx\n", 0, L"",
     "WARNING: Ignoring Key 'start' \r\nWARNING: Ignoring Key 'name' \r\n"},
    {"a long line is read in pieces", k99 + "mode 5\n", 5, L"", "Key = mode, value = 0x00000005\r\n"},
    {"store keeps at most 93 characters", "store " + std::string(100, 's') + "\nmode 1\n", 1,
     std::wstring(93, L's'),
     "Key = store, value = '" + std::string(93, 's') + "'\r\nKey = mode, value = 0x00000001\r\n"},
};

// The files this process holds open (the box's text streams are host files).
size_t OpenDescriptors() {
  // Counts the entries of /proc/self/fd. The descriptor the iterator itself holds is counted on
  // every call, so it cancels out in a before-and-after difference.
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ReadConfigTest : public CardFixture, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ReadConfigTest, ReadsModeAndStoreAndTracesEachEntry) {
  const ConfigCase &c = GetParam();
  AddRoot("Card", true);
  WriteFile(Dir("Card") / "flashing.txt", c.content);
  Boot();
  DWORD mode = 0xDEAD;
  WCHAR store[UPD_NAME_CHARS];
  std::fill(std::begin(store), std::end(store), L'#');
  // Counted after Boot, so only descriptors that the config read leaves open change the count.
  const size_t files = OpenDescriptors();
  EXPECT_EQ(ReadUpdateConfig(L"\\Card\\flashing.txt", &mode, store), 1);
  EXPECT_EQ(OpenDescriptors(), files) << "the file is closed";
  EXPECT_EQ(mode, c.mode);
  EXPECT_EQ(std::wstring(store), c.store);
  EXPECT_EQ(Raw(), c.trace);
}

// Test names allow only letters, digits and underscores, so "CR LF line ends" becomes
// "CR_LF_line_ends".
INSTANTIATE_TEST_SUITE_P(Lines, ReadConfigTest, ::testing::ValuesIn(kConfigCases),
                         [](const ::testing::TestParamInfo<ConfigCase> &param) {
                           std::string n;
                           for (const char *p = param.param.name; *p; ++p) n += isalnum(*p) ? *p : '_';
                           return n;
                         });

// No file is written, so the read fails and returns 0, yet it still resets mode to 0 and store to
// empty.
TEST_F(CardFixture, ConfigFileThatDoesNotOpenResetsTheOutputs) {
  AddRoot("Card", true);
  Boot();
  DWORD mode = 7;
  WCHAR store[UPD_NAME_CHARS] = L"old";
  EXPECT_EQ(ReadUpdateConfig(L"\\Card\\flashing.txt", &mode, store), 0);
  EXPECT_EQ(mode, 0u);
  EXPECT_STREQ(store, L"");
  EXPECT_EQ(Raw(), "ERROR: cannot open config file\r\n");
}

TEST(KeyReaders, MatchOnlyTheExactKeyFollowedByOneSpace) {
  // The key readers trace through the box's debug output, so a box with a default configuration is
  // booted first.
  host::BootBox(host::BoxConfig());
  DWORD value = 9;
  WCHAR text[UPD_NAME_CHARS] = L"keep";
  EXPECT_EQ(ParseNumberKey(L"mode 0x10", L"mode", &value), 1);
  EXPECT_EQ(value, 0x10u);
  // A failed match returns 0 and leaves the output as it was, as the check on value that follows
  // shows.
  EXPECT_EQ(ParseNumberKey(L"mode", L"mode", &value), 0);
  EXPECT_EQ(ParseNumberKey(L"MODE 1", L"mode", &value), 0);
  EXPECT_EQ(value, 0x10u);
  EXPECT_EQ(ParseStringKey(L"store a\nb", L"store", text), 1);
  EXPECT_STREQ(text, L"a") << "cut at the first line feed";
  EXPECT_EQ(ParseStringKey(L"stor x", L"store", text), 0);
  EXPECT_STREQ(text, L"a");
  // The ignored-key warning fires on the key and one space even with nothing after it, and its
  // trace puts a blank after the quoted key.
  EXPECT_EQ(WarnIgnoredKey(L"name ", L"name"), 1);
  EXPECT_EQ(WarnIgnoredKey(L"names x", L"name"), 0);
  // Only the three successful matches are traced; the failed ones add nothing.
  EXPECT_EQ(
      host::Debug().Raw(),
      "Key = mode, value = 0x00000010\r\nKey = store, value = 'a'\r\nWARNING: Ignoring Key 'name' \r\n");
  // A value longer than the buffer is cut and terminated within it: the
  // bytes past the buffer's end stay untouched.
  {
    WCHAR guarded[UPD_NAME_CHARS + 4];
    for (WCHAR &c : guarded) c = L'#';
    // The value is UPD_NAME_CHARS + 20 characters long, so the buffer must end up with
    // UPD_NAME_CHARS - 1 of them and the terminator in its last cell.
    const std::wstring line = L"store " + std::wstring(UPD_NAME_CHARS + 20, L'v');
    EXPECT_EQ(ParseStringKey(line.c_str(), L"store", guarded), 1);
    EXPECT_EQ(std::wstring(guarded, guarded + UPD_NAME_CHARS),
              std::wstring(UPD_NAME_CHARS - 1, L'v') + std::wstring(1, L'\0'));
    for (int i = UPD_NAME_CHARS; i < UPD_NAME_CHARS + 4; ++i) EXPECT_EQ(guarded[i], L'#');
  }
}

}  // namespace
