/*
 * Turns four segment patterns into text a person reads. Show stores the patterns, counts the
 * update and appends their reading to the history. Read maps each pattern through Glyph and adds
 * '.' for a lit point, and Art draws the patterns as three character rows.
 */
#include "sim/seven_segment.h"

namespace sim {
namespace {

// Segment masks in the header's bit order, with the decimal point as bit 7.
enum : uint8_t { kB = 0x01, kC = 0x02, kD = 0x04, kE = 0x08, kF = 0x10, kA = 0x20, kG = 0x40, kDp = 0x80 };

// Shapes a person reads as characters, from the segments that are lit.
struct Shape {
  uint8_t segments;
  char glyph;
};
// Searched for an exact match of the seven segment bits; the first entry makes a dark digit a
// space.
constexpr Shape kShapes[] = {
    {0, ' '},
    {kA | kB | kC | kD | kE | kF, '0'},
    {kB | kC, '1'},
    {kA | kB | kG | kE | kD, '2'},
    {kA | kB | kG | kC | kD, '3'},
    {kF | kG | kB | kC, '4'},
    {kA | kF | kG | kC | kD, '5'},
    {kA | kF | kG | kE | kD | kC, '6'},
    {kA | kB | kC, '7'},
    {kA | kB | kC | kD | kE | kF | kG, '8'},
    {kA | kB | kC | kD | kF | kG, '9'},
    {kA | kF | kG | kE | kD, 'E'},
    {kE | kG, 'r'},
    {kG, '-'},
    {kA | kF | kG | kE, 'F'},
    {kF | kE | kD, 'L'},
    {kA | kB | kF | kG | kE, 'P'},
};

}  // namespace

void SevenSegmentDisplay::Show(const Patterns &patterns) {
  patterns_ = patterns;
  ++updates_;
  // Text() reads the patterns just stored, so the history gets one reading per Show, repeats
  // included.
  history_.push_back(Text());
}

char SevenSegmentDisplay::Glyph(uint8_t pattern) {
  // Bit 7 is masked off so the decimal point never changes the glyph; a pattern of kE|kG alone
  // gives 'r'.
  uint8_t seg = static_cast<uint8_t>(pattern & 0x7F);
  for (const Shape &s : kShapes)
    if (s.segments == seg) return s.glyph;
  return '?';
}

std::string SevenSegmentDisplay::Read(const Patterns &patterns) {
  std::string s;
  for (uint8_t p : patterns) {
    s += Glyph(p);
    // A pattern of 0x80 alone, a dark digit with its point lit, reads as " .".
    if (p & kDp) s += '.';
  }
  return s;
}

std::string SevenSegmentDisplay::Art() const {
  std::string rows[3];
  for (uint8_t p : patterns_) {
    // Each digit takes four columns per row: the top row carries segment a, the middle row f, g
    // and b, and the bottom row e, d, c and the point.
    rows[0] += ' ';
    rows[0] += (p & kA) ? '_' : ' ';
    rows[0] += "  ";
    rows[1] += (p & kF) ? '|' : ' ';
    rows[1] += (p & kG) ? '_' : ' ';
    rows[1] += (p & kB) ? '|' : ' ';
    rows[1] += ' ';
    rows[2] += (p & kE) ? '|' : ' ';
    rows[2] += (p & kD) ? '_' : ' ';
    rows[2] += (p & kC) ? '|' : ' ';
    rows[2] += (p & kDp) ? '.' : ' ';
  }
  return rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\n";
}

}  // namespace sim
