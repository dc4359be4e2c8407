// qfu flash new|info|verify|extract|dump: erased dumps and what is in a dump,
// read by the independent dump reader. Inspection never writes to the dump.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/qfu/version.h"
#include "tools/qfu/box_card.h"
#include "tools/qfu/card.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/commands.h"
#include "tools/qfu/flash_report.h"
#include "tools/qfu/json.h"
#include "tools/qfu/output.h"
#include "tools/qfu/part.h"

namespace qfu {

using dumpreader::Dump;
using dumpreader::kBlockSize;
using dumpreader::kPageSize;

// Without --part, the nand512 part is assumed.
static const PartInfo &PartOption(const Args &args) {
  return PartByName(args.get("part", "nand512"));
}

static std::string OneDumpPath(const Args &args) {
  if (args.positionals().size() != 1) throw UsageError("expected one dump file");
  return args.positionals()[0];
}

int CmdFlashNew(const ArgList &argv) {
  const Args args(argv, {{"part", true, false}, {"bad-blocks", true, false}, {"force", false, false}});
  const std::string path = OneDumpPath(args);
  const PartInfo &part = PartOption(args);
  const std::vector<uint32_t> bad = BadBlocksOption(args, part);
  // Checked after the options, so a bad option is reported before an empty name.
  if (path.empty()) throw UsageError("the dump file name is empty");
  struct stat st;
  // lstat also counts a dangling link at the path as existing, so replacing it needs --force as
  // well.
  if (lstat(path.c_str(), &st) == 0 && !args.has("force")) {
    throw UsageError("'" + path + "' exists; use --force to replace it");
  }
  CreateErasedDump(path, part, bad, args.has("force"));
  std::printf("Erased flash %s: %s, %u blocks, %llu bytes, %zu factory bad block(s)\n", path.c_str(),
              part.description, part.geometry.BlockCount(),
              static_cast<unsigned long long>(part.geometry.DumpSize()), bad.size());
  return kExitDone;
}

int CmdFlashInfo(const ArgList &argv) {
  const Args args(argv, {{"part", true, false}, {"json", false, false}});
  const std::string path = OneDumpPath(args);
  const PartInfo &part = PartOption(args);
  const Dump dump = LoadDump(path, part);
  const FlashReport report = InspectFlash(dump);
  if (args.has("json")) {
    JsonWriter json;
    json.BeginObject();
    WriteVersionField(&json);
    json.Field("file", path);
    WriteFlashReportJson(json, part, report);
    json.EndObject();
    std::fputs(json.str().c_str(), stdout);
  } else {
    std::printf("Flash %s: %s\n", path.c_str(), part.description);
    std::fputs(FormatFlashReport(report).c_str(), stdout);
  }
  return kExitDone;
}

// First offset at which two byte strings differ, or -1.
static long long FirstDifference(const std::string &a, const std::vector<uint8_t> &b) {
  // n is the shorter length; only the common prefix is compared byte by byte.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  // memcmp decides quickly; the byte loop only runs to find where a known difference lies.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) {
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<uint8_t>(a[i]) != b[i]) return static_cast<long long>(i);
    }
  }
  // When the prefix matches, the lengths decide: a 10-byte file against 12 extracted bytes gives
  // 10.
  return a.size() == b.size() ? -1 : static_cast<long long>(n);
}

