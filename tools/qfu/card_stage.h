// The card folders as the Linux box sees them (host/fs.h), staged for the
// box program under Wine (winbox/card_view.h): the view of every volume and
// a staging folder of links, one a file, under names Windows can hold. Under
// Wine the box then finds, refuses and opens what the Linux box does, whatever
// the names on the card (con, "a?b", "rel.", a newline, a stray byte) and
// wherever its links lead.
#ifndef TOOLS_QFU_CARD_STAGE_H
#define TOOLS_QFU_CARD_STAGE_H

#include <cstddef>
#include <string>
#include <vector>

#include "tools/qfu/card.h"
#include "winbox/card_view.h"

namespace qfu {

// At most this many files and folders within the box's reach are staged.
constexpr size_t kMaxStagedEntries = 50000;

// The view of the volumes, with each file's link named in `staging`
// (which StageCard fills). Throws InputError past kMaxStagedEntries.
cardview::View ViewCard(const std::vector<Volume> &volumes, std::vector<std::string> *stagedTargets);

// Makes `dir` (which must not exist) with the staging folder "files" and the
// view "view.txt". Throws Failure when it cannot be written.
struct StagedCard {
  std::string folder;    // the staging folder
  std::string viewFile;  // the view
};
StagedCard StageCard(const std::vector<Volume> &volumes, const std::string &dir);

}  // namespace qfu

#endif  // TOOLS_QFU_CARD_STAGE_H
