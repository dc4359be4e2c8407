/*
 * Holds the table of NAND parts qfu knows and turns command-line options into checked values for
 * one part. Parts() is the single list, and names, hints and lookups all walk it in its order. Bad
 * blocks and fault plans are checked against the part's block count, and their faults are thrown
 * as UsageError. LoadDump takes a shared lock on the file, requires its size to equal the part's
 * dump size exactly, reads it whole and hands the bytes to dumpreader. Faults found in the dump
 * are thrown as InputError.
 */
#include "tools/qfu/part.h"

#include <sys/stat.h>

#include <algorithm>

#include "sim/flash_file.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/output.h"
#include "tools/qfu/suggest.h"

namespace qfu {

const std::vector<PartInfo> &Parts() {
  // Built on first use. Its order is the order of PartNames and of the names in OtherPartHint.
  // hynix and unknown share nand512's geometry.
  static const std::vector<PartInfo> kParts = {
      {PartId::kK9F5616, "k9f5616", "Samsung K9F5616U0C, 16-bit bus, 32 MB", dumpreader::kPart16Bit32MB},
      {PartId::kNand512, "nand512", "ST NAND512W3A, 8-bit bus, 64 MB", dumpreader::kPart8Bit64MB},
      {PartId::kHynix, "hynix", "Hynix, 8-bit bus, 64 MB", dumpreader::kPart8Bit64MB},
      {PartId::kUnknown, "unknown", "unknown ID (taken as 8-bit bus, 64 MB)", dumpreader::kPart8Bit64MB},
  };
  return kParts;
}

std::string PartNames() {
  std::string out;
  // The separator goes before every name but the first.
  for (const PartInfo &p : Parts()) out += (out.empty() ? "" : ", ") + std::string(p.name);
  return out;
}

std::string OtherPartHint(uint64_t size, const PartInfo &asked) {
  std::vector<std::string> fits;
  for (const PartInfo &p : Parts()) {
    // Parts with the asked part's own dump size are skipped. Asking for k9f5616 with a dump of the
    // 8-bit 64 MB size gives "; it looks like nand512: add --part nand512 (or hynix, unknown)".
    if (p.geometry.DumpSize() == size && p.geometry.DumpSize() != asked.geometry.DumpSize()) fits.push_back(p.name);
  }
  if (fits.empty()) return "";
  std::string others;
  for (size_t i = 1; i < fits.size(); ++i) others += (i == 1 ? " (or " : ", ") + fits[i];
  if (!others.empty()) others += ")";
  return "; it looks like " + fits[0] + ": add --part " + fits[0] + others;
}

const PartInfo &PartByName(const std::string &name) {
  for (const PartInfo &p : Parts()) {
    // An exact, case-sensitive match.
    if (name == p.name) return p;
  }
  std::vector<std::string> names;
  for (const PartInfo &p : Parts()) names.push_back(p.name);
  throw UsageError("unknown part '" + name + "' (known: " + PartNames() + ")" + DidYouMean(name, names));
}

std::vector<uint32_t> ParseBadBlocks(const std::string &list, const PartInfo &part) {
  const uint32_t blocks = part.geometry.BlockCount();
  std::vector<uint32_t> out;
  for (const uint64_t b : ParseNumberList(list, "block number", UINT32_MAX)) {
    // Any number below UINT32_MAX parses, but only 0 through BlockCount() - 1 is accepted.
    if (b >= blocks) {
      throw UsageError("bad block " + std::to_string(b) + " is beyond the part's last block " +
                       std::to_string(blocks - 1));
    }
    out.push_back(static_cast<uint32_t>(b));
  }
  // A block named twice is one bad block.
  std::sort(out.begin(), out.end());
  // "5,3,5" gives {3, 5}.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<uint32_t> BadBlocksOption(const Args &args, const PartInfo &part) {
  if (args.has("bad-blocks") && args.get("bad-blocks").empty()) throw UsageError("--bad-blocks names no block");
  return ParseBadBlocks(args.get("bad-blocks"), part);
}

sim::NandFaultPlan FaultOptions(const Args &args, const PartInfo &part) {
  sim::NandFaultPlan plan;
  for (const std::string &text : args.all("fault")) {
    // A count that does not grow means the option text named no fault.
    const size_t before = plan.faults.size();
    std::string error;
    if (!sim::ParseNandFaultList(text, &plan, &error)) {
      // An unknown kind: the known one it comes closest to.
      const std::string unknown = "unknown fault \"";
      if (error.compare(0, unknown.size(), unknown) == 0) {
        // The kind is the text between the quotes that follow the prefix.
        const std::string kind = error.substr(unknown.size(), error.find('"', unknown.size()) - unknown.size());
        error += DidYouMean(kind, sim::NandFaultKindNames());
      }
      throw UsageError(error);
    }
    if (plan.faults.size() == before) throw UsageError("--fault '" + text + "' names no fault");
  }
  std::string error;
  // The whole plan, gathered from every --fault option, is checked once against the part.
  if (!sim::CheckNandFaultsFit(plan, part.geometry.BlockCount(), &error)) throw UsageError(error);
  return plan;
}

dumpreader::Dump LoadDump(const std::string &path, const PartInfo &part, bool ignoreBadBlockMarks) {
  if (path.empty()) throw UsageError("the dump file name is empty");
  // Done before opening, so a dump that is also stdout's file is refused before anything is
  // written.
  RefuseStdoutOverInputs({path});
  // A shared lock: other readers are welcome, a run or a new dump is not.
  sim::FlashFile file;
  try {
    file = sim::FlashFile::Open(path, sim::FlashLock::kShared);
  } catch (const sim::FlashFileFailure &e) {
    if (e.kind() == sim::FlashFileError::kNotFound) throw InputError("cannot read dump '" + path + "': no such file");
    if (e.kind() == sim::FlashFileError::kNotAFile) throw InputError("'" + path + "' is not a file");
    throw InputError(e.what());
  }
  const uint64_t want = part.geometry.DumpSize();
  const uint64_t size = file.Size();
  // The size must match exactly, and a size that fits another part adds that part's name as a
  // hint.
  if (size != want) {
    throw InputError("dump '" + path + "' is " + std::to_string(size) + " bytes; a " + part.name + " dump is " +
                     std::to_string(want) + " bytes" + OtherPartHint(size, part));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(want));
  try {
    file.ReadAll(bytes.data(), want);
  } catch (const sim::FlashFileFailure &e) {
    throw InputError(e.what());
  }
  dumpreader::Options options;
  options.part = part.geometry;
  options.ignoreBadBlockMarks = ignoreBadBlockMarks;
  std::string error;
  std::optional<dumpreader::Dump> dump = dumpreader::Dump::FromBytes(std::move(bytes), options, &error);
  if (!dump) throw InputError("cannot read dump '" + path + "': " + error);
  // Moves the dump out of the optional instead of copying it.
  return std::move(*dump);
}

}  // namespace qfu
