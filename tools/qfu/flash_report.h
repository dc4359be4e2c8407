// What qfu shows about a flash dump: bad blocks, the session chain with the
// ECC state of every session's pages, block 0 and the InfoBlock, as text and
// JSON; where the updater's images sit in the chain; hex dumps of pages; and
// erased dumps.
#ifndef TOOLS_QFU_FLASH_REPORT_H
#define TOOLS_QFU_FLASH_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/dumpreader/dump_reader.h"
#include "tools/qfu/json.h"
#include "tools/qfu/part.h"

namespace qfu {

struct SessionReport {
  dumpreader::Session session;
  std::vector<uint32_t> correctedPages;  // addresses of data or header pages
  std::vector<uint32_t> failedPages;
  std::string extractError;  // why the data could not be read whole
};

struct FlashReport {
  std::vector<uint32_t> badBlocks;  // block addresses
  bool block0Erased = true;         // the flash reader's block holds nothing
  dumpreader::PageStatus block0Status = dumpreader::PageStatus::kNoEcc;
  dumpreader::Chain chain;
  std::vector<SessionReport> sessions;  // one per chain session
  dumpreader::InfoBlock info;
  uint32_t firstGoodAfterBlock0 = dumpreader::kNoAddress;
};

// With sessionPages false the sessions' data pages are not read (no ECC
// verdicts per page in `sessions`): the chain, the InfoBlock and block 0 only,
// a pass whose cost follows the number of sessions, not the flash's size.
FlashReport InspectFlash(const dumpreader::Dump &dump, bool sessionPages = true);
std::string FormatFlashReport(const FlashReport &report);
// Writes the report's fields into an open JSON object.
void WriteFlashReportJson(JsonWriter &json, const PartInfo &part, const FlashReport &report);
void WriteInfoBlockJson(JsonWriter &json, const dumpreader::InfoBlock &info);
// "INFO, WCE1 0x00004200, WCE2 ..." for the words of an InfoBlock page.
std::string DescribeInfoWords(const std::array<uint32_t, 128> &words);

// The session the updater writes for a tag, where the boot loader looks for
// it: WCE0 in the first good block from block 1, each later tag right behind
// the first session tagged with the one before it.
struct SlotLookup {
  const dumpreader::Session *session = nullptr;
  std::string why;  // when not found
};
SlotLookup FindSlot(const FlashReport &report, uint32_t tag);

// One page as stored, 32 lines of 16 bytes and the spare area, with its ECC verdict.
std::string FormatPageHex(const dumpreader::Dump &dump, uint32_t address);

// Writes an erased dump: all 0xFF but the factory bad-block marks in the
// first page of each listed block. An existing file is replaced only with
// `replace` (a usage error otherwise) and only when no other qfu holds it
// (65). Throws Failure when it cannot be written (no space: 65).
void CreateErasedDump(const std::string &path, const PartInfo &part, const std::vector<uint32_t> &badBlocks,
                      bool replace);


}  // namespace qfu

#endif  // TOOLS_QFU_FLASH_REPORT_H