int CmdFlashVerify(const ArgList &argv) {
  const Args args(
      argv, {{"part", true, false}, {"media", true, true}, {"ram", true, false}, {"json", false, false}});
  const std::string path = OneDumpPath(args);
  const PartInfo &part = PartOption(args);
  // Without --ram, FileName picks the 256 MB names of the root applications.
  const uint32_t ram = ParseRam(args.get("ram", "256"));
  if (!args.has("media")) throw UsageError("--media DIR is needed: the update card to check against");
  const std::vector<Volume> volumes = VolumesFromFolders(args.all("media"));
  // The card as the box finds and reads it, through its own file system and
  // the updater's own reader of "flashing.txt".
  BootCardBox(volumes);
  const BoxCardView card = ReadCardAsTheBox();
  if (!card.found) {
    std::string why;
    // Collects, for every volume, the box's reason for not reading its flashing.txt; volumes with
    // no reason add nothing.
    for (const Volume &v : volumes) {
      const std::string w = WhyTheBoxCannotRead(volumes, v.name + "\\flashing.txt");
      if (!w.empty()) why += "; '" + v.hostDir + "/flashing.txt' exists, but " + w;
    }
    throw Failure(kExitConfig, "no media folder holds a \"flashing.txt\" the box can read" + why);
  }
  if (!card.configRead) {
    throw Failure(kExitConfig, "the updater cannot read \"flashing.txt\" on volume '" + card.volume +
                                   "' (see 'qfu run' for its trace)");
  }
  // Maps the box's volume name back to its host folder for the report; it stays the volume name if
  // none matches.
  std::string cardFolder = card.volume;
  for (const Volume &v : volumes) {
    if (v.name == card.volume) cardFolder = v.hostDir;
  }
  // The mode word's no-bad-block-check bit is passed on to how the dump is loaded.
  const Dump dump = LoadDump(path, part, (card.mode & kModeNoBadBlockCheck) != 0);
  // What the updater would refuse to write, verify refuses to call verified.
  std::string refused;
  // refused keeps only the first reason; a later missing image sets it only while it is still
  // empty.
  if (ExpandImageSet(card.mode) == 0) refused = "its mode word " + Hex32(card.mode) + " names no image";

  const uint32_t set = ExpandImageSet(card.mode);
  const FlashReport report = InspectFlash(dump);
  struct Check {
    const PlanEntry *entry;
    std::string file;
    std::string status;  // "ok", "replaced", "missing", "unreadable", "differs"
    std::string detail;
    uint32_t address = dumpreader::kNoAddress;
  };
  std::vector<Check> checks;
  bool allOk = true;
  // Images are checked in plan order, skipping any that are outside the expanded set.
  for (const PlanEntry &e : ImagePlan()) {
    if ((set & e.flag) == 0) continue;
    Check c{&e, FileName(e, ram), "", ""};
    // wince1 and eboot share the WCE1 slot: the one written later (eboot) stays.
    if (e.flag == kImgWince1 && (set & kImgEboot)) {
      c.status = "replaced";
      c.detail = "eboot.nb0 is written later into the same WCE1 slot";
      checks.push_back(c);
      continue;
    }
    // The path from the box's root, used both in messages and for asking why the host file is
    // unreadable.
    const std::string boxPath = card.ImageDirText() + "\\" + c.file;
    std::string bytes, why;
    // The device size is passed as the largest image the box would read.
    if (!ReadImageAsTheBox(card.imageDir, c.file, part.geometry.deviceSize, &bytes, &why)) {
      const std::string host = WhyTheBoxCannotRead(volumes, boxPath);
      c.status = "missing";
      // The detail joins the box's reason with the host-side reason when there is one.
      c.detail = "the box finds no readable \\" + boxPath + " (" + (host.empty() ? why : why + ": " + host) + ")";
      if (refused.empty()) refused = "image file \\" + boxPath + " " + why;
      allOk = false;
      checks.push_back(c);
      continue;
    }
    dumpreader::Extract got;
    std::string where;
    // The flash reader has no header page, so it is extracted from block 0 using the card file's
    // own length.
    if (e.tag == 0) {
      c.address = 0;
      got = dump.ExtractFlashReader(static_cast<uint32_t>(bytes.size()));
    } else {
      const SlotLookup slot = FindSlot(report, e.tag);
      if (slot.session == nullptr) {
        c.status = "missing";
        c.detail = slot.why;
        allOk = false;
        checks.push_back(c);
        continue;
      }
      const dumpreader::Session &s = *slot.session;
      c.address = s.headerAddress;
      std::string problems;
      // Header length and header word are compared before any bytes are read. Both problems can be
      // listed; the trailing "; " is cut off below.
      if (s.length != bytes.size()) {
        problems +=
            "header length " + std::to_string(s.length) + ", file " + std::to_string(bytes.size()) + "; ";
      }
      if (s.headerWord != e.imageParam) {
        problems += "header word " + Hex32(s.headerWord) + ", expected " + Hex32(e.imageParam) + "; ";
      }
      if (!problems.empty()) {
        c.status = "differs";
        c.detail = problems.substr(0, problems.size() - 2);
        allOk = false;
        checks.push_back(c);
        continue;
      }
      got = dump.ExtractSession(s);
    }
    // The difference is computed first, but the checks below give an unreadable extract precedence
    // over a byte difference.
    const long long diff = FirstDifference(bytes, got.bytes);
    if (got.unreadable) {
      // Told apart from wrong bytes that pass their ECC: a box cannot read it either.
      c.status = "unreadable";
      c.detail = got.error;
      allOk = false;
    } else if (diff >= 0) {
      c.status = "differs";
      c.detail = got.error.empty() ? "first difference at image offset " + std::to_string(diff) : got.error;
      allOk = false;
    } else if (!got.ok) {
      c.status = "differs";
      c.detail = got.error;
      allOk = false;
    } else {
      c.status = "ok";
      size_t corrected = 0;
      for (const dumpreader::PageRead &p : got.pages)
        corrected += p.status == dumpreader::PageStatus::kCorrected;
      c.detail = std::to_string(bytes.size()) + " bytes" +
                 (corrected ? ", " + std::to_string(corrected) + " page(s) with a corrected bit" : "");
    }
    checks.push_back(c);
  }
  // An info block that disagrees with the sessions fails verification even when every image is ok.
  const bool infoOk = report.info.agrees;
  if (!infoOk) allOk = false;
  // A card the updater would refuse is never called verified, whatever the flash holds.
  if (!refused.empty()) allOk = false;

  if (args.has("json")) {
    JsonWriter json;
    json.BeginObject();
    WriteVersionField(&json);
    json.Field("file", path).Field("card", cardFolder).Field("mode", card.mode);
    json.Field("imageSet", set).Field("ramMB", ram).Field("ok", allOk);
    json.Key("images").BeginArray();
    for (const Check &c : checks) {
      json.BeginObject()
          .Field("image", c.entry->key)
          .Field("file", c.file)
          .Field("tag", TagName(c.entry->tag));
      // The address stays null for replaced images and for missing ones without a slot.
      json.Key("address");
      if (c.address == dumpreader::kNoAddress)
        json.Null();
      else
        json.UInt(c.address);
      json.Field("status", c.status).Field("detail", c.detail).EndObject();
    }
    json.EndArray().Field("infoBlockAgrees", infoOk);
    json.Key("refused");
    if (refused.empty())
      json.Null();
    else
      json.String("the updater would refuse this card: " + refused);
    json.EndObject();
    std::fputs(json.str().c_str(), stdout);
  } else {
    std::printf("Card %s (volume '%s'): mode 0x%X, images %s, %u MB RAM\n", cardFolder.c_str(),
                card.volume.c_str(), card.mode, DescribeSet(set).c_str(), ram);
    for (const Check &c : checks) {
      std::printf("  %-8s %-20s %-4s %-10s %s\n", c.status.c_str(), c.file.c_str(),
                  TagName(c.entry->tag).c_str(),
                  c.address == dumpreader::kNoAddress ? "" : Hex32(c.address).c_str(), c.detail.c_str());
    }
    std::printf("  InfoBlock %s\n", infoOk ? "agrees with the sessions" : "does NOT agree with the sessions");
    if (!refused.empty()) std::printf("The updater would refuse this card: %s.\n", refused.c_str());
    std::printf("%s\n", allOk ? "Verified: the flash holds the card's images." : "Verification FAILED.");
  }
  // Any failed check, info block mismatch or refusal gives exit status 1.
  return allOk ? kExitDone : kExitFailed;
}

