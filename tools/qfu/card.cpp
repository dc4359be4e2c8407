/*
 * Describes the update card from the host side and writes sample cards the box can read. A fixed
 * image plan ties each image flag to its key, its file names for 256 MB and 128 MB of RAM, its tag
 * and a number, and ExpandImageSet and DescribeSet work over it. VolumesFromFolders turns --media
 * folders into named volumes, and ResolveBoxPath with FindEntry maps a box path onto them,
 * matching names without regard to case; ParseConfig and BoxStrtoul read "flashing.txt" text the
 * way the box's C library does. WriteSampleCard checks path lengths and characters first, then
 * writes the images and, last, the configuration file.
 */
#include "tools/qfu/card.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/fs.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/output.h"

namespace qfu {
namespace fs = std::filesystem;

// Built once on first use; its order is the order DescribeSet lists keys in and WriteSampleCard
// writes files in, and index i matches options.sizes[i]. Only the two root applications differ in
// file name by RAM size.
const std::vector<PlanEntry> &ImagePlan() {
  static const std::vector<PlanEntry> kPlan = {
      {kImgFlashReader, "flashreader", "flashreader.nb0", "flashreader.nb0", 0, 0},
      {kImgWince0, "wince0", "wince0.nb0", "wince0.nb0", kTagWce0, 0x100000},
      {kImgWince1, "wince1", "wince1.nb0", "wince1.nb0", kTagWce1, 0x100000},
      {kImgEboot, "eboot", "eboot.nb0", "eboot.nb0", kTagWce1, 0x3F80000},
      {kImgRootApp0, "rootapp0", "Zarnith_256M_0_t.mi", "Zarnith_128M_0_t.mi", kTagWce2, 0},
      {kImgRootApp1, "rootapp1", "Zarnith_256M_1_t.mi", "Zarnith_128M_1_t.mi", kTagWce3, 0},
  };
  return kPlan;
}

// Exact, case-sensitive key match; nullptr for any key not in the plan.
const PlanEntry *FindPlanEntry(const std::string &key) {
  for (const PlanEntry &e : ImagePlan()) {
    if (key == e.key) return &e;
  }
  return nullptr;
}

std::string FileName(const PlanEntry &entry, uint32_t ramMB) {
  // Only 128 selects the 128 MB name; every other value gets the 256 MB one.
  return ramMB == 128 ? entry.name128 : entry.name256;
}

std::string TagName(uint32_t tag) {
  if (tag == 0) return "-";
  std::string s;
  // Bytes are taken from the highest down, so 0x41424344 reads "ABCD"; any byte outside '!'..'~',
  // space included, makes the whole tag print as hex instead.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((tag >> shift) & 0xFF);
    if (c < 0x21 || c > 0x7E) return Hex32(tag);
    s += c;
  }
  return s;
}

uint32_t ExpandImageSet(uint32_t mode) {
  uint32_t set = mode & kImgAll;
  // When any bit of 0x1B is set, both 0x10 and 0x20 are added: a set of 0x01 becomes 0x31 and 0x10
  // becomes 0x30, while 0x04 alone or 0x20 alone stays as it is.
  if ((set & 0x1B) != 0 && (set & 0x30) != 0x30) set |= 0x30;
  return set;
}

std::string DescribeSet(uint32_t set) {
  std::string out;
  for (const PlanEntry &e : ImagePlan()) {
    // Keys are joined with ", " in plan order, whatever order the bits are in.
    if (set & e.flag) out += (out.empty() ? "" : ", ") + std::string(e.key);
  }
  return out.empty() ? "none" : out;
}

static std::string VolumeName(const std::string &folder) {
  std::error_code ec;
  // canonical follows links, so a linked folder is named after its target; when that fails the
  // path is only made absolute and normalized.
  fs::path p = fs::canonical(folder, ec);
  if (ec) p = fs::absolute(folder).lexically_normal();
  std::string name = p.filename().string();
  // A path ending in a separator has an empty last part, so the parent's name is used; the root
  // folder ends up with no name, which VolumesFromFolders refuses.
  if (name.empty()) name = p.parent_path().filename().string();
  return name;
}

