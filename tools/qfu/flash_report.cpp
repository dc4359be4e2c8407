/*
 * Turns a dump reader's view of a NAND dump into what qfu prints about it, and writes erased dumps
 * through the simulated chip. InspectFlash reads the dump once into a FlashReport.
 * FormatFlashReport, WriteFlashReportJson and FindSlot then work only on that report and read no
 * more flash. FormatPageHex reads single pages straight from the dump. CreateErasedDump turns the
 * simulator's file errors into qfu's Failure and usage errors.
 */
#include "tools/qfu/flash_report.h"

#include <cstdio>

#include "sim/nand_chip.h"
#include "tools/qfu/card.h"
#include "tools/qfu/cli.h"

namespace qfu {

using dumpreader::kBlockSize;
using dumpreader::kNoAddress;
using dumpreader::kPageSize;
using dumpreader::PageStatus;

FlashReport InspectFlash(const dumpreader::Dump &dump, bool sessionPages) {
  FlashReport r;
  r.badBlocks = dump.BadBlocks();
  const dumpreader::Page first = dump.ReadPage(0);
  r.block0Status = first.status;
  // block0Erased starts true and is ANDed over every data and spare byte of page 0 alone, so one
  // byte other than 0xFF there makes it false; later pages of block 0 are not looked at.
  for (uint8_t b : first.data) r.block0Erased = r.block0Erased && b == 0xFF;
  for (uint8_t b : first.spare) r.block0Erased = r.block0Erased && b == 0xFF;
  r.chain = dump.Sessions();
  for (const dumpreader::Session &s : r.chain.sessions) {
    // With sessionPages false the loop ends before the first session, so r.sessions stays empty
    // while r.chain still holds every session.
    if (!sessionPages) break;
    SessionReport sr{s, {}, {}, ""};
    // The header page is read first, then the data pages ExtractSession returns, so the corrected
    // and failed lists keep that read order.
    std::vector<dumpreader::PageRead> pages = {{s.headerAddress, dump.ReadPage(s.headerAddress).status}};
    const dumpreader::Extract data = dump.ExtractSession(s);
    pages.insert(pages.end(), data.pages.begin(), data.pages.end());
    for (const dumpreader::PageRead &p : pages) {
      if (p.status == PageStatus::kCorrected) sr.correctedPages.push_back(p.address);
      if (p.status == PageStatus::kFailed) sr.failedPages.push_back(p.address);
    }
    sr.extractError = data.error;
    r.sessions.push_back(sr);
  }
  r.info = dump.ReadInfoBlock();
  // Steps block by block from block 1: block 1 bad and block 2 good gives 2 * kBlockSize, and with
  // every block above 0 bad the field keeps kNoAddress.
  for (uint32_t a = kBlockSize; a < dump.part().deviceSize; a += kBlockSize) {
    if (!dump.IsBadBlock(a)) {
      r.firstGoodAfterBlock0 = a;
      break;
    }
  }
  return r;
}

// At most `max` addresses are spelled out; with 10 addresses and max 4 the text is four hex
// addresses then " ... (10 in all)".
static std::string AddressList(const std::vector<uint32_t> &addresses, size_t max = 8) {
  std::string out;
  for (size_t i = 0; i < addresses.size() && i < max; ++i) out += (i ? " " : "") + Hex32(addresses[i]);
  if (addresses.size() > max) out += " ... (" + std::to_string(addresses.size()) + " in all)";
  return out;
}

// Words 1, 3 and 5 are read as tags and 2, 4 and 6 as their addresses. WCE1 is always reported, as
// an entry or as the raw word 1, while WCE2 and WCE3 appear only when their tag is there.
std::string DescribeInfoWords(const std::array<uint32_t, 128> &w) {
  auto entry = [](uint32_t tag, uint32_t value) {
    return TagName(tag) + " " + (value == kNoAddress ? std::string("none") : Hex32(value));
  };
  std::string out = w[0] == dumpreader::kInfoMagic ? "INFO" : "magic " + Hex32(w[0]);
  out += w[1] == kTagWce1 ? ", " + entry(w[1], w[2]) : ", word1 " + Hex32(w[1]);
  if (w[3] == kTagWce2) out += ", " + entry(w[3], w[4]);
  if (w[5] == kTagWce3) out += ", " + entry(w[5], w[6]);
  return out;
}

std::string FormatFlashReport(const FlashReport &r) {
  std::string out;
  char line[256];
  out += "Factory bad blocks: ";
  if (r.badBlocks.empty()) {
    out += "none\n";
  } else {
    std::string list;
    // At most 16 block numbers are listed, each the address divided by kBlockSize, with ", ..."
    // when there are more; the count printed before them stays exact.
    for (size_t i = 0; i < r.badBlocks.size() && i < 16; ++i) {
      std::snprintf(line, sizeof line, "%s%u", i ? ", " : "", r.badBlocks[i] / kBlockSize);
      list += line;
    }
    if (r.badBlocks.size() > 16) list += ", ...";
    std::snprintf(line, sizeof line, "%zu (blocks %s)\n", r.badBlocks.size(), list.c_str());
    out += line;
  }
  out += std::string("Block 0 (flash reader, no header): ") +
         (r.block0Erased
              ? "erased\n"
              : std::string("holds data, first page ") + dumpreader::PageStatusName(r.block0Status) + "\n");
  if (r.sessions.empty()) {
    out += "Sessions: none\n";
  } else {
    out += "Sessions from block 1:\n";
    std::snprintf(line, sizeof line, "  %-4s  %-10s  %-10s  %10s  %-10s  %6s  %-10s  %s\n", "TAG", "HEADER",
                  "DATA", "LENGTH", "WORD 3", "BLOCKS", "END", "ECC");
    out += line;
    for (const SessionReport &s : r.sessions) {
      std::string ecc = "ok";
      // Failed pages take precedence: a session with both failed and corrected pages shows only
      // the failed ones, at most four addresses.
      if (!s.failedPages.empty()) {
        ecc = "claimed but unreadable: " + std::to_string(s.failedPages.size()) +
              " page(s) FAILED: " + AddressList(s.failedPages, 4);
      } else if (!s.correctedPages.empty()) {
        ecc = std::to_string(s.correctedPages.size()) + " corrected: " + AddressList(s.correctedPages, 4);
      }
      // An inexact session shows both candidate tags, as tag/tag2.
      const std::string tag =
          s.session.exact ? TagName(s.session.tag) : TagName(s.session.tag) + "/" + TagName(s.session.tag2);
      // The widths match the header row above; snprintf cuts any row longer than the 256-byte
      // buffer.
      std::snprintf(line, sizeof line, "  %-4s  %s  %s  %10u  %s  %6u  %s  %s\n", tag.c_str(),
                    Hex32(s.session.headerAddress).c_str(), Hex32(s.session.dataStart).c_str(),
                    s.session.length, Hex32(s.session.headerWord).c_str(), s.session.goodBlocks,
                    Hex32(s.session.endAddress).c_str(), ecc.c_str());
      out += line;
    }
  }
  for (const std::string &p : r.chain.problems) out += "  note: " + p + "\n";
  const dumpreader::InfoBlock &info = r.info;
  if (!info.found) {
    out += "InfoBlock: no good block above block 0 to hold it\n";
  } else {
    out += "InfoBlock at " + Hex32(info.address) + ": ";
    if (info.status == PageStatus::kFailed) {
      out += "page FAILED its ECC check\n";
    } else if (!info.magicOk) {
      // A first word of all ones is reported as erased, any other word as a missing magic.
      out += info.words[0] == 0xFFFFFFFFu ? "erased (no InfoBlock)\n" : "no INFO magic\n";
    } else {
      out += DescribeInfoWords(info.words) + "\n";
    }
    // The agreement line follows whenever a block was found, even when its page failed ECC or
    // lacks the magic.
    out += std::string("  ") +
           (info.agrees ? "agrees with the sessions\n"
                        : "does NOT agree with the sessions; a rebuild writes: ") +
           (info.agrees ? "" : DescribeInfoWords(info.expected) + "\n");
  }
  return out;
}

void WriteInfoBlockJson(JsonWriter &json, const dumpreader::InfoBlock &info) {
  auto entries = [&json](const std::array<uint32_t, 128> &w) {
    json.BeginObject();
    json.Key("WCE1");
    // Only WCE1 maps kNoAddress to null; WCE2 and WCE3 give their word whenever their tag is
    // present.
    if (w[1] == kTagWce1 && w[2] != kNoAddress)
      json.UInt(w[2]);
    else
      json.Null();
    json.Key("WCE2");
    if (w[3] == kTagWce2)
      json.UInt(w[4]);
    else
      json.Null();
    json.Key("WCE3");
    if (w[5] == kTagWce3)
      json.UInt(w[6]);
    else
      json.Null();
    json.EndObject();
  };
  json.BeginObject().Field("found", info.found);
  json.Key("address");
  if (info.found)
    json.UInt(info.address);
  else
    json.Null();
  json.Field("pageStatus", dumpreader::PageStatusName(info.status)).Field("magic", info.magicOk);
  json.Key("entries");
  // Entries are null without the INFO magic, while the expected words are always written.
  if (info.magicOk)
    entries(info.words);
  else
    json.Null();
  json.Key("expected");
  entries(info.expected);
  json.Field("agrees", info.agrees).EndObject();
}

void WriteFlashReportJson(JsonWriter &json, const PartInfo &part, const FlashReport &r) {
  json.Field("part", part.name).Field("bus", part.geometry.bus == dumpreader::Bus::k8Bit ? 8 : 16);
  json.Field("deviceSize", part.geometry.deviceSize).Field("blocks", part.geometry.BlockCount());
  json.Key("badBlocks").BeginArray();
  // Bad blocks are written as block numbers, while the page lists below keep full addresses.
  for (uint32_t b : r.badBlocks) json.UInt(b / kBlockSize);
  json.EndArray();
  json.Key("block0").BeginObject().Field("erased", r.block0Erased);
  json.Field("firstPage", dumpreader::PageStatusName(r.block0Status)).EndObject();
  json.Key("sessions").BeginArray();
  for (const SessionReport &s : r.sessions) {
    json.BeginObject().Field("tag", TagName(s.session.tag)).Field("exact", s.session.exact);
    if (!s.session.exact) json.Field("tag2", TagName(s.session.tag2));
    json.Field("header", s.session.headerAddress).Field("dataStart", s.session.dataStart);
    json.Field("length", s.session.length).Field("headerWord", s.session.headerWord);
    json.Field("goodBlocks", s.session.goodBlocks).Field("end", s.session.endAddress);
    json.Field("runsPastEnd", s.session.runsPastEnd);
    json.Key("correctedPages").BeginArray();
    for (uint32_t a : s.correctedPages) json.UInt(a);
    json.EndArray().Key("failedPages").BeginArray();
    for (uint32_t a : s.failedPages) json.UInt(a);
    json.EndArray().EndObject();
  }
  json.EndArray();
  json.Key("problems").BeginArray();
  for (const std::string &p : r.chain.problems) json.String(p);
  json.EndArray();
  json.Key("infoBlock");
  WriteInfoBlockJson(json, r.info);
}

SlotLookup FindSlot(const FlashReport &r, uint32_t tag) {
  SlotLookup out;
  const std::vector<dumpreader::Session> &chain = r.chain.sessions;
  // WCE0 counts only as the first chain session, exact, with its header in the first good block
  // after block 0.
  if (tag == kTagWce0) {
    if (!chain.empty() && chain[0].headerAddress == r.firstGoodAfterBlock0 && chain[0].exact &&
        chain[0].tag == kTagWce0) {
      out.session = &chain[0];
    } else {
      out.why = "no WCE0 session in the first good block after block 0";
    }
    return out;
  }
  // The previous tag is taken as tag - 1.
  const uint32_t before = tag - 1;
  for (size_t i = 0; i < chain.size(); ++i) {
    // Only the first exact session with the previous tag decides: if the next chain entry is not
    // an exact session of this tag, the search ends with a reason, even when a later one exists. A
    // chain WCE0, WCE1, WCE0, WCE2 gives no slot for WCE2.
    if (!(chain[i].exact && chain[i].tag == before)) continue;
    if (i + 1 < chain.size() && chain[i + 1].exact && chain[i + 1].tag == tag) {
      // Right behind: no good block without a header between the two.
      out.session = &chain[i + 1];
      return out;
    }
    out.why = "no " + TagName(tag) + " session right behind " + TagName(before) + " (which ends at " +
              Hex32(chain[i].endAddress) + ")";
    return out;
  }
  out.why = "no " + TagName(before) + " session to place " + TagName(tag) + " behind";
  return out;
}

std::string FormatPageHex(const dumpreader::Dump &dump, uint32_t address) {
  std::string out;
  char line[160];
  const dumpreader::Page page = dump.ReadPage(address);
  const uint8_t *main = dump.MainArea(address);
  const uint8_t *spare = dump.SpareArea(address);
  // The factory mark is checked only on a block's first page.
  const bool firstOfBlock = address % kBlockSize == 0;
  std::snprintf(line, sizeof line, "page %u at %s (block %u, page %u): ECC %s%s\n", address / kPageSize,
                Hex32(address).c_str(), address / kBlockSize, (address % kBlockSize) / kPageSize,
                dumpreader::PageStatusName(page.status),
                firstOfBlock && dump.IsBadBlock(address) ? ", factory bad-block mark" : "");
  out += line;
  auto hexLine = [&](const char *label, uint32_t offset, const uint8_t *bytes, size_t n) {
    int len = std::snprintf(line, sizeof line, "  %s%03x: ", label, offset);
    for (size_t i = 0; i < 16; ++i) {
      // Short rows get three spaces per missing byte so the ASCII column stays aligned; an extra
      // space follows the eighth byte.
      len += i < n ? std::snprintf(line + len, sizeof line - len, "%02x ", bytes[i])
                   : std::snprintf(line + len, sizeof line - len, "   ");
      if (i == 7) len += std::snprintf(line + len, sizeof line - len, " ");
    }
    len += std::snprintf(line + len, sizeof line - len, " |");
    for (size_t i = 0; i < n; ++i)
      line[len++] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    line[len++] = '|';
    line[len++] = '\n';
    out.append(line, len);
  };
  // The main area takes kPageSize / 16 rows, then only the first 16 spare bytes are shown.
  for (uint32_t off = 0; off < kPageSize; off += 16) hexLine("", off, main + off, 16);
  hexLine("spare ", 0, spare, 16);
  return out;
}

void CreateErasedDump(const std::string &path, const PartInfo &part, const std::vector<uint32_t> &badBlocks,
                      bool replace) {
  // The simulated chip's own definition of an erased dump and its factory marks.
  sim::NandPart simPart;
  // The part name must also be known to the simulator, or the command fails with kExitFailed.
  if (!sim::ParseNandPart(part.name, &simPart))
    throw Failure(kExitFailed, std::string("no such part ") + part.name);
  try {
    sim::NandChip::CreateDumpFile(path, simPart, badBlocks, replace);
  } catch (const sim::FlashFileFailure &e) {
    // An existing file without `replace` becomes a usage error; I/O errors give kExitFailed and
    // other file errors kExitBadInput, while any other exception gives kExitFailed.
    if (e.kind() == sim::FlashFileError::kExists) throw UsageError("'" + path + "' exists; use --force to replace it");
    throw Failure(e.kind() == sim::FlashFileError::kIo ? kExitFailed : kExitBadInput, e.what());
  } catch (const std::exception &e) {
    throw Failure(kExitFailed, e.what());
  }
}

}  // namespace qfu
