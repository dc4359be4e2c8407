// The sweep's recovery runs as records. A recovery run from one flash is
// recorded with what it depended on (sim::NandChip::Touches) and how it left
// the pages it changed. The box, the card and the fault plan being the same,
// a recovery run from another flash reads the same bytes, and so takes the
// same steps, whenever every page the recorded run depended on holds the
// same bytes there; it then leaves the pages the recorded run changed as
// that run left them and every other page as it found it. The sweep thus
// runs the box again only for a cut whose flash differs where the last
// recorded run looked.
#ifndef TOOLS_QFU_RERUN_RECORD_H
#define TOOLS_QFU_RERUN_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/nand_chip.h"

namespace qfu {

struct RerunRecord {
  sim::NandChip::Touches touches;
  std::vector<uint8_t> changedContent;  // the changed pages at the end (kRawPageSize each)
  std::string outcome;                  // what the sweep knows of the run (its own encoding)
  // The card the run read, as the sweep identifies it (its own encoding; not
  // encoded with the record): a run from a card that is not the same any
  // more is not repeated by replaying this one.
  std::string card;
};

// The record of the run the chip has just done (recorded with
// NandConfig::recordTouches).
RerunRecord RecordRerun(const sim::NandChip &chip, const std::string &outcome);

// True when a run from `flash` (a raw dump of `size` bytes) would take the
// recorded steps: every page the recorded run depended on holds the bytes it
// held then.
bool RerunWouldRepeat(const RerunRecord &r, const uint8_t *flash, size_t size);

// Leaves `flash` as the recorded run would: the pages it changed as it left
// them. Only for a flash on which RerunWouldRepeat holds.
void ApplyRerun(const RerunRecord &r, uint8_t *flash, size_t size);

// A record as bytes (for the pipe from the process that ran the box) and
// back; false for bytes that are not a whole record.
std::string EncodeRerunRecord(const RerunRecord &r);
bool DecodeRerunRecord(const std::string &bytes, RerunRecord *r);

}  // namespace qfu

#endif  // TOOLS_QFU_RERUN_RECORD_H
