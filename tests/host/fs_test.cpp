// The box's file system: root listing, case-insensitive paths that never leave
// the configured folders, file reads, directory listings and text streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/box.h"
#include "host/handles.h"
#include "platform/ce.h"

namespace fs = std::filesystem;

namespace {

// Creates the parent folders first so a nested path such as card/Images/x is written in one call;
// binary mode keeps CR LF bytes as given, which the text stream test relies on.
void WriteHostFile(const fs::path &p, const std::string &content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Each test gets a fresh temporary tree: a card folder with mixed-case names and an empty
// subfolder, a folder outside every root entry, and three symbolic links, two leading out of the
// card and one staying inside it.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array; the ASSERT
    // stops the test if no folder was made.
    char tmpl[] = "/tmp/qfu_fs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    card_ = tmp_ / "card";
    WriteHostFile(card_ / "FLASHING.TXT", "mode 2\r\n");
    // 20000 bytes is more than one 16384-byte read, so the read test sees one full read, one short
    // read and then zero bytes.
    WriteHostFile(card_ / "Images" / "WinCE0.NB0", std::string(20000, 'w'));
    WriteHostFile(card_ / "Images" / "eboot.nb0", "eboot");
    WriteHostFile(card_ / "Images" / "wince1.nb0", "1");
    fs::create_directories(card_ / "Images" / "sub");
    WriteHostFile(tmp_ / "windows" / "readme.txt", "x");
    WriteHostFile(tmp_ / "outside" / "secret.txt", "secret");
    // link_out and secret_link.txt lead outside the card and must be refused; eboot_link.nb0 leads
    // to a file inside the card and must be followed.
    fs::create_symlink(tmp_ / "outside", card_ / "link_out");
    fs::create_symlink(tmp_ / "outside" / "secret.txt", card_ / "secret_link.txt");
    fs::create_symlink(card_ / "Images" / "eboot.nb0", card_ / "eboot_link.nb0");
    // The order here is the order the root listing returns. The entries whose third field is true
    // are the ones the root listing shows with FILE_ATTRIBUTE_TEMPORARY. SDMMC maps to a folder
    // that is never created.
    cfg_.fs.entries = {{"Storage Card", card_.string(), true},
                       {"Windows", (tmp_ / "windows").string(), false},
                       {"SDMMC", (tmp_ / "missing").string(), true}};
    // Booting reads cfg_, so a test that changes cfg_ must boot again, as the read fault test
    // does.
    host::BootBox(cfg_);
  }
  void TearDown() override {
    // The box is shut down before the tree it reads from is deleted.
    host::ShutdownBox();
    fs::remove_all(tmp_);
  }

  // An empty result means FindFirstFileW failed. After the loop, the last error must be
  // ERROR_NO_MORE_FILES rather than some other failure, and the handle is closed here, so callers
  // never hold a listing open.
  static std::vector<std::wstring> List(const wchar_t *pattern, std::vector<DWORD> *attrs = nullptr) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      names.push_back(fd.cFileName);
      if (attrs) attrs->push_back(fd.dwFileAttributes);
    } while (FindNextFileW(h, &fd));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
  }

  fs::path tmp_, card_;
  host::BoxConfig cfg_;
};

TEST_F(FsTest, RootListsConfiguredEntriesInOrderWithTheirAttributes) {
  // Comparing the live handle count before and after List proves FindClose released the listing.
  size_t before = host::LiveHandles();
  std::vector<DWORD> attrs;
  EXPECT_EQ(List(L"\\*", &attrs), (std::vector<std::wstring>{L"Storage Card", L"Windows", L"SDMMC"}));
  EXPECT_EQ(attrs,
            (std::vector<DWORD>{FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_DIRECTORY}));
  EXPECT_EQ(host::LiveHandles(), before) << "FindClose releases the listing";
  // The lower-case s in the pattern matches both "Storage Card" and "SDMMC", so name matching
  // ignores case.
  EXPECT_EQ(List(L"\\s*"), (std::vector<std::wstring>{L"Storage Card", L"SDMMC"}));
}

