#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/box.h"
#include "nand/nand.h"

namespace {

class FlashLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::BootBox(host::BoxConfig{});
    g_nLogLineLen = 0;
    g_szLogLine[0] = '\0';
  }
  static std::vector<std::string> Lines() { return host::Debug().Lines(); }
  static std::string Raw() { return host::Debug().Raw(); }
};

// Printable text of n characters that shows where each character came from.
std::string Pattern(size_t n, char first) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + static_cast<char>(i % 26));
  return s;
}

struct ConversionCase {
  const char *format;
  DWORD value;
  const char *line;
};

TEST_F(FlashLogTest, ConversionsAreWidenedOnlyRightAfterThePercentSign) {
  static const char kAfterPercent[] = "%B=%B\r\n";
  static const ConversionCase kCases[] = {
      {"%B\r\n", 0x5, "05"},
      {"%H\r\n", 0xAB, "00AB"},
      {"%X\r\n", 0x1234, "00001234"},
      {"%x\r\n", 0xabc, "ABC"},
      {"%X\r\n", 0xFFFFFFFF, "FFFFFFFF"},
      {"%H\r\n", 0x12345, "12345"},  // does not fit: printed whole
      {"B%B\r\n", 0x7, "B07"},       // a letter at the start is text
      {kAfterPercent + 1, 0x5, "B=05"},  // whatever byte lies before the format
      {"%%X\r\n", 0x1, "%08X"},      // the rewritten conversion shows as text
      {"%5X\r\n", 0xabc, "  ABC"},   // width between: unchanged
      {"%02x\r\n", 0xa, "0a"},       // lower-case after a width stays
      {"%d\r\n", 42, "42"},          // other conversions as the platform prints them
      {"%u\r\n", 0xFFFFFFFF, "4294967295"},
      {"%c!\r\n", 'A', "A!"},
      {"Closing session at 0x%X\r\n", 0x4000, "Closing session at 0x00004000"},
  };
  for (const auto &c : kCases) {
    host::Debug().Clear();
    FlashLog(c.format, c.value);
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line}) << c.format;
  }
}

// The first line after power-on is whole: the line buffer starts empty. The
// fixture resets it, so this runs in a fresh process of its own.
TEST(FlashLogAtStart, FirstLineOfTheProcessIsWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        host::BootBox(host::BoxConfig{});
        FlashLog("NAND: first line\r\n");
        std::exit(host::Debug().Raw() == "NAND: first line\r\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FlashLogTest, SeveralWidenedArgumentsInOneMessage) {
  FlashLog("ERROR: Byte 0x%X not stored correctly, %B <> %B\r\n", DWORD{0x1FF}, DWORD{0xAB}, DWORD{0x0C});
  EXPECT_EQ(Raw(), "ERROR: Byte 0x000001FF not stored correctly, AB <> 0C\r\n");
}

TEST_F(FlashLogTest, LineEndsAreNormalisedAndCarriageReturnsDropped) {
  FlashLog("a\r\n");
  FlashLog("\r\n");
  FlashLog("b\rc\n");
  FlashLog("d\ne\n");
  EXPECT_EQ(Raw(), "a\r\n\r\nbc\r\nd\r\ne\r\n");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"a", "", "bc", "d", "e"}));
}

TEST_F(FlashLogTest, MessageWithoutLineFeedStaysPending) {
  FlashLog("Erasing block %x", DWORD{7});
  FlashLog("...");
  EXPECT_EQ(Raw(), "");
  EXPECT_EQ(std::string(g_szLogLine), "Erasing block 7...");
  EXPECT_EQ(g_nLogLineLen, 18);
  FlashLog(" done\r\n");
  EXPECT_EQ(Lines(), std::vector<std::string>{"Erasing block 7... done"});
  EXPECT_EQ(g_nLogLineLen, 0);
  EXPECT_EQ(std::string(g_szLogLine), "") << "the emitted line is no longer pending";
}

TEST_F(FlashLogTest, FullLineIsEmittedAndTheNextCharacterStartsANewLine) {
  const std::string pending = Pattern(10, 'A');
  const std::string message = Pattern(495, 'a');
  FlashLog(pending.c_str());
  FlashLog((message + "\r\n").c_str());
  const std::string all = pending + message;
  EXPECT_EQ(Lines(), (std::vector<std::string>{all.substr(0, 500), all.substr(500)}));
  EXPECT_EQ(all.substr(500).size(), 5u);
}

TEST_F(FlashLogTest, FormatIsCutAt498Characters) {
  // 600 characters: the rewriting stops at 498, so the line feed is lost and
  // the text stays pending.
  FlashLog((Pattern(600, 'a') + "\r\n").c_str());
  EXPECT_EQ(Raw(), "");
  FlashLog("\n");
  EXPECT_EQ(Lines(), std::vector<std::string>{Pattern(498, 'a')});
}

TEST_F(FlashLogTest, ExpansionBegunBelow498IsCompletedAndTextCutAt500) {
  // "%X" at positions 496-497 becomes "%08X" (500 characters); the formatted
  // 504 characters are cut to 500.
  FlashLog((std::string(496, 'x') + "%Xzzzz\r\n").c_str(), DWORD{0x12345678});
  EXPECT_EQ(Raw(), "");
  FlashLog("\n");
  EXPECT_EQ(Lines(), std::vector<std::string>{std::string(496, 'x') + "1234"});
}

TEST_F(FlashLogTest, FormattedTextLongerThan500IsCut) {
  std::string format;
  for (int i = 0; i < 70; ++i) format += "%X";  // 560 characters of output
  format += "\r\n";
  FlashLog(format.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
           24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
           49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70);
  FlashLog("\n");
  std::string expected;
  for (int i = 1; i <= 63; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%08X", i);
    expected += word;
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{expected.substr(0, 500)});
}

TEST_F(FlashLogTest, DisableBadBlockCheckWarnsAndSetsTheFlag) {
  const DWORD flags = g_dwNandFlags;
  DisableBadBlockCheck();
  EXPECT_NE(g_dwNandFlags & NAND_FLAG_NO_BADBLOCK, 0u);
  EXPECT_EQ(Raw(), "WARNING: Bad block detection disabled\r\n");
  g_dwNandFlags = flags;
}

}  // namespace
