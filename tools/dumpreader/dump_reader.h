// An independent reader of raw flash dumps (page after page, 512 main-area
// bytes then the 16 spare bytes as seen through the flash window).
//
// It finds what the box's boot loader and the flash layer find in a dump: the
// factory bad blocks, the chain of write sessions from block 1, the InfoBlock in
// the highest good block, and the bytes of every image, ECC-checked and
// corrected page by page. It shares no code with the flash layer or the
// simulated box (it has its own ECC), so a fault in the writer cannot hide
// behind the same fault in the reader.
//
// Nothing here throws or aborts on bad input: a dump of the wrong size, an
// unreadable file, or a header with a bogus length come back as messages.
#ifndef TOOLS_DUMPREADER_DUMP_READER_H
#define TOOLS_DUMPREADER_DUMP_READER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dumpreader {

constexpr uint32_t kPageSize = 512;
constexpr uint32_t kSpareSize = 16;
constexpr uint32_t kRawPageSize = kPageSize + kSpareSize;  // one page in the dump
constexpr uint32_t kBlockSize = 0x4000;
constexpr uint32_t kPagesPerBlock = kBlockSize / kPageSize;
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

constexpr uint32_t kTagWce0 = 0x57434530u;
constexpr uint32_t kTagWce1 = 0x57434531u;
constexpr uint32_t kTagWce2 = 0x57434532u;
constexpr uint32_t kTagWce3 = 0x57434533u;
constexpr uint32_t kTagFamilyMask = 0xFFFFFFF8u;
constexpr uint32_t kInfoMagic = 0x494E464Fu;

enum class Bus { k8Bit, k16Bit };

// The two kinds of part the box carries. The spare-area layout follows the bus.
struct Part {
  Bus bus;
  uint32_t deviceSize;  // main-area bytes

  uint32_t BlockCount() const { return deviceSize / kBlockSize; }
  uint32_t PageCount() const { return deviceSize / kPageSize; }
  uint64_t DumpSize() const { return uint64_t{PageCount()} * kRawPageSize; }
};
constexpr Part kPart8Bit64MB{Bus::k8Bit, 0x4000000u};
constexpr Part kPart16Bit32MB{Bus::k16Bit, 0x2000000u};

struct Options {
  Part part = kPart8Bit64MB;
  // As the flash layer with its bad-block check switched off: every block is
  // taken as good, whatever its factory mark says.
  bool ignoreBadBlockMarks = false;
};

// ---- ECC (3 bytes per 256-byte half page) ------------------------------------
std::array<uint8_t, 3> ComputeEcc(const uint8_t *data256);

enum class EccCheck {
  kMatch,          // stored and computed codes are equal
  kCorrectedData,  // one data bit was wrong; it is flipped back in the data
  kErrorInEcc,     // one bit of the stored code differs; the data is right
  kUncorrectable,  // anything else; the data is left alone
};
// Compares a stored code with the one of data256 and repairs a single-bit data
// error in place.
EccCheck CheckEcc(uint8_t *data256, const uint8_t *storedEcc);

// ---- pages ------------------------------------------------------------------------
enum class PageStatus {
  kOk,         // the page's ECC matched
  kNoEcc,      // the ECC marker is not set (an erased page): data taken as is
  kCorrected,  // a single-bit data error was corrected in at least one half
  kFailed,     // uncorrectable, or the stored ECC bytes themselves are damaged
               // (the box cannot read such a page either)
};
const char *PageStatusName(PageStatus status);

struct PageRead {
  uint32_t address;
  PageStatus status;
};

struct Page {
  std::array<uint8_t, kPageSize> data;  // corrected where the ECC allowed
  std::array<uint8_t, kSpareSize> spare;
  PageStatus status;
};

// ---- what the reader finds --------------------------------------------------------
struct Session {
  uint32_t tag;            // header word 0
  uint32_t tag2;           // header word 2 (equals tag in a sound header)
  uint32_t headerAddress;  // first page of the session's first block
  uint32_t length;         // header word 1: image bytes after the header page
  uint32_t headerWord;     // header word 3 (the image parameter)
  uint32_t dataStart;      // headerAddress + 0x200
  uint32_t endAddress;     // the block after the session's last good block
  uint32_t goodBlocks;     // good blocks the session occupies
  bool exact;              // tag == tag2
  bool runsPastEnd;        // the recorded length reaches beyond the device end
};

