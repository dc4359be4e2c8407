#include "tools/dumpreader/dump_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace dumpreader {
namespace {

bool IsFamily(uint32_t word) {
  return (word & kTagFamilyMask) == (kTagWce0 & kTagFamilyMask);
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string PartName(const Part &part) {
  return std::string(part.bus == Bus::k8Bit ? "8-bit " : "16-bit ") + std::to_string(part.deviceSize >> 20) +
         " MB";
}

// Spare offsets of the two ECCs and of the bad-block marks, per bus width.
uint32_t EccOffset(Bus bus) {
  return bus == Bus::k8Bit ? 8 : 2;
}

}  // namespace

// ---- ECC -------------------------------------------------------------------------
//
// Straight from the definition of the code: bit b of byte n has the address
// a = 8n + b (11 bits). For each address bit m, P(m,1) is the parity of the set
// data bits whose address has bit m set and P(m,0) that of the set bits whose
// address has bit m clear. With X the exclusive-or of the addresses of all set
// bits and N the parity of their number, P(m,1) is bit m of X and
// P(m,0) = N ^ P(m,1). Since b < 8, 8n + b is 8n | b, so each byte adds
// (8n if its own bit count is odd) ^ (the exclusive-or of its set bit positions).
namespace {

// Per byte value: bits 0-2 the exclusive-or of its set bit positions, bit 3
// the parity of its bit count.
struct ByteEccTable {
  uint8_t entry[256];
  ByteEccTable() {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t x = 0, n = 0;
      for (uint32_t bit = 0; bit < 8; ++bit) {
        if ((v >> bit) & 1u) {
          x ^= bit;
          n ^= 1u;
        }
      }
      entry[v] = static_cast<uint8_t>(x | n << 3);
    }
  }
};
const ByteEccTable kByteEcc;

}  // namespace

std::array<uint8_t, 3> ComputeEcc(const uint8_t *data256) {
  uint32_t x = 0;
  uint32_t n = 0;
  for (uint32_t byte = 0; byte < 256; ++byte) {
    const uint32_t e = kByteEcc.entry[data256[byte]];
    const uint32_t odd = e >> 3;
    x ^= (e & 7u) ^ ((byte << 3) & (0u - odd));
    n ^= odd;
  }
  uint32_t code = 0xC00000u;  // bits 22 and 23 are always 1
  for (uint32_t m = 0; m < 11; ++m) {
    const uint32_t p1 = (x >> m) & 1u;
    const uint32_t p0 = n ^ p1;
    // Address bits 5 to 10 (the word index) fill code bits 0 to 11, address
    // bits 0 to 4 (the bit inside the word) code bits 12 to 21.
    const uint32_t pos = m >= 5 ? 2 * (m - 5) : 12 + 2 * m;
    code |= (p0 << pos) | (p1 << (pos + 1));
  }
  return {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code >> 16)};
}

EccCheck CheckEcc(uint8_t *data256, const uint8_t *storedEcc) {
  const std::array<uint8_t, 3> computed = ComputeEcc(data256);
  const uint32_t diff = static_cast<uint32_t>(storedEcc[0] ^ computed[0]) |
                        static_cast<uint32_t>(storedEcc[1] ^ computed[1]) << 8 |
                        static_cast<uint32_t>(storedEcc[2] ^ computed[2]) << 16;
  if (diff == 0) return EccCheck::kMatch;
  int bits = 0;
  for (uint32_t d = diff; d != 0; d &= d - 1) ++bits;
  if (bits == 1) return EccCheck::kErrorInEcc;
  // A single wrong data bit flips exactly one bit of every pair; the "set"
  // half of the pair tells the address bit.
  if (bits != 11 || (diff >> 22) != 0) return EccCheck::kUncorrectable;
  uint32_t address = 0;
  for (uint32_t m = 0; m < 11; ++m) {
    const uint32_t pos = m >= 5 ? 2 * (m - 5) : 12 + 2 * m;
    const uint32_t pair = (diff >> pos) & 3u;
    if (pair != 1u && pair != 2u) return EccCheck::kUncorrectable;
    if (pair == 2u) address |= 1u << m;
  }
  data256[address >> 3] ^= static_cast<uint8_t>(1u << (address & 7));
  return EccCheck::kCorrectedData;
}