int CmdFlashExtract(const ArgList &argv) {
  const Args args(argv, {{"part", true, false},
                         {"tag", true, false},
                         {"flashreader", true, false},
                         {"output", true, false, 'o'}});
  const std::string path = OneDumpPath(args);
  const PartInfo &part = PartOption(args);
  // Exactly one of the two is required; giving both or neither is a usage error.
  if (args.has("tag") == args.has("flashreader"))
    throw UsageError("give either --tag TAG or --flashreader LENGTH");
  if (!args.has("output")) throw UsageError("-o OUT is needed: the file to write");
  const std::string out = args.get("output");
  uint32_t tag = 0;
  uint32_t readerLength = 0;
  if (args.has("tag")) {
    const std::string t = args.get("tag");
    // Only WCE0 to WCE3 are accepted, in upper case.
    if (t.size() != 4 || t.compare(0, 3, "WCE") != 0 || t[3] < '0' || t[3] > '3') {
      throw UsageError("bad --tag '" + t + "' (WCE0, WCE1, WCE2 or WCE3)");
    }
    // "WCE2" gives kTagWce0 + 2, which equals kTagWce2.
    tag = kTagWce0 + static_cast<uint32_t>(t[3] - '0');
  } else {
    // The flash reader's length may not exceed the device size.
    readerLength =
        static_cast<uint32_t>(ParseNumber(args.get("flashreader"), "length", part.geometry.deviceSize));
  }
  // The output path is checked against the dump before the dump is loaded.
  RefuseOutputOverInputs("-o", out, {path}, {});
  const Dump dump = LoadDump(path, part);
  dumpreader::Extract got;
  std::string what;
  if (tag != 0) {
    const dumpreader::Chain chain = dump.Sessions();
    const dumpreader::Session *found = nullptr;
    for (const dumpreader::Session &s : chain.sessions) {
      // The first exact session with the tag is used; sessions that are not exact are skipped.
      if (s.exact && s.tag == tag) {
        found = &s;
        break;
      }
    }
    if (found == nullptr) throw Failure(kExitFailed, "the dump holds no session " + TagName(tag));
    got = dump.ExtractSession(*found);
    what = "session " + TagName(tag) + " at " + Hex32(found->headerAddress);
  } else {
    got = dump.ExtractFlashReader(readerLength);
    what = "flash reader (block 0)";
  }
  // The bytes are written even when the extract is not ok; the error then goes to stderr with exit
  // status 1.
  OutputFile file(out);
  file.Write(got.bytes.data(), got.bytes.size());
  file.Commit();
  std::printf("%s: %zu bytes to %s\n", what.c_str(), got.bytes.size(), out.c_str());
  if (!got.ok) {
    std::fprintf(stderr, "qfu flash extract: %s\n", got.error.c_str());
    return kExitFailed;
  }
  return kExitDone;
}

