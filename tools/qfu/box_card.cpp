/*
 * Lets the tool look at a card as the simulated box does. It boots the box with host folders as
 * its volumes, asks the updater's own FindUpdateSource and ReadUpdateConfig for the source volume
 * and image folder, and reads image files through the box's file calls. When the box finds nothing
 * usable, it explains why: a path too long for the box's 100-character buffers, a link, a folder
 * or an unreadable file on the host, or names close to "flashing.txt" up to two folder levels
 * below each volume's top.
 */
#include "tools/qfu/box_card.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/box.h"
#include "host/debug_output.h"
#include "platform/ce.h"
#include "tools/qfu/suggest.h"
#include "update/update.h"

namespace qfu {

namespace {
constexpr size_t kBoxPathChars = 100;  // the updater's path buffers, in wide characters
}  // namespace

std::string BoxCardView::ImageDirText() const {
  return host::DebugOutput::ToUtf8(imageDir);
}

void BootCardBox(const std::vector<Volume> &volumes) {
  host::BoxConfig config;
  for (const Volume &v : volumes) config.fs.entries.push_back({v.name, v.hostDir, true});
  host::BootBox(config);
}

BoxCardView ReadCardAsTheBox() {
  BoxCardView view;
  WCHAR name[UPD_NAME_CHARS];
  name[0] = L'\0';
  if (FindUpdateSource(name, UPD_NAME_CHARS)) {
    view.found = true;
    view.volume = host::DebugOutput::ToUtf8(name);
    // As the worker builds the path: it must fit whole.
    WCHAR path[UPD_NAME_CHARS];
    // A negative count, or one not below the buffer size, means the path was cut, and a cut path
    // is never passed on to ReadUpdateConfig.
    const int n = _snwprintf(path, UPD_NAME_CHARS, L"\\%s\\flashing.txt", name);
    WCHAR store[UPD_NAME_CHARS];
    store[0] = L'\0';
    DWORD mode = 0;
    if (n >= 0 && n < UPD_NAME_CHARS && ReadUpdateConfig(path, &mode, store)) {
      view.configRead = true;
      view.mode = mode;
      // An empty image folder in the config means that the images are read from the volume's top.
      view.imageDir = store[0] != L'\0' ? store : name;
    }
  }
  // Asking the updater writes to the shared debug trace, and clearing it keeps these questions out
  // of the run's trace.
  host::Debug().Clear();  // what the updater traced while being asked
  return view;
}

bool ReadImageAsTheBox(const std::wstring &imageDir, const std::string &file, uint64_t maxBytes,
                       std::string *bytes, std::string *why) {
  // Each byte of the name becomes one wide character.
  const std::wstring path = L"\\" + imageDir + L"\\" + std::wstring(file.begin(), file.end());
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    *why = "not found";
    return false;
  }
  DWORD high = 0;
  const DWORD low = GetFileSize(h, &high);
  // Joins the high and low words of the file size into one 64-bit value.
  const uint64_t size = uint64_t{high} << 32 | low;
  bool ok = true;
  if (size > maxBytes) {
    *why = std::to_string(size) + " bytes, larger than the flash";
    ok = false;
  }
  bytes->clear();
  // Reads in 64 KB pieces up to the size reported; a read of zero bytes ends early with what was
  // read and still succeeds, and an oversized file is not read at all.
  while (ok && bytes->size() < size) {
    char chunk[1 << 16];
    DWORD got = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &got, NULL)) {
      *why = "cannot be read";
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      bytes->append(chunk, got);
    }
  }
  CloseHandle(h);
  return ok;
}

