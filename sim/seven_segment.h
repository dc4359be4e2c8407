// The front panel's four-digit seven-segment display. It keeps the four
// segment patterns it was last given (leftmost digit first) and shows them as
// a person reads them.
//
// Pattern bits: 0 segment b (upper right), 1 c (lower right), 2 d (bottom),
// 3 e (lower left), 4 f (upper left), 5 a (top), 6 g (middle), 7 decimal point.
#ifndef SIM_SEVEN_SEGMENT_H
#define SIM_SEVEN_SEGMENT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class SevenSegmentDisplay {
 public:
  static constexpr int kDigits = 4;
  using Patterns = std::array<uint8_t, kDigits>;

  void Show(const Patterns &patterns);
  const Patterns &patterns() const { return patterns_; }
  uint32_t updates() const { return updates_; }
  // Every text shown so far, in order.
  const std::vector<std::string> &history() const { return history_; }

  // The reading: one character per digit (a dark digit is a space, a shape
  // that is no digit or letter the display can form is '?'), each lit decimal
  // point as '.' after its digit. E.g. " 100", "Err.3", "   0".
  std::string Text() const { return Read(patterns_); }
  static std::string Read(const Patterns &patterns);
  static char Glyph(uint8_t pattern);  // the character of the seven segments (bit 7 ignored)
  // Three text rows of segments, as the display looks from the front.
  std::string Art() const;

 private:
  Patterns patterns_{};
  uint32_t updates_ = 0;
  std::vector<std::string> history_;
};

}  // namespace sim

#endif  // SIM_SEVEN_SEGMENT_H