int CmdFlashDump(const ArgList &argv) {
  const Args args(
      argv, {{"part", true, false}, {"page", true, false}, {"address", true, false}, {"count", true, false}});
  const std::string path = OneDumpPath(args);
  const PartInfo &part = PartOption(args);
  const uint32_t pages = part.geometry.PageCount();
  if (args.has("page") && args.has("address")) throw UsageError("give --page or --address, not both");
  uint32_t first = 0;
  // Pages are numbered 0 to pages - 1.
  if (args.has("page")) first = static_cast<uint32_t>(ParseNumber(args.get("page"), "page", pages - 1));
  if (args.has("address")) {
    // An address is rounded down to the page that holds it: with page size P, address 2P + 5 gives
    // page 2.
    first = static_cast<uint32_t>(ParseNumber(args.get("address"), "address", part.geometry.deviceSize - 1)) /
            kPageSize;
  }
  // --count defaults to 1 and is capped at the device's page count.
  const uint32_t count = static_cast<uint32_t>(ParseNumber(args.get("count", "1"), "count", pages));
  if (count == 0) throw UsageError("--count must be at least 1");
  // Summed in 64 bits so that first + count cannot wrap.
  if (uint64_t{first} + count > pages) throw UsageError("the pages asked for run past the device end");
  const Dump dump = LoadDump(path, part);
  // Page by page: a long dump is printed as it is made, not built in memory.
  for (uint32_t p = first; p < first + count; ++p) {
    // A failed write to stdout is reported through StdoutFailed with errno.
    if (std::fputs(FormatPageHex(dump, p * kPageSize).c_str(), stdout) == EOF) StdoutFailed(errno);
  }
  return kExitDone;
}

}  // namespace qfu
