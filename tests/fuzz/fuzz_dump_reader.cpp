// The independent dump reader on arbitrary flash contents, on a part of a
// few blocks so that every input is a whole dump and thousands run a second:
// the input names the bus, the block count (2 to 9) and four probe words,
// and its pages are laid over the first page of each block (headers,
// factory marks, the InfoBlock), then over the rest of the device in page
// order. Whatever the bytes, the reader ends, refuses a dump of the wrong
// size with a message, and hands back results bounded by the part: sessions
// in chain order inside the device, images no longer than their headers
// claim, pages past the end unreadable.
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "tools/dumpreader/dump_reader.h"

namespace {

using dumpreader::kBlockSize;
using dumpreader::kPagesPerBlock;
using dumpreader::kRawPageSize;

constexpr size_t kRawBlock = size_t{kRawPageSize} * kPagesPerBlock;
uint32_t Word(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

int Check(const dumpreader::Dump &dump, const uint32_t probe[4], bool wide) {
  const dumpreader::Part &part = dump.part();
  const uint32_t end = part.deviceSize;

  const dumpreader::Chain chain = dump.Sessions();
  FUZZ_CHECK(chain.sessions.size() <= part.BlockCount(), "at most one session a block");
  FUZZ_CHECK(chain.pages.size() <= part.BlockCount(), "one header candidate page a block at most");
  uint32_t previous = 0;
  for (const dumpreader::Session &s : chain.sessions) {
    FUZZ_CHECK(s.headerAddress % kBlockSize == 0 && s.headerAddress >= kBlockSize && s.headerAddress < end,
               "header at a block start inside the device: " + Hex(s.headerAddress));
    FUZZ_CHECK(s.headerAddress > previous, "sessions in chain order");
    FUZZ_CHECK(s.dataStart == s.headerAddress + dumpreader::kPageSize, "data start follows the header");
    FUZZ_CHECK(s.endAddress > s.headerAddress && s.endAddress <= end && s.endAddress % kBlockSize == 0,
               "session end inside the device: " + Hex(s.endAddress));
    FUZZ_CHECK(s.goodBlocks >= 1 && s.goodBlocks <= (s.endAddress - s.headerAddress) / kBlockSize,
               "good blocks within the session's span");
    FUZZ_CHECK(s.exact == (s.tag == s.tag2), "exact means both tag words agree");
    previous = s.headerAddress;
  }
  size_t extracted = 0;
  for (const dumpreader::Session &s : chain.sessions) {
    if (++extracted > 4) break;
    if (!wide && s.length > 0xFFFFFu) continue;
    const dumpreader::Extract e = dump.ExtractSession(s);
    FUZZ_CHECK(e.bytes.size() <= s.length && e.bytes.size() <= end, "no more bytes than the header claims");
    FUZZ_CHECK(!e.ok || e.bytes.size() == s.length, "a whole image has the claimed length");
    FUZZ_CHECK(e.ok || !e.error.empty(), "an incomplete image says why");
  }

  const dumpreader::InfoBlock info = dump.ReadInfoBlock();
  if (info.found)
    FUZZ_CHECK(info.address % kBlockSize == 0 && info.address >= kBlockSize && info.address < end,
               "InfoBlock in a block above block 0: " + Hex(info.address));
  else
    FUZZ_CHECK(info.address == dumpreader::kNoAddress, "no InfoBlock, no address");
  FUZZ_CHECK(!info.agrees || (info.magicOk && info.words == info.expected), "agreement means equal words");

  const dumpreader::Extract reader = dump.ExtractFlashReader(probe[0]);
  FUZZ_CHECK(reader.bytes.size() <= probe[0] && reader.bytes.size() <= end, "flash reader bounded");
  const dumpreader::Extract pages = dump.ExtractPages(probe[1], probe[2]);
  FUZZ_CHECK(pages.bytes.size() <= probe[2] && pages.bytes.size() <= end, "page run bounded");
  const dumpreader::Page page = dump.ReadPage(probe[3]);
  if (probe[3] >= end) {
    FUZZ_CHECK(page.status == dumpreader::PageStatus::kFailed, "a page past the end cannot be read");
    for (uint8_t b : page.data) FUZZ_CHECK(b == 0xFF, "a page past the end reads as 0xFF");
  }
  FUZZ_CHECK(dump.BadBlocks().size() <= part.BlockCount(), "bad blocks are blocks of the part");
  return 0;
}

}  // namespace

QFU_FUZZ_TARGET(FuzzDumpReader) {
  if (size < 2 + 16) return 0;
  const uint8_t selector = data[0];
  const uint32_t blocks = 2 + (data[1] & 7u);
  const dumpreader::Part part{selector & 1 ? dumpreader::Bus::k8Bit : dumpreader::Bus::k16Bit,
                              blocks * kBlockSize};
  const dumpreader::Options options{part, (selector & 2) != 0};
  uint32_t probe[4];
  for (int i = 0; i < 4; ++i) probe[i] = Word(data + 2 + 4 * i);
  // Lengths (probes and headers) as given one time in four; else below the
  // largest device of the fuzz geometry.
  const bool wide = (selector & 0x0C) == 0x0C;
  if (!wide) {
    probe[0] &= 0x3FFFFu;
    probe[2] &= 0x3FFFFu;
  }
  const uint8_t *body = data + 18;
  const size_t bodySize = size - 18;

  // One block more than the dump, so that oversized views stay in bounds.
  const size_t dumpSize = static_cast<size_t>(part.DumpSize());
  std::vector<uint8_t> flash(dumpSize + kRawBlock, 0xFF);

  // A dump of another size is refused with a message: truncated or oversized
  // by the input's own amount, and the input itself as a whole dump unless it
  // has the dump's size.
  const int64_t delta = static_cast<int32_t>(probe[1]) % static_cast<int64_t>(kRawBlock);
  if (delta != 0) {
    std::string error;
    auto wrong = dumpreader::Dump::View(flash.data(), static_cast<size_t>(static_cast<int64_t>(dumpSize) + delta),
                                        options, &error);
    FUZZ_CHECK(!wrong.has_value() && !error.empty(), "a dump of the wrong size is refused with a message");
  }
  if (size != dumpSize) {
    std::string error;
    auto other = dumpreader::Dump::FromBytes(std::vector<uint8_t>(data, data + size), options, &error);
    FUZZ_CHECK(!other.has_value() && !error.empty(), "an input of another size is no dump");
  }

  // The input's pages: first page of each block, then every page in order.
  const size_t pages = bodySize / kRawPageSize + (bodySize % kRawPageSize != 0);
  for (size_t i = 0; i < pages; ++i) {
    const size_t j = i - blocks;  // the pages after each block's first
    const size_t page = i < blocks ? i * kPagesPerBlock : j + j / (kPagesPerBlock - 1) + 1;
    if (page >= size_t{blocks} * kPagesPerBlock) break;
    const size_t at = i * kRawPageSize;
    const size_t n = bodySize - at < kRawPageSize ? bodySize - at : kRawPageSize;
    std::memcpy(flash.data() + page * kRawPageSize, body + at, n);
  }

  std::string error;
  auto dump = dumpreader::Dump::View(flash.data(), dumpSize, options, &error);
  if (!dump.has_value()) {
    ::fuzz::Fail(__FILE__, __LINE__, "a dump of the part's size is taken: " + error);
    return 0;
  }
  return Check(*dump, probe, wide);
}