const char *PageStatusName(PageStatus status) {
  switch (status) {
    case PageStatus::kOk:
      return "ok";
    case PageStatus::kNoEcc:
      return "no-ECC";
    case PageStatus::kCorrected:
      return "corrected";
    case PageStatus::kFailed:
      return "failed";
  }
  return "?";
}

std::string TagText(uint32_t tag) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((tag >> shift) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

uint32_t PageWord(const uint8_t *page, uint32_t i) {
  const uint8_t *p = page + 4 * i;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// ---- the dump ---------------------------------------------------------------------

Dump::Dump(const Options &options, std::vector<uint8_t> owned, const uint8_t *view)
    : options_(options), owned_(std::move(owned)), view_(view) {}

std::optional<Dump> Dump::View(const uint8_t *bytes, size_t size, const Options &options,
                               std::string *error) {
  if (bytes == nullptr || size != options.part.DumpSize()) {
    if (error != nullptr) {
      *error = "dump has " + std::to_string(size) + " bytes; a " + PartName(options.part) + " part needs " +
               std::to_string(options.part.DumpSize());
    }
    return std::nullopt;
  }
  return Dump(options, {}, bytes);
}

std::optional<Dump> Dump::FromBytes(std::vector<uint8_t> bytes, const Options &options, std::string *error) {
  if (bytes.size() != options.part.DumpSize()) return View(nullptr, bytes.size(), options, error);
  return Dump(options, std::move(bytes), nullptr);
}

std::optional<Dump> Dump::Load(const std::string &path, const Options &options, std::string *error) {
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (error != nullptr) *error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  const uint64_t want = options.part.DumpSize();
  bytes.resize(static_cast<size_t>(want));
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  // One byte more than the part's size tells a dump that is too long.
  uint8_t extra = 0;
  const size_t more = std::fread(&extra, 1, 1, file);
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) {
    if (error != nullptr) *error = "cannot read " + path;
    return std::nullopt;
  }
  if (got != want || more != 0) {
    if (error != nullptr) {
      *error = path + ": " + (more != 0 ? "more than " : "") + std::to_string(got) + " bytes; a " +
               PartName(options.part) + " part needs " + std::to_string(want);
    }
    return std::nullopt;
  }
  return Dump(options, std::move(bytes), nullptr);
}

const uint8_t *Dump::RawPage(uint32_t address) const {
  return Base() + static_cast<size_t>(address / kPageSize) * kRawPageSize;
}

const uint8_t *Dump::MainArea(uint32_t pageAddress) const {
  return pageAddress < part().deviceSize ? RawPage(pageAddress) : nullptr;
}

const uint8_t *Dump::SpareArea(uint32_t pageAddress) const {
  return pageAddress < part().deviceSize ? RawPage(pageAddress) + kPageSize : nullptr;
}

bool Dump::IsBadBlock(uint32_t address) const {
  if (options_.ignoreBadBlockMarks) return false;
  if (address >= part().deviceSize) return true;
  const uint8_t *spare = SpareArea(address & ~(kBlockSize - 1));
  if (part().bus == Bus::k8Bit) return spare[5] != 0xFF;
  return spare[0] != 0xFF || spare[1] != 0xFF || spare[10] != 0xFF || spare[11] != 0xFF;
}

std::vector<uint32_t> Dump::BadBlocks() const {
  std::vector<uint32_t> bad;
  for (uint32_t block = 0; block < part().deviceSize; block += kBlockSize) {
    if (IsBadBlock(block)) bad.push_back(block);
  }
  return bad;
}

Page Dump::ReadPage(uint32_t address) const {
  Page page;
  if (address >= part().deviceSize) {
    page.data.fill(0xFF);
    page.spare.fill(0xFF);
    page.status = PageStatus::kFailed;
    return page;
  }
  std::memcpy(page.data.data(), MainArea(address), kPageSize);
  std::memcpy(page.spare.data(), SpareArea(address), kSpareSize);
  if (page.spare[15] & 1u) {
    page.status = PageStatus::kNoEcc;
    return page;
  }
  const uint32_t eccAt = EccOffset(part().bus);
  bool corrected = false;
  bool failed = false;
  for (uint32_t half = 0; half < 2; ++half) {
    switch (CheckEcc(page.data.data() + 256 * half, page.spare.data() + eccAt + 3 * half)) {
      case EccCheck::kMatch:
        break;
      case EccCheck::kCorrectedData:
        corrected = true;
        break;
      case EccCheck::kErrorInEcc:
      case EccCheck::kUncorrectable:
        failed = true;
        break;
    }
  }
  page.status = failed ? PageStatus::kFailed : corrected ? PageStatus::kCorrected : PageStatus::kOk;
  return page;
}

Chain Dump::Sessions() const {
  Chain chain;
  const uint32_t size = part().deviceSize;
  uint32_t position = kBlockSize;  // block 0 holds the header-less flash reader
  // The highest good block holds the InfoBlock: the scan reaches it too.
  uint32_t infoBlock = kNoAddress;
  for (uint32_t b = size - kBlockSize; b >= kBlockSize; b -= kBlockSize) {
    if (!IsBadBlock(b)) {
      infoBlock = b;
      break;
    }
  }
  while (position < size) {
    const uint32_t block = position & ~(kBlockSize - 1);
    if (IsBadBlock(block)) {
      position = block + kBlockSize;
      continue;
    }
    const Page page = ReadPage(block);
    chain.pages.push_back({block, page.status});
    if (page.status == PageStatus::kFailed) {
      chain.problems.push_back((block == infoBlock ? "the InfoBlock page at " + Hex(block) + " (first page of the "
                                                     "highest good block)"
                                                   : "first page of block " + Hex(block)) +
                               " cannot be read (it fails its ECC check); the chain ends here as it does for "
                               "the box");
      break;
    }
    const uint32_t w0 = PageWord(page.data.data(), 0);
    const uint32_t w2 = PageWord(page.data.data(), 2);
    if (!IsFamily(w0) || !IsFamily(w2)) {
      position = block + kBlockSize;
      continue;
    }
    if (PageWord(page.data.data(), 1) == 0) {
      // A header that records no data is no session: the flash layer's scan
      // passes over it like a block without a header.
      chain.problems.push_back("header " + TagText(w0) + " at " + Hex(block) +
                               " records a length of 0 and is passed over");
      position = block + kBlockSize;
      continue;
    }
    Session session{};
    session.tag = w0;
    session.tag2 = w2;
    session.headerAddress = block;
    session.length = PageWord(page.data.data(), 1);
    session.headerWord = PageWord(page.data.data(), 3);
    session.dataStart = block + kPageSize;
    session.exact = w0 == w2;
    if (!session.exact) {
      chain.problems.push_back("header at " + Hex(block) + " carries two different tags " + TagText(w0) +
                               " and " + TagText(w2));
    }
    // The session occupies ceil((length + 512) / 16384) good blocks. The sum
    // is taken in 64 bits, so a bogus length near 0xFFFFFFFF does not wrap.
    const uint64_t need = uint64_t{session.length} + kPageSize;
    uint64_t counted = 0;
    uint32_t next = block;
    while (counted < need && next < size) {
      if (!IsBadBlock(next)) {
        counted += kBlockSize;
        ++session.goodBlocks;
      }
      next += kBlockSize;
    }
    session.endAddress = next;
    session.runsPastEnd = counted < need;
    chain.sessions.push_back(session);
    if (session.runsPastEnd) {
      chain.problems.push_back("session " + TagText(w0) + " at " + Hex(block) + " records length " +
                               Hex(session.length) +
                               ", which reaches past the device end; the chain ends here");
      break;
    }
    position = next;
  }
  return chain;
}

InfoBlock Dump::ReadInfoBlock() const {
  InfoBlock info;
  for (uint32_t block = part().deviceSize - kBlockSize; block >= kBlockSize; block -= kBlockSize) {
    if (!IsBadBlock(block)) {
      info.found = true;
      info.address = block;
      break;
    }
  }
  if (info.found) {
    const Page page = ReadPage(info.address);
    info.status = page.status;
    info.pages.push_back({info.address, page.status});
    for (uint32_t i = 0; i < 128; ++i) info.words[i] = PageWord(page.data.data(), i);
    info.magicOk = page.status != PageStatus::kFailed && info.words[0] == kInfoMagic;
  }

  // What a rebuild writes: the data start of the session found right after
  // the end of the first session tagged exactly WCE0 (WCE1, WCE2), provided that
  // session is tagged exactly WCE1 (WCE2, WCE3).
  const Chain chain = Sessions();
  info.pages.insert(info.pages.end(), chain.pages.begin(), chain.pages.end());
  auto entry = [&chain](uint32_t before, uint32_t tag) {
    for (size_t i = 0; i < chain.sessions.size(); ++i) {
      const Session &s = chain.sessions[i];
      if (s.exact && s.tag == before) {
        if (i + 1 < chain.sessions.size() && chain.sessions[i + 1].exact &&
            chain.sessions[i + 1].tag == tag) {
          return chain.sessions[i + 1].dataStart;
        }
        return kNoAddress;
      }
    }
    return kNoAddress;
  };
  const uint32_t wce1 = entry(kTagWce0, kTagWce1);
  const uint32_t wce2 = entry(kTagWce1, kTagWce2);
  const uint32_t wce3 = wce2 != kNoAddress ? entry(kTagWce2, kTagWce3) : kNoAddress;
  info.expected.fill(0);
  info.expected[0] = kInfoMagic;
  info.expected[1] = kTagWce1;
  info.expected[2] = wce1;
  if (wce2 != kNoAddress) {
    info.expected[3] = kTagWce2;
    info.expected[4] = wce2;
    if (wce3 != kNoAddress) {
      info.expected[5] = kTagWce3;
      info.expected[6] = wce3;
    }
  }
  info.agrees = info.magicOk && info.words == info.expected;
  return info;
}

Extract Dump::ExtractPages(uint32_t start, uint32_t length) const {
  Extract out;
  const uint32_t size = part().deviceSize;
  if (start % kPageSize != 0) {
    out.error = "start " + Hex(start) + " is not on a page boundary";
    return out;
  }
  // The length comes from the flash: never reserve more than the part holds
  // from start on (a header may claim up to 4 GiB).
  out.bytes.reserve(start < size ? std::min(length, size - start) : 0u);
  bool pageFailed = false;
  uint32_t address = start;
  uint32_t remaining = length;
  while (remaining > 0) {
    if (address % kBlockSize == 0) {
      while (address < size && IsBadBlock(address)) address += kBlockSize;
    }
    if (address >= size) {
      out.error = "image runs past the device end with " + std::to_string(remaining) + " bytes still to read";
      return out;
    }
    const Page page = ReadPage(address);
    out.pages.push_back({address, page.status});
    if (page.status == PageStatus::kFailed && !pageFailed) {
      pageFailed = true;
      out.error = "page " + Hex(address) + " failed its ECC check";
    }
    const uint32_t n = remaining < kPageSize ? remaining : kPageSize;
    out.bytes.insert(out.bytes.end(), page.data.begin(), page.data.begin() + n);
    remaining -= n;
    address += kPageSize;
  }
  out.ok = !pageFailed;
  out.unreadable = pageFailed;
  return out;
}

Extract Dump::ExtractSession(const Session &session) const {
  Extract out = ExtractPages(session.dataStart, session.length);
  if (out.unreadable) out.error = "claimed but unreadable: " + out.error;
  return out;
}

Extract Dump::ExtractFlashReader(uint32_t length) const {
  return ExtractPages(0, length);
}

}  // namespace dumpreader