struct Chain {
  std::vector<Session> sessions;  // in chain order from block 1
  std::vector<PageRead> pages;    // every header candidate page read
  std::vector<std::string> problems;
};

struct InfoBlock {
  bool found = false;             // a good block above block 0 exists
  uint32_t address = kNoAddress;  // the highest good block above block 0
  PageStatus status = PageStatus::kFailed;
  bool magicOk = false;
  std::array<uint32_t, 128> words{};     // as read
  std::array<uint32_t, 128> expected{};  // as a rebuild from the sessions would write it
  bool agrees = false;                   // magic present and words == expected
  std::vector<PageRead> pages;           // pages read to build both
};

struct Extract {
  bool ok = false;  // every byte read; no page failed its ECC
  // Some page failed its ECC: for a session, its header claims data that
  // cannot be read ("claimed but unreadable"), which a reader can tell. It is
  // not the same as data that passes its ECC but holds the wrong bytes (a
  // silent false complete), which only a comparison with the image shows.
  bool unreadable = false;
  std::vector<uint8_t> bytes;
  std::vector<PageRead> pages;  // status of every page read
  std::string error;            // why not ok
};

// ---- the dump -------------------------------------------------------------------
class Dump {
 public:
  // Reads a dump file. On failure returns nothing and puts a message in *error.
  static std::optional<Dump> Load(const std::string &path, const Options &options, std::string *error);
  // Takes the bytes of a dump.
  static std::optional<Dump> FromBytes(std::vector<uint8_t> bytes, const Options &options,
                                       std::string *error);
  // Reads bytes that stay owned by the caller (for example a mapped flash
  // file); they must outlive the Dump.
  static std::optional<Dump> View(const uint8_t *bytes, size_t size, const Options &options,
                                  std::string *error);

  const Options &options() const { return options_; }
  const Part &part() const { return options_.part; }

  // Raw page contents as stored; pageAddress may point anywhere inside the page.
  const uint8_t *MainArea(uint32_t pageAddress) const;
  const uint8_t *SpareArea(uint32_t pageAddress) const;

  // Factory bad-block marks (first page of the block only), as the flash layer
  // tests them. Always false with ignoreBadBlockMarks.
  bool IsBadBlock(uint32_t address) const;
  std::vector<uint32_t> BadBlocks() const;  // block addresses

  // One page, ECC-checked and corrected. An address at or beyond the device end
  // reads as failed with 0xFF data.
  Page ReadPage(uint32_t address) const;

  // The session chain as the flash layer walks it from block 1.
  Chain Sessions() const;
  // The InfoBlock and what it should hold according to the sessions.
  InfoBlock ReadInfoBlock() const;

  // A session's image: its data pages, passing over bad blocks, cut to the
  // recorded length. A page that fails its ECC makes the session "claimed but
  // unreadable" (unreadable set, the error says so).
  Extract ExtractSession(const Session &session) const;
  // The header-less image from block 0 (the flash reader): length bytes from
  // address 0, whole blocks, passing over bad blocks.
  Extract ExtractFlashReader(uint32_t length = kBlockSize) const;
  // length bytes of data pages from the page at start on, passing over bad
  // blocks at every block start met.
  Extract ExtractPages(uint32_t start, uint32_t length) const;

 private:
  Dump(const Options &options, std::vector<uint8_t> owned, const uint8_t *view);
  const uint8_t *Base() const { return owned_.empty() ? view_ : owned_.data(); }
  const uint8_t *RawPage(uint32_t address) const;

  Options options_;
  std::vector<uint8_t> owned_;
  const uint8_t *view_ = nullptr;
};

// "WCE0" for 0x57434530; unprintable characters as '.'.
std::string TagText(uint32_t tag);
// Little-endian 32-bit word i of a page.
uint32_t PageWord(const uint8_t *page, uint32_t i);

}  // namespace dumpreader

#endif  // TOOLS_DUMPREADER_DUMP_READER_H
