#include <gtest/gtest.h>

#include "platform/ce.h"

namespace {

// The box converts in 32 bits: a number that does not fit saturates instead
// of wrapping to its low 32 bits as a 64-bit conversion would.
TEST(CeWcstoul, ConvertsAsThe32BitCLibrary) {
  static const struct {
    const wchar_t *text;
    DWORD value;
    size_t consumed;
  } kCases[] = {
      {L"0x3f", 0x3F, 4},
      {L"077", 077, 3},
      {L"63", 63, 2},
      {L"  \t 42 rest", 42, 6},
      {L"4294967295", 0xFFFFFFFF, 10},
      {L"4294967296", 0xFFFFFFFF, 10},
      {L"0x100000000", 0xFFFFFFFF, 11},
      {L"99999999999999999999999", 0xFFFFFFFF, 23},
      {L"-1", 0xFFFFFFFF, 2},
      {L"-4294967296", 0xFFFFFFFF, 11},
      {L"+0x10", 0x10, 5},
      {L"0x", 0, 1},
      {L"zz", 0, 0},
      {L"- 5", 0, 0},
      {L"", 0, 0},
      {L"12abc", 12, 2},
  };
  for (const auto &c : kCases) {
    wchar_t *end = nullptr;
    EXPECT_EQ(CeWcstoul(c.text, &end, 0), c.value) << "input: " << static_cast<const void *>(c.text);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
  }
  EXPECT_EQ(CeWcstoul(L"ff", nullptr, 16), 0xFFu);
}

}  // namespace