std::vector<Volume> VolumesFromFolders(const std::vector<std::string> &folders) {
  std::vector<Volume> volumes;
  for (const std::string &folder : folders) {
    // Each folder must exist, be a folder and open for listing; errno is read right after the
    // failed stat.
    if (folder.empty()) throw UsageError("--media names no folder");
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
      throw InputError("media folder '" + folder + "' " +
                       (errno == ENOENT ? std::string("does not exist") : "cannot be used: " + std::string(std::strerror(errno))));
    }
    if (!S_ISDIR(st.st_mode)) throw InputError("media '" + folder + "' is not a folder");
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) throw InputError("media folder '" + folder + "' cannot be read");
    closedir(d);
    Volume v{VolumeName(folder), folder};
    if (v.name.empty()) throw UsageError("media folder '" + folder + "' has no name to list it under");
    // Names are compared as strcasecmp does, the way ResolveBoxPath matches them, so folders
    // "a/Card" and "b/card" are refused together.
    for (const Volume &other : volumes) {
      if (strcasecmp(other.name.c_str(), v.name.c_str()) == 0) {
        throw UsageError("media folders '" + other.hostDir + "' and '" + folder + "' would both be volume '" +
                         v.name + "'");
      }
    }
    // Order is kept, and ResolveBoxPath takes the first volume whose name matches.
    volumes.push_back(v);
  }
  return volumes;
}

// Returns the host path of the first entry whose name matches without regard to case, in readdir's
// order, so of two names differing only in case the one listed first wins; "" when the folder
// cannot be opened or nothing matches.
std::string FindEntry(const std::string &hostDir, const std::string &name) {
  DIR *d = opendir(hostDir.c_str());
  if (d == nullptr) return "";
  std::string found;
  while (dirent *e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0 && std::string(e->d_name) != "." &&
        std::string(e->d_name) != "..") {
      found = (fs::path(hostDir) / e->d_name).string();
      break;
    }
  }
  closedir(d);
  return found;
}

// wcstoul with base 0 as the box's 32-bit C library does it: white space,
// an optional sign, the base from the prefix, ULONG_MAX on overflow.
static uint32_t BoxStrtoul(const std::string &s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  unsigned base = 10;
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // Base 16 needs a hex digit after the prefix: "0x" alone or "0xg" is read in base 8 as the
  // single digit 0 and gives 0.
  if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && isHex(s[i + 2])) {
    base = 16;
    i += 2;
  } else if (i < s.size() && s[i] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    // A letter counts only below the base, so "12ab" in base 10 stops at the 'a' and gives 12.
    if (digit >= base) break;
    value = value * base + digit;
    // Capping keeps the 64-bit value from growing without bound; once over, the result is
    // 0xFFFFFFFF whatever the sign.
    if (value > 0xFFFFFFFFu) overflow = true, value = 0xFFFFFFFFu;
  }
  if (overflow) return 0xFFFFFFFFu;
  const uint32_t v = static_cast<uint32_t>(value);
  // Negation wraps in 32 bits: "-1" gives 0xFFFFFFFF and "-0x10" gives 0xFFFFFFF0.
  return negative ? 0u - v : v;
}

void ParseConfig(const std::string &raw, CardConfig &config) {
  // Text mode: CR LF becomes LF.
  std::string text;
  // Only a CR directly before LF is dropped; a lone CR stays in the text and can end up inside a
  // store value.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  // mode and store start over, while notes are appended to, not cleared.
  config.mode = 0;
  config.store.clear();
  // Pieces of at most 99 characters, each ending after a line feed if one comes first.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    // A line longer than 99 characters is split and its rest read as a new piece: in a
    // 120-character comment line whose 100th character starts "mode ", that text sets the mode.
    while (end < text.size() && end - pos < 99) {
      if (text[end++] == '\n') break;
    }
    const std::string piece = text.substr(pos, end - pos);
    pos = end;
    // Keys count only at the start of a piece, in lower case and followed by a space; a later mode
    // or store line overrides an earlier one, each adding its own note.
    if (piece.compare(0, 5, "mode ") == 0) {
      // The newline at the piece's end stops BoxStrtoul, so "mode 0x31\n" gives 0x31.
      config.mode = BoxStrtoul(piece.substr(5));
      char buf[64];
      std::snprintf(buf, sizeof buf, "Key = mode, value = 0x%08x", config.mode);
      config.notes.push_back(buf);
    }
    if (piece.compare(0, 6, "store ") == 0) {
      std::string value = piece.substr(6);
      const size_t lf = value.find('\n');
      // The value is cut at the first line feed, then at the first NUL byte; nothing else is
      // trimmed, so trailing spaces stay.
      if (lf != std::string::npos) value.resize(lf);
      const size_t nul = value.find('\0');
      if (nul != std::string::npos) value.resize(nul);
      config.store = value;
      config.notes.push_back("Key = store, value = '" + value + "'");
    }
    // start and name lines are only noted as ignored.
    for (const char *ignored : {"start", "name"}) {
      const std::string key = std::string(ignored) + " ";
      if (piece.compare(0, key.size(), key) == 0)
        config.notes.push_back("WARNING: Ignoring Key '" + std::string(ignored) + "'");
    }
  }
}

