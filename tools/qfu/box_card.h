// The update card as the box sees it: the updater's own search for the card
// and its own reader of "flashing.txt" (FindUpdateSource, ReadUpdateConfig),
// and image files opened and read through the box's file calls, on a booted
// simulated box whose root lists the --media folders. Whatever the box makes
// of a card (a "flashing.txt" that is a link leading off the card, two of
// them differing in case, a volume name too long for its paths, bytes that
// are not ASCII), qfu's summary and `flash verify` make the same of it.
#ifndef TOOLS_QFU_BOX_CARD_H
#define TOOLS_QFU_BOX_CARD_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qfu/card.h"

namespace qfu {

struct BoxCardView {
  bool found = false;       // a volume with a "flashing.txt" the box opens
  bool configRead = false;  // the updater read it
  std::string volume;       // the volume's name (UTF-8)
  uint32_t mode = 0;        // the mode word as the updater read it
  std::wstring imageDir;    // root-relative, as the worker hands it on
  std::string ImageDirText() const;
};

// Boots a box that has only these volumes (for commands that run no update).
void BootCardBox(const std::vector<Volume> &volumes);

// Needs a booted box on which the updater program has not run yet: the box's
// debug output is cleared of what the updater's functions traced.
BoxCardView ReadCardAsTheBox();

// Reads "\<imageDir>\<file>" through the box's file calls, at most maxBytes.
// Returns false with the reason when the box cannot open it ("not found")
// or read it, or it is longer than maxBytes.
bool ReadImageAsTheBox(const std::wstring &imageDir, const std::string &file, uint64_t maxBytes,
                       std::string *bytes, std::string *why);

// Why the box found no readable "flashing.txt", or no image file, where the
// host has one: "" when the host has none either.
std::string WhyTheBoxCannotRead(const std::vector<Volume> &volumes, const std::string &boxPath);

// When no volume holds a "flashing.txt" at its top: the volumes seen and the
// names on them that come close (FLASHING.TXT.txt, flashing.txt in a
// subfolder, flashing.cfg...), as one line for a person.
std::string NoCardNote(const std::vector<Volume> &volumes);

}  // namespace qfu

#endif  // TOOLS_QFU_BOX_CARD_H