TEST_F(FsTest, ListingInsideFoldersWithPatterns) {
  std::vector<DWORD> attrs;
  // The expected order compares characters by code, so upper-case WinCE0.NB0 comes before
  // eboot.nb0; index 2 is the folder sub.
  EXPECT_EQ(List(L"\\Storage Card\\images\\*", &attrs),
            (std::vector<std::wstring>{L"WinCE0.NB0", L"eboot.nb0", L"sub", L"wince1.nb0"}));
  EXPECT_EQ(attrs[2], FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(attrs[0] & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(List(L"\\STORAGE CARD\\Images\\wince?.nb0"),
            (std::vector<std::wstring>{L"WinCE0.NB0", L"wince1.nb0"}));
  // With *.* the folder sub, which has no dot, is still matched, giving all 4 entries.
  EXPECT_EQ(List(L"\\Storage Card\\Images\\*.*").size(), 4u) << "*.* also matches names without a dot";
  // A pattern without the leading backslash still resolves from the root.
  EXPECT_EQ(List(L"Storage Card\\Images\\e*"), (std::vector<std::wstring>{L"eboot.nb0"}));

  WIN32_FIND_DATAW fd;
  // A pattern with no match in an existing folder gives ERROR_FILE_NOT_FOUND, while a missing
  // folder gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(FindFirstFileW(L"\\Storage Card\\Images\\*.bin", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFileW(L"\\Storage Card\\Nope\\*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A name without wildcards, written in a different case, finds exactly one entry and reports its
  // size.
  HANDLE h = FindFirstFileW(L"\\Storage Card\\Images\\WINCE0.nb0", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fd.nFileSizeLow, 20000u);
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  // After FindClose the same handle value is rejected with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(FindNextFileW(h, &fd)) << "a closed listing is gone";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FsTest, FilesOpenCaseInsensitivelyAndReadToTheEnd) {
  HANDLE h =
      CreateFileW(L"\\storage card\\IMAGES\\wince0.nb0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // high starts at 7 to prove GetFileSize overwrites it with the zero high word.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 20000u);
  EXPECT_EQ(high, 0u);
  std::vector<BYTE> buf(16384);
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buf.data(), 16384, &got, nullptr));
  EXPECT_EQ(got, 16384u);
  EXPECT_EQ(buf[0], 'w');
  // 20000 - 16384 = 3616 bytes remain; the read after that succeeds with 0 bytes.
  ASSERT_TRUE(ReadFile(h, buf.data(), 16384, &got, nullptr));
  EXPECT_EQ(got, 20000u - 16384u) << "the end of the file gives a short read";
  ASSERT_TRUE(ReadFile(h, buf.data(), 16384, &got, nullptr));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(CloseHandle(h));
  // Closing twice fails, and the closed handle can no longer be read.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_FALSE(ReadFile(h, buf.data(), 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A link that stays inside the card is followed.
  h = CreateFileW(L"\\Storage Card\\EBOOT_LINK.NB0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FsTest, FileSizeAbove4GBGivesTheHighWord) {
  fs::path big = card_ / "big.bin";
  { std::ofstream(big).put('x'); }
  // 0x100000010 is 4 GiB plus 16 bytes, so the low word is 0x10 and the high word 1; the sparse
  // resize avoids writing 4 GiB.
  fs::resize_file(big, 0x100000010ull);  // sparse
  HANDLE h = CreateFileW(L"\\Storage Card\\big.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD high = 0;
  EXPECT_EQ(GetFileSize(h, &high), 0x10u);
  EXPECT_EQ(high, 1u);
  CloseHandle(h);
}

// Pairs a path with the last error CreateFileW must leave for it.
struct BadPath {
  const wchar_t *path;
  DWORD error;
};

// Paths that must not open: folders, names that do not exist, and every way
// out of the configured folders.
const BadPath kBadPaths[] = {
    {L"\\", ERROR_ACCESS_DENIED},
    {L"\\Storage Card", ERROR_ACCESS_DENIED},
    {L"\\Storage Card\\Images", ERROR_ACCESS_DENIED},
    {L"\\Storage Card\\nothing.txt", ERROR_FILE_NOT_FOUND},
    {L"\\Storage Card\\Nope\\x.txt", ERROR_PATH_NOT_FOUND},
    {L"\\SDMMC\\flashing.txt", ERROR_PATH_NOT_FOUND},
    {L"\\Nowhere\\flashing.txt", ERROR_PATH_NOT_FOUND},
    {L"\\Storage Card\\..\\outside\\secret.txt", ERROR_PATH_NOT_FOUND},
    {L"\\Storage Card\\Images\\..\\..\\outside\\secret.txt", ERROR_PATH_NOT_FOUND},
    {L"\\Storage Card\\Images\\..\\FLASHING.TXT", ERROR_PATH_NOT_FOUND},
    {L"\\Storage Card\\.\\FLASHING.TXT", ERROR_PATH_NOT_FOUND},
    {L"\\Storage Card\\link_out\\secret.txt", ERROR_PATH_NOT_FOUND},
    {L"\\Storage Card\\secret_link.txt", ERROR_FILE_NOT_FOUND},
};

TEST_F(FsTest, PathsOutsideTheConfiguredFoldersDoNotOpen) {
  // A host path given as is, and the same path with a backslash in front; neither may open.
  std::wstring absolute = L"\\" + (tmp_ / "outside" / "secret.txt").wstring();
  std::wstring absoluteSlash = (tmp_ / "outside" / "secret.txt").wstring();
  for (const BadPath &c : kBadPaths) {
    // The failing path is printed with the assertion.
    SCOPED_TRACE(host::DebugOutput::ToUtf8(c.path));
    EXPECT_EQ(CreateFileW(c.path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    // The stream API refuses every case as well.
    EXPECT_EQ(_wfopen(c.path, L"r"), nullptr);
  }
  for (const std::wstring &p : {absolute, absoluteSlash}) {
    EXPECT_EQ(CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(_wfopen(p.c_str(), L"r"), nullptr);
  }
  // Links out are not listed either, and cannot be listed through.
  std::vector<std::wstring> root = List(L"\\Storage Card\\*");
  // The two outward links are missing from the listing while the inward link is shown.
  EXPECT_EQ(root, (std::vector<std::wstring>{L"FLASHING.TXT", L"Images", L"eboot_link.nb0"}));
  WIN32_FIND_DATAW fd;
  EXPECT_EQ(FindFirstFileW(L"\\Storage Card\\link_out\\*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(FindFirstFileW(L"\\Storage Card\\..\\*", &fd), INVALID_HANDLE_VALUE);
  // Writing is refused.
  EXPECT_EQ(
      CreateFileW(L"\\Storage Card\\FLASHING.TXT", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
}

TEST_F(FsTest, ConfiguredReadFaultHitsAfterTheGivenBytes) {
  // The fault path differs in letter case from both the host name and the opened name, yet the
  // fault still hits, so fault matching ignores case.
  cfg_.fs.failReadPath = "\\Storage Card\\Images\\wince0.nb0";  // another letter case than on the host
  cfg_.fs.failReadAfterBytes = 8192;
  host::BootBox(cfg_);
  HANDLE h =
      CreateFileW(L"\\Storage Card\\Images\\WinCE0.NB0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<BYTE> buf(4096);
  DWORD got = 0;
  // 8192 bytes allow exactly two 4096-byte reads; the third fails with 0 bytes and
  // ERROR_READ_FAULT.
  EXPECT_TRUE(ReadFile(h, buf.data(), 4096, &got, nullptr));
  EXPECT_TRUE(ReadFile(h, buf.data(), 4096, &got, nullptr));
  EXPECT_FALSE(ReadFile(h, buf.data(), 4096, &got, nullptr));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  EXPECT_FALSE(ReadFile(h, buf.data(), 4096, &got, nullptr)) << "the fault stays";
  CloseHandle(h);
  // Other files read normally.
  h = CreateFileW(L"\\Storage Card\\Images\\eboot.nb0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(ReadFile(h, buf.data(), 4096, &got, nullptr));
  EXPECT_EQ(got, 5u);
  CloseHandle(h);
}

// Reads a stream piece by piece with fgetws, which stores at most count-1 characters plus the
// terminator. The buffer is prefilled with '#' and has one spare slot. An open failure is recorded
// and gives an empty result, and fclose must return 0.
std::vector<std::wstring> ReadLines(const wchar_t *path, const wchar_t *mode, int count) {
  std::vector<std::wstring> lines;
  CE_FILE *f = _wfopen(path, mode);
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return lines;
  std::vector<WCHAR> buf(static_cast<size_t>(count) + 1, L'#');
  while (fgetws(buf.data(), count, f) != nullptr) lines.push_back(buf.data());
  EXPECT_EQ(fclose(f), 0);
  return lines;
}

TEST_F(FsTest, TextStreamsTranslateLineEndsAndWidenBytes) {
  WriteHostFile(card_ / "t.txt", "mode 2\r\nstore a\rb\r\n\r\ncaf\xe9\n\r\nlast");
  // In "r" mode CR LF becomes LF, while a lone CR and a lone LF stay as they are; byte 0xE9 widens
  // to U+00E9, and the last line is returned without a line end.
  EXPECT_EQ(ReadLines(L"\\Storage Card\\T.TXT", L"r", 100),
            (std::vector<std::wstring>{L"mode 2\n", L"store a\rb\n", L"\n", L"caf\u00e9\n", L"\n", L"last"}));
  // In "rb" mode every CR LF stays as it is.
  EXPECT_EQ(ReadLines(L"\\Storage Card\\t.txt", L"rb", 100),
            (std::vector<std::wstring>{L"mode 2\r\n", L"store a\rb\r\n", L"\r\n", L"caf\u00e9\n", L"\r\n",
                                       L"last"}));

  // A line longer than the buffer arrives in pieces of count-1 characters;
  // a CR LF split across two pieces still becomes one LF.
  WriteHostFile(card_ / "long.txt", std::string(5, 'a') + "\r\n" + std::string(4, 'b') + "\r\n");
  // With count 4 each piece holds at most 3 characters, so "aaaaa\r\n" gives "aaa" and then
  // "aa\n", and "bbbb\r\n" gives "bbb" and "b\n".
  EXPECT_EQ(ReadLines(L"\\Storage Card\\long.txt", L"r", 4),
            (std::vector<std::wstring>{L"aaa", L"aa\n", L"bbb", L"b\n"}));

  WriteHostFile(card_ / "empty.txt", "");
  // On an empty file the first fgetws already returns null, so no lines are read.
  EXPECT_TRUE(ReadLines(L"\\Storage Card\\empty.txt", L"r", 100).empty());
  EXPECT_EQ(_wfopen(L"\\Storage Card\\Images", L"r"), nullptr) << "a folder is no stream";
  EXPECT_EQ(_wfopen(L"\\Storage Card\\t.txt", L"w"), nullptr) << "streams only read";
  EXPECT_EQ(_wfopen(L"\\Storage Card\\none.txt", L"r"), nullptr);
}

}  // namespace
