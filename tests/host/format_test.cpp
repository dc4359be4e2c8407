// The box's printf dialect: every trace format of the updater, the width rules
// of %s/%S, and the bounded-buffer results of the runtime's calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/box.h"
#include "platform/ce.h"

namespace {

// A wide case pairs the exact text a call must produce with a closure that formats into a
// caller-given buffer and length and returns the call's count.
struct WideCase {
  const wchar_t *expected;
  // The closure receives the buffer and its length in characters, so the same case could run
  // against any buffer size.
  std::function<int(WCHAR *, size_t)> run;
};
// The narrow twin of WideCase, holding a char buffer closure for _snprintf.
struct NarrowCase {
  const char *expected;
  std::function<int(char *, size_t)> run;
};

// WCASE wraps the format and its arguments in a captureless lambda, so each case keeps its own
// argument list and argument types (wide strings, narrow strings, 64-bit values) exactly as
// written; the first macro argument is the expected text and everything after it goes to
// _snwprintf unchanged.
#define WCASE(expected, ...)                                                   \
  WideCase {                                                                   \
    expected, [](WCHAR *b, size_t n) { return _snwprintf(b, n, __VA_ARGS__); } \
  }
// Same construction as WCASE, but the arguments go to _snprintf and the buffer is char.
#define NCASE(expected, ...)                                                 \
  NarrowCase {                                                               \
    expected, [](char *b, size_t n) { return _snprintf(b, n, __VA_ARGS__); } \
  }

// The session line below takes this word's four bytes, most significant first, as four separate %c
// arguments.
const DWORD kWce0 = 0x57434530;

// The wide trace lines of the program (NKDbgPrintfW, _snwprintf).
const WideCase kWideCases[] = {
    WCASE(L"  \\SDMMC\r\n", L"  \\%s\r\n", L"SDMMC"),
    WCASE(L"\\Storage Card\\flashing.txt", L"\\%s\\flashing.txt", L"Storage Card"),
    WCASE(L"\\Card\\img\\wince0.nb0", L"\\%s\\%s", L"Card\\img", L"wince0.nb0"),
    WCASE(L"Key = mode, value = 0x0001003f\r\n", L"Key = %s, value = 0x%08x\r\n", L"mode", 0x1003Fu),
    WCASE(L"Key = store, value = 'img  '\r\n", L"Key = %s, value = '%s'\r\n", L"store", L"img  "),
    WCASE(L"WARNING: Ignoring Key 'start' \r\n", L"WARNING: Ignoring Key '%s' \r\n", L"start"),
    WCASE(L"File found: \\C\\eboot.nb0\r\n", L"File found: %s\r\n", L"\\C\\eboot.nb0"),
    WCASE(L"File not found: \\C\\x\r\n", L"File not found: %s\r\n", L"\\C\\x"),
    WCASE(L"ERROR: file to small: \\C\\x\r\n", L"ERROR: file to small: %s\r\n", L"\\C\\x"),
    WCASE(L"GetRamSize: KernelIoControl(IOCTL_HAL_QV_GET_RAMSIZE,...) failed (GLE=0x0032)\r\n",
          L"GetRamSize: KernelIoControl(IOCTL_HAL_QV_GET_RAMSIZE,...) failed (GLE=0x%04X)\r\n", 50u),
    WCASE(L"UpdateFlash() pUpdateInfo->dwFlags=0x0032  pUpdateInfo->dwFlagsSuccessful=0x0000\r\n",
          L"UpdateFlash() pUpdateInfo->dwFlags=0x%04X  pUpdateInfo->dwFlagsSuccessful=0x%04X\r\n", 0x32u, 0u),
    WCASE(L"\r\nQuorvane Flash Updater Jan  5 2024 13:07:59\r\n", L"\r\nQuorvane Flash Updater %S %S\r\n",
          "Jan  5 2024", "13:07:59"),
    WCASE(L"Error code: 3782804225!\r\n", L"Error code: %u!\r\n", 0xE1790301u),
    WCASE(L"LcdInit: HalTranslateBusAddress failed. GetLastError=-1\r\n",
          L"LcdInit: HalTranslateBusAddress failed. GetLastError=%d\r\n", 0xFFFFFFFFu),
    WCASE(L"ERROR opening file \\C\\wince1.nb0\r\n", L"ERROR opening file %s\r\n", L"\\C\\wince1.nb0"),
    WCASE(L"0x00ABCDEF bytes written <> 0x00ABCDF0 file size\r\n",
          L"0x%08X bytes written <> 0x%08X file size\r\n", 0xABCDEFu, 0xABCDF0u),
    WCASE(L"0x00100000 bytes written OK, 3.7s\r\n", L"0x%08X bytes written OK, %d.%ds\r\n", 0x100000u, 3, 7),
    WCASE(L"0x00100000 bytes written, 812ms (1291410 Bytes/s), 45%\r\n",
          L"0x%08X bytes written, %dms (%d Bytes/s), %d%%\r\n", 0x100000u, 812, 1291410, 45),
    WCASE(L"\\C\\eboot.nb0 not written.\r\n", L"%s not written.\r\n", L"\\C\\eboot.nb0"),
    WCASE(L"ERROR writing NAND page (512 bytes)\r\n", L"ERROR writing NAND page (%d bytes)\r\n", 512),
    // FlashLog hands its lines on with "%S\r\n" (a narrow string in a wide call).
    WCASE(L"Closing session at 0x00008000\r\n", L"%S\r\n", "Closing session at 0x00008000"),
    WCASE(L"caf\u00e9\r\n", L"%S\r\n", "caf\xe9"),
    // Flags, width, precision and the length modifiers.
    WCASE(L"[  7|7  |007|+7| 7|0x1f|0X1F|017|  -42|-0042]", L"[%3d|%-3d|%03d|%+d|% d|%#x|%#X|%#o|%5ld|%05hd]",
          7, 7, 7, 7, 7, 0x1Fu, 0x1Fu, 15u, -42L, -42),
    WCASE(L"[   ab|ab   |ab|00042|   42|  x]", L"[%5.2s|%-*s|%.*s|%.5u|%*d|%*c]", L"abcdef", 5, L"ab", 2,
          L"abc", 42u, 5, 42, 3, L'x'),
    WCASE(L"[0|ffff|1234567890123]", L"[%.0d%d|%hx|%I64u]", 0, 0, 0x1FFFFu, 1234567890123ull),
    WCASE(L"[(null)|(null)|%]", L"[%s|%S|%%]", static_cast<const wchar_t *>(nullptr),
          static_cast<const char *>(nullptr)),
};

// The narrow formats: the front-panel percentage and the flash layer's lines as
// FlashLog passes them to _vsnprintf after widening %X, %B, %H and %x.
const NarrowCase kNarrowCases[] = {
    NCASE("  0% finished", "%3d%% finished", 0),
    NCASE(" 45% finished", "%3d%% finished", 45),
    NCASE("100% finished", "%3d%% finished", 100),
    NCASE("Opening session 'WCE0'\r\n", "Opening session '%c%c%c%c'\r\n", static_cast<int>(kWce0 >> 24),
          static_cast<int>((kWce0 >> 16) & 0xFF), static_cast<int>((kWce0 >> 8) & 0xFF),
          static_cast<int>(kWce0 & 0xFF)),
    NCASE("Closing session at 0x00008000\r\n", "Closing session at 0x%08X\r\n", 0x8000u),
    NCASE("ERROR: Byte 0x00004200 not stored correctly, 0F <> FF\r\n",
          "ERROR: Byte 0x%08X not stored correctly, %02X <> %02X\r\n", 0x4200u, 0x0Fu, 0xFFu),
    NCASE("ERROR: DWORD 0x00000010 not stored correctly, DEADBEEF <> 00000000\r\n",
          "ERROR: DWORD 0x%08X not stored correctly, %08X <> %08X\r\n", 0x10u, 0xDEADBEEFu, 0u),
    NCASE("WARNING: Block at 0x0000C000 is bad\r\n", "WARNING: Block at 0x%08X is bad\r\n", 0xC000u),
    NCASE("ERROR: Block at 0x0000C000 is bad, cannot erase\r\n",
          "ERROR: Block at 0x%08X is bad, cannot erase\r\n", 0xC000u),
    NCASE("ERROR: Cannot write to page at 0x00000200\r\n", "ERROR: Cannot write to page at 0x%08X\r\n",
          0x200u),
    NCASE("ERROR: Failed to erase first block of session at 0x00004000\r\n",
          "ERROR: Failed to erase first block of session at 0x%08X\r\n", 0x4000u),
    NCASE("ERROR: OpenNandWriteSession(0x04000000) exceeds device size\r\n",
          "ERROR: OpenNandWriteSession(0x%08X) exceeds device size\r\n", 0x4000000u),
    NCASE("ERROR: OpenNandWriteSession(0x00004100) not block aligned\r\n",
          "ERROR: OpenNandWriteSession(0x%08X) not block aligned\r\n", 0x4100u),
    NCASE("Failed to write 0x00000200 bytes at 0x00004000\r\n", "Failed to write 0x%08X bytes at 0x%08X\r\n",
          0x200u, 0x4000u),
    NCASE("Nothing to write at 0x00004000\r\n", "Nothing to write at 0x%08X\r\n", 0x4000u),
    NCASE("WARNING: InfoBlock bad - try another: 0x01FFC000\r\n",
          "WARNING: InfoBlock bad - try another: 0x%08X\r\n", 0x1FFC000u),
    NCASE("id 00EC 75 ab", "id %04X %X %x", 0xECu, 0x75u, 0xABu),
    NCASE("%08X", "%%08X"),
    // In the narrow calls %S takes a wide string, %s a narrow one.
    NCASE("wide narrow caf? 7", "%S %s %S %C", L"wide", "narrow", L"caf\u20ac", L'7'),
};

// Every case formats into a 256-element buffer, longer than any expected text, so each result ends
// with a terminator and the count must equal the text length.
TEST(Format, EveryTraceFormatOfTheProgram) {
  for (const WideCase &c : kWideCases) {
    WCHAR buf[256];
    // The length passed matches the array, so a format that wrote past the text would show up as a
    // mismatch rather than an overrun.
    int n = c.run(buf, 256);
    EXPECT_EQ(std::wstring(buf), c.expected);
    // The count is checked apart from the text, because a call can produce the right characters
    // yet return the wrong count; the expected text, converted to UTF-8, names the failing case in
    // the message.
    EXPECT_EQ(n, static_cast<int>(wcslen(c.expected))) << host::DebugOutput::ToUtf8(c.expected);
  }
  for (const NarrowCase &c : kNarrowCases) {
    char buf[256];
    int n = c.run(buf, 256);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
  }
}

// The runtime's bounds: the text and a terminator when it fits, the text alone
// when it fills the buffer exactly, the cut text and -1 when it is longer.
TEST(Format, BoundedResultsFollowTheRuntime) {
  // The buffer is prefilled with '#' so the byte just after each result shows whether a terminator
  // was written.
  char buf[8];
  memset(buf, '#', sizeof buf);
  // Seven characters into eight: the text and its terminator both fit, and the count is 7.
  EXPECT_EQ(_snprintf(buf, 8, "%s", "1234567"), 7);
  EXPECT_STREQ(buf, "1234567");

  memset(buf, '#', sizeof buf);
  // Five digits into a length of 5 fill it exactly: the count is 5, no terminator is written, and
  // buf[5] keeps its '#'.
  EXPECT_EQ(_snprintf(buf, 5, "%d", 12345), 5);
  EXPECT_EQ(std::string(buf, 6), "12345#") << "exactly full: no terminator";

  memset(buf, '#', sizeof buf);
  // Six digits into a length of 4: only "1234" is written, the result is -1, and buf[4] is
  // untouched.
  EXPECT_EQ(_snprintf(buf, 4, "%d", 123456), -1);
  EXPECT_EQ(std::string(buf, 5), "1234#") << "too long: cut, unterminated, -1";

  WCHAR wbuf[8];
  wmemset(wbuf, L'#', 8);
  // The full text "\ab\cdef" is seven characters; a length of 6 keeps "\ab\cd", returns -1 and
  // leaves wbuf[6] as '#'.
  EXPECT_EQ(_snwprintf(wbuf, 6, L"\\%s\\%s", L"ab", L"cdef"), -1);
  EXPECT_EQ(std::wstring(wbuf, 7), L"\\ab\\cd#");
  // An empty text still writes a terminator and counts 0, even though the buffer was full of '#'.
  EXPECT_EQ(_snwprintf(wbuf, 8, L"%s", L""), 0);
  EXPECT_EQ(wbuf[0], L'\0');
}

TEST(Format, NKDbgPrintfWritesTheFormattedTextToTheDebugOutput) {
  // A fresh box with the default configuration is booted first, so the debug output holds only
  // what this test prints.
  host::BootBox(host::BoxConfig());
  NKDbgPrintfW(L"Key = %s, value = 0x%08x\r\n", L"mode", 2u);
  NKDbgPrintfW(L"%S\r\n", "flash line");
  // Text without a line end stays pending and the next call continues it, so Raw has four calls'
  // text but Lines has three entries.
  NKDbgPrintfW(L"pending ");
  NKDbgPrintfW(L"%d\r\n", 5);
  EXPECT_EQ(host::Debug().Raw(), "Key = mode, value = 0x00000002\r\nflash line\r\npending 5\r\n");
  ASSERT_EQ(host::Debug().Lines().size(), 3u);
  // The expected line lacks its "\r\n", so Lines holds each line without its ending.
  EXPECT_EQ(host::Debug().Lines()[2], "pending 5");

  // The output is cleared so that the size check below measures only the long message.
  host::Debug().Clear();
  std::wstring longText(5000, L'a');
  NKDbgPrintfW(L"%s", longText.c_str());
  // A 5000-character message comes out as 4096 bytes, so anything longer than the kernel's buffer
  // is cut, not split.
  EXPECT_EQ(host::Debug().Raw().size(), 4096u) << "a message is cut to the kernel's buffer";
}

}  // namespace