std::string WhyTheBoxCannotRead(const std::vector<Volume> &volumes, const std::string &boxPath) {
  const std::string host = ResolveBoxPath(volumes, boxPath);
  if (host.empty()) return "";
  // The box holds a path in 100 wide characters, its end included.
  size_t chars = 1;  // the leading backslash
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx); "Ä/x" is the bytes C3 84 2F
  // 78, which gives 3 characters plus the backslash, 4.
  for (const char c : boxPath) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // The terminator takes one of the 100 slots, so a path of 100 characters, backslash included, is
  // refused and 99 is the most allowed.
  if (chars >= kBoxPathChars) {
    return "its path on the box, \\" + boxPath + ", is " + std::to_string(chars) +
           " characters long; the box's paths hold " + std::to_string(kBoxPathChars - 1) +
           " at most (shorten the folder's name)";
  }
  struct stat lst, st;
  // lstat looks at a link itself, and stat then tells whether it leads anywhere; when lstat fails,
  // there is nothing to explain.
  if (lstat(host.c_str(), &lst) != 0) return "";
  if (S_ISLNK(lst.st_mode)) {
    if (stat(host.c_str(), &st) != 0) return "it is a link that leads nowhere";
    return "it is a link; the box follows no link that leads off its card";
  }
  if (S_ISDIR(lst.st_mode)) return "it is a folder";
  if (!S_ISREG(lst.st_mode)) return "it is not a regular file (a FIFO or a device)";
  if (access(host.c_str(), R_OK) != 0) return std::string("it cannot be read: ") + std::strerror(errno);
  return "";
}

namespace {

std::string Lower(std::string s) {
  // Only ASCII letters are lowered.
  for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Near misses of "flashing.txt" in a folder, `depth` levels below a volume's top.
void NearMisses(const std::string &hostDir, const std::string &shown, int depth, std::vector<std::string> *out) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  // The listing stops at the first error or after 2000 entries and is sorted, so the near misses
  // come in a stable order.
  for (std::filesystem::directory_iterator it(hostDir, ec), end; !ec && it != end && entries.size() < 2000;
       it.increment(ec))
    entries.push_back(*it);
  std::sort(entries.begin(), entries.end());
  for (const std::filesystem::directory_entry &e : entries) {
    const std::string name = e.path().filename().string(), lower = Lower(name);
    const std::string path = shown + "/" + name;
    // A link to a folder is not counted as a folder, so links are never descended.
    const bool folder = e.is_directory(ec) && !e.is_symlink(ec);
    // The checks run in order: the exact name below the top, the exact name as a folder at the
    // top, a longer name starting with it at the top, and at the top an edit distance of at most 3
    // or the prefix "flashing.".
    if (lower == "flashing.txt" && depth > 0) {
      out->push_back("'" + path + "' (in a subfolder: the box reads \"flashing.txt\" only at a volume's top)");
    } else if (lower == "flashing.txt" && folder) {
      out->push_back("'" + path + "' (a folder)");
    } else if (depth == 0 && lower.compare(0, 12, "flashing.txt") == 0) {
      out->push_back("'" + path + "' (the name runs on past \"flashing.txt\": a hidden extension?)");
    } else if (depth == 0 && lower != "flashing.txt" &&
               (EditDistance(lower, "flashing.txt") <= 3 || lower.compare(0, 9, "flashing.") == 0)) {
      out->push_back("'" + path + "' (a name close to \"flashing.txt\")");
    }
    // Descends to depth 2 at most and stops descending once 20 misses are found; a single folder
    // can still add several past that limit.
    if (folder && depth < 2 && out->size() < 20) NearMisses(e.path().string(), path, depth + 1, out);
  }
}

}  // namespace

// Lists every volume as its name and host folder, followed by any near misses found below it, all
// in one line of text.
std::string NoCardNote(const std::vector<Volume> &volumes) {
  std::string seen, misses;
  for (const Volume &v : volumes) {
    seen += (seen.empty() ? "" : ", ") + ("'" + v.name + "' ('" + v.hostDir + "')");
    std::vector<std::string> near;
    NearMisses(v.hostDir, v.hostDir, 0, &near);
    for (const std::string &n : near) misses += (misses.empty() ? "" : ", ") + n;
  }
  return "no volume holds \"flashing.txt\" at its top; volumes seen: " + seen +
         (misses.empty() ? "; no name there comes close" : "; near misses: " + misses);
}

}  // namespace qfu
