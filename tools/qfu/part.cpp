#include "tools/qfu/part.h"

#include <sys/stat.h>

#include <algorithm>

#include "tools/qfu/cli.h"

namespace qfu {

const std::vector<PartInfo> &Parts() {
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
  for (const PartInfo &p : Parts()) out += (out.empty() ? "" : ", ") + std::string(p.name);
  return out;
}

const PartInfo &PartByName(const std::string &name) {
  for (const PartInfo &p : Parts()) {
    if (name == p.name) return p;
  }
  throw UsageError("unknown part '" + name + "' (known: " + PartNames() + ")");
}

std::vector<uint32_t> ParseBadBlocks(const std::string &list, const PartInfo &part) {
  const uint32_t blocks = part.geometry.BlockCount();
  std::vector<uint32_t> out;
  for (const uint64_t b : ParseNumberList(list, "block number", UINT32_MAX)) {
    if (b >= blocks) {
      throw UsageError("bad block " + std::to_string(b) + " is beyond the part's last block " +
                       std::to_string(blocks - 1));
    }
    out.push_back(static_cast<uint32_t>(b));
  }
  // A block named twice is one bad block.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

dumpreader::Dump LoadDump(const std::string &path, const PartInfo &part, bool ignoreBadBlockMarks) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw InputError("cannot read dump '" + path + "': no such file");
  if (!S_ISREG(st.st_mode)) throw InputError("'" + path + "' is not a file");
  const uint64_t want = part.geometry.DumpSize();
  if (static_cast<uint64_t>(st.st_size) != want) {
    throw InputError("dump '" + path + "' is " + std::to_string(st.st_size) + " bytes; a " + part.name +
                     " dump is " + std::to_string(want) + " bytes");
  }
  dumpreader::Options options;
  options.part = part.geometry;
  options.ignoreBadBlockMarks = ignoreBadBlockMarks;
  std::string error;
  std::optional<dumpreader::Dump> dump = dumpreader::Dump::Load(path, options, &error);
  if (!dump) throw InputError("cannot read dump '" + path + "': " + error);
  return std::move(*dump);
}

}  // namespace qfu
