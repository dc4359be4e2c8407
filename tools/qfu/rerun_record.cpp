// The sweep's recovery runs as records (see rerun_record.h).
#include "tools/qfu/rerun_record.h"

#include <cstring>

namespace qfu {
namespace {

// Each page content in a record is this many bytes, and a page number becomes a byte offset by
// multiplying by it.
constexpr size_t kPage = sim::NandChip::kRawPageSize;
// Marks the start of an encoded record; it has no terminating NUL, so it is always compared with
// an explicit length.
constexpr char kMagic[8] = {'q', 'f', 'u', 'r', 'e', 'r', 'u', 'n'};

// Little-endian: 0x01020304 is written as the bytes 04 03 02 01, the order Reader::U32 reads back.
void PutU32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

// A 32-bit count, then the bytes themselves.
void PutBytes(std::string *out, const std::vector<uint8_t> &bytes) {
  PutU32(out, static_cast<uint32_t>(bytes.size()));
  out->append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// A 32-bit count, then one 32-bit value per page number.
void PutPages(std::string *out, const std::vector<uint32_t> &pages) {
  PutU32(out, static_cast<uint32_t>(pages.size()));
  for (uint32_t p : pages) PutU32(out, p);
}

// Reads the encoding back. `ok` turns false at the first short read and stays false, so a caller
// may chain reads and check once.
struct Reader {
  const std::string &in;
  size_t pos = 0;
  bool ok = true;

  uint32_t U32() {
    // `pos` never passes the end of `in`, so this subtraction cannot wrap.
    if (in.size() - pos < 4) return ok = false, 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[pos + i])) << (8 * i);
    pos += 4;
    return v;
  }
  bool Bytes(std::vector<uint8_t> *out) {
    const uint32_t n = U32();
    if (!ok || in.size() - pos < n) return ok = false;
    out->assign(in.begin() + static_cast<std::ptrdiff_t>(pos),
                in.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return true;
  }
  bool Pages(std::vector<uint32_t> *out) {
    const uint32_t n = U32();
    // The count is checked against the bytes left before resizing, so a corrupt count cannot make
    // a huge vector: with 3 bytes left, n = 1 already fails.
    if (!ok || (in.size() - pos) / 4 < n) return ok = false;
    out->resize(n);
    for (uint32_t &p : *out) p = U32();
    return ok;
  }
};

// Computed in 64 bits so that page + 1 cannot wrap; page 3 needs a dump of at least 4 pages.
bool PageInside(uint32_t page, size_t size) {
  return (static_cast<uint64_t>(page) + 1) * kPage <= size;
}

}  // namespace

RerunRecord RecordRerun(const sim::NandChip &chip, const std::string &outcome) {
  RerunRecord r;
  // Takes the touches the chip recorded, then copies the changed pages as they stand now, in the
  // order of `changed`, so the i-th page of changedContent belongs to changed[i].
  r.touches = chip.TakeTouches();
  r.changedContent.reserve(r.touches.changed.size() * kPage);
  for (uint32_t page : r.touches.changed)
    r.changedContent.insert(r.changedContent.end(), chip.RawPage(page), chip.RawPage(page) + kPage);
  r.outcome = outcome;
  return r;
}

bool RerunWouldRepeat(const RerunRecord &r, const uint8_t *flash, size_t size) {
  const std::vector<uint32_t> &pages = r.touches.dependedOn;
  // A record that does not hold exactly one page of content per depended page is never taken as
  // repeating.
  if (r.touches.content.size() != pages.size() * kPage) return false;
  for (size_t i = 0; i < pages.size(); ++i) {
    // If a depended page lies outside this dump, the run would read something else, so the record
    // does not repeat.
    if (!PageInside(pages[i], size)) return false;
    if (std::memcmp(flash + static_cast<size_t>(pages[i]) * kPage, r.touches.content.data() + i * kPage,
                    kPage) != 0)
      return false;
  }
  return true;
}

void ApplyRerun(const RerunRecord &r, uint8_t *flash, size_t size) {
  const std::vector<uint32_t> &pages = r.touches.changed;
  // Copying stops where changedContent runs out, and pages outside the dump are skipped, so no
  // byte is written past either buffer.
  for (size_t i = 0; i < pages.size() && (i + 1) * kPage <= r.changedContent.size(); ++i)
    if (PageInside(pages[i], size))
      std::memcpy(flash + static_cast<size_t>(pages[i]) * kPage, r.changedContent.data() + i * kPage, kPage);
}

// The fields go in the order DecodeRerunRecord reads them; `card` is not written.
std::string EncodeRerunRecord(const RerunRecord &r) {
  std::string out(kMagic, sizeof kMagic);
  PutPages(&out, r.touches.dependedOn);
  PutBytes(&out, r.touches.content);
  PutPages(&out, r.touches.changed);
  PutBytes(&out, r.changedContent);
  PutBytes(&out, std::vector<uint8_t>(r.outcome.begin(), r.outcome.end()));
  return out;
}

bool DecodeRerunRecord(const std::string &bytes, RerunRecord *r) {
  if (bytes.size() < sizeof kMagic || bytes.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0)
    return false;
  Reader in{bytes};
  in.pos = sizeof kMagic;
  RerunRecord out;
  std::vector<uint8_t> outcome;
  // Any short field, or any byte left after the last field, rejects the whole record.
  if (!in.Pages(&out.touches.dependedOn) || !in.Bytes(&out.touches.content) ||
      !in.Pages(&out.touches.changed) || !in.Bytes(&out.changedContent) || !in.Bytes(&outcome) ||
      in.pos != bytes.size())
    return false;
  // The same sizes that RerunWouldRepeat and ApplyRerun rely on.
  if (out.touches.content.size() != out.touches.dependedOn.size() * kPage ||
      out.changedContent.size() != out.touches.changed.size() * kPage)
    return false;
  // `*r` is written only here, so a rejected decode leaves it as it was.
  out.outcome.assign(outcome.begin(), outcome.end());
  *r = std::move(out);
  return true;
}

}  // namespace qfu