std::string ResolveBoxPath(const std::vector<Volume> &volumes, const std::string &boxPath) {
  std::vector<std::string> parts;
  std::string cur;
  // The appended backslash ends the last part; empty parts are dropped, so leading or doubled
  // backslashes change nothing.
  for (const char c : boxPath + "\\") {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // An empty path, or one of backslashes only, names nothing.
  if (parts.empty()) return "";
  std::string host;
  for (const Volume &v : volumes) {
    // The first part names the volume; later parts are looked up one folder at a time through
    // FindEntry, and the loop stops with "" at the first one missing.
    if (strcasecmp(v.name.c_str(), parts[0].c_str()) == 0) {
      host = v.hostDir;
      break;
    }
  }
  for (size_t i = 1; i < parts.size() && !host.empty(); ++i) {
    if (parts[i] == "." || parts[i] == "..") return "";  // no path leaves its volume
    host = FindEntry(host, parts[i]);
  }
  // "" for an unknown volume; a path of the volume name alone gives the volume's folder.
  return host;
}

// Sizes a sample image when none is given; four of these six sizes are not multiples of 32, so
// SampleImage's last record is cut short.
uint64_t DefaultSampleSize(const PlanEntry &entry) {
  switch (entry.flag) {
    case kImgFlashReader:
      return 16 * 1024;  // exactly block 0: a longer one runs into block 1
    case kImgWince0:
      return 1024 * 1024 + 300;  // two chunks, a partial last page
    case kImgWince1:
      return 600 * 1024;
    case kImgEboot:
      return 128 * 1024 + 10;
    case kImgRootApp0:
      return 300 * 1024 + 17;
    default:
      // In the plan, only rootapp1 reaches this case.
      return 100 * 1024 + 3;
  }
}

std::string SampleImage(const std::string &fileName, uint64_t size) {
  // 32-byte records "<name, 20 columns>@<offset, 8 hex digits>  \n": every
  // record names the image and its own offset, so any page of a dump shows
  // what it holds and where it came from.
  std::string out;
  out.reserve(size + 32);
  char record[40];
  // Each record formats to exactly 32 characters plus the ending NUL, which fits in 40 and is not
  // appended; e.g. size 100 makes four records, 128 bytes, then cut to 100.
  for (uint64_t offset = 0; offset < size; offset += 32) {
    // A name longer than 20 characters is cut to 20 and a shorter one padded with spaces; offsets
    // count bytes, so the second record shows @00000020.
    std::snprintf(record, sizeof record, "%-20.20s@%08X  \n", fileName.c_str(),
                  static_cast<unsigned>(offset));
    out.append(record, 32);
  }
  out.resize(size);
  return out;
}

// A box path as "flashing.txt" must hold it: the box reads the file as 8-bit
// Latin-1 text and lists host names as their characters (UTF-8 decoded), so
// each character is written as its Latin-1 byte. Throws a usage error for a
// path the box could not read back or hold.
static std::string BoxText(const std::string &boxPath) {
  // Host names are decoded to characters first, so a UTF-8 "é" counts as one character, U+00E9,
  // and is written as the single byte 0xE9.
  const std::wstring chars = host::DecodeHostName(boxPath);
  std::string out;
  for (const wchar_t c : chars) {
    if (c > 0xFF) {
      throw UsageError("--store '" + boxPath + "': the box reads \"flashing.txt\" as 8-bit Latin-1 text, " +
                       "and its characters are not all Latin-1");
    }
    // Characters below U+0020 and U+007F are refused.
    if (c < 0x20 || c == 0x7F) throw UsageError("--store '" + boxPath + "' holds a control character");
    out += static_cast<char>(c);
  }
  // "\<store>\<image file>" in the updater's 100-character path buffers.
  size_t longest = 0;
  // The longest image name in the plan has 19 characters, so a box path of 78 characters fits, 1 +
  // 78 + 1 + 19 = 99, while one of 79 gives 100 and is refused.
  for (const PlanEntry &e : ImagePlan()) longest = std::max({longest, std::strlen(e.name256), std::strlen(e.name128)});
  if (1 + chars.size() + 1 + longest >= 100) {
    throw UsageError("--store '" + boxPath + "': the box's paths to the images would be " +
                     std::to_string(1 + chars.size() + 1 + longest) + " characters; they hold 99 at most");
  }
  return out;
}

// Whole or not at all (a temporary name until it is written).
static void WriteFile(const std::string &path, const std::string &bytes) {
  OutputFile out(path);
  out.Write(bytes);
  out.Commit();
}

std::vector<std::string> WriteSampleCard(const std::string &dir, const SampleCardOptions &options) {
  // The names first: a card the box could not read is refused before
  // anything is written.
  const size_t configPathChars = 1 + host::DecodeHostName(VolumeName(dir)).size() + std::strlen("\\flashing.txt");
  if (configPathChars >= 100) {
    throw UsageError("'" + dir + "': the box would look for \\" + VolumeName(dir) + "\\flashing.txt, " +
                     std::to_string(configPathChars) + " characters; the box's paths hold 99 at most");
  }
  std::string storeLine;
  if (!options.store.empty()) {
    // The store path goes under the volume name, with each '/' turned into the box's '\', before
    // BoxText checks and converts it.
    std::string boxPath = VolumeName(dir) + "\\" + options.store;
    for (char &c : boxPath) {
      if (c == '/') c = '\\';
    }
    storeLine = "store " + BoxText(boxPath) + "\r\n";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A folder that already exists is fine; only an error or a non-folder at dir stops here.
  if (ec || !fs::is_directory(dir))
    throw Failure(kExitFailed, "cannot create folder '" + dir + "'" + (ec ? ": " + ec.message() : ""));
  fs::path imageDir = dir;
  if (!options.store.empty()) {
    // On the host the image folder is dir joined with the store text as given.
    imageDir /= options.store;
    fs::create_directories(imageDir, ec);
    if (ec) throw Failure(kExitFailed, "cannot create folder '" + imageDir.string() + "': " + ec.message());
  }
  std::vector<std::string> written;
  char modeLine[64];
  // Written in hex, which BoxStrtoul reads back: mode 0x31 gives "mode 0x31".
  std::snprintf(modeLine, sizeof modeLine, "mode 0x%x\r\n", options.mode);
  const std::string config =
      "# Sample update card written by qfu media new.\r\n"
      "# mode: image bits 0x01 wince1, 0x02 wince0, 0x04 flashreader, 0x08 eboot,\r\n"
      "#       0x10 and 0x20 the root applications; 0x10000 no bad-block check.\r\n" +
      std::string(modeLine) + storeLine;
  // "flashing.txt" last, and an old one gone first: a card cut short (a full
  // disk, the file size limit) has none, so neither the box nor a person
  // takes it for a whole card.
  const std::string configPath = (fs::path(dir) / "flashing.txt").string();
  // symlink_status keeps a link from being followed; only a regular file is removed here.
  if (fs::is_regular_file(fs::symlink_status(configPath, ec)) && !fs::remove(configPath, ec))
    throw Failure(kExitFailed, "cannot replace '" + configPath + "': " + ec.message());
  // Images follow the expanded set, not the raw mode, so the card also gets files for the bits
  // ExpandImageSet adds.
  const uint32_t set = ExpandImageSet(options.mode);
  for (size_t i = 0; i < ImagePlan().size(); ++i) {
    const PlanEntry &e = ImagePlan()[i];
    if ((set & e.flag) == 0) continue;
    // A size of 0 in options.sizes means the default for that image.
    const uint64_t size = options.sizes[i] != 0 ? options.sizes[i] : DefaultSampleSize(e);
    for (const uint32_t ram : {256u, 128u}) {
      const std::string name = FileName(e, ram);
      const std::string path = (imageDir / name).string();
      // When both RAM sizes share one name the second write is skipped; the root applications get
      // two files each.
      if (!written.empty() && written.back() == path) continue;  // one name for both RAM sizes
      WriteFile(path, SampleImage(name, size));
      written.push_back(path);
    }
  }
  // Written after every image, so an earlier failure throws with no configuration file left on the
  // card.
  WriteFile(configPath, config);
  // The configuration file is listed first, then the images in the order written.
  written.insert(written.begin(), configPath);
  return written;
}

}  // namespace qfu
