// A character LCD with an HD44780-compatible controller, as seen through its
// two byte-wide registers: the instruction register (write: instruction, read:
// busy flag and address counter) and the data register (write: one character).
//
// Timing follows the datasheet's typical values on the virtual clock: after an
// instruction or character the controller is busy for 37 us, after clear
// display and return home for 1.52 ms. A write while busy is lost, as on the
// part, and counted.
//
// Modelled: function set (interface width and line count are recorded), display
// on/off with the cursor and blink bits, clear display, return home, entry
// mode (increment or decrement; the display shift is recorded but not
// applied), set DDRAM address, character writes into the 80-byte display RAM
// of one-line mode, set CGRAM address and writes of the eight custom 5x8
// characters, status reads, and the character generator (the standard ROM's
// 5x8 patterns of codes 0x20-0x7F, the custom characters at codes 0x00-0x0F).
// Not modelled: cursor and display shift instructions (counted as
// unsupported), reading data, the 4-bit interface, two-line addressing, the
// ROM's codes 0x80-0xFF.
#ifndef SIM_HD44780_H
#define SIM_HD44780_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/panel_config.h"

namespace sim {

class Hd44780 {
 public:
  static constexpr uint32_t kDdramSize = 80;  // one-line mode: addresses 0x00 to 0x4F
  static constexpr uint64_t kInstructionNs = 37000;
  static constexpr uint64_t kClearHomeNs = 1520000;

  Hd44780(const VirtualClock *clock, LcdKind kind, unsigned visibleChars);

  uint8_t ReadStatus();  // bit 7 busy, bits 0-6 address counter
  void WriteInstruction(uint8_t b);
  void WriteData(uint8_t b);

  bool Busy() const;
  bool DisplayOn() const { return display_on_; }
  uint8_t AddressCounter() const { return ac_; }
  // What a person reads on the one visible line: the first visibleChars
  // positions of the display RAM, blank while the display is off. Characters
  // outside printable ASCII show as '?'.
  std::string VisibleText() const;
  // The whole display RAM as characters.
  std::string Ddram() const;
  // The display RAM and the character-generator RAM as stored (80 and 64 bytes).
  const uint8_t *DdramBytes() const { return ddram_; }
  const uint8_t *CgramBytes() const { return cgram_; }
  bool CursorOn() const { return cursor_on_; }
  bool BlinkOn() const { return blink_on_; }
  bool Working() const { return kind_ == LcdKind::kHd44780; }
  unsigned VisibleChars() const { return visible_; }

  // The 5x8 dot pattern the character generator puts out for a code: eight
  // rows top to bottom, bit 4 the leftmost dot. Codes 0x00-0x0F come from
  // the character-generator RAM given (64 bytes, codes 8-15 repeat 0-7),
  // 0x20-0x7F from the standard ROM. False for a code the model's ROM does
  // not hold (0x10-0x1F, 0x80-0xFF).
  static bool CharacterPattern(uint8_t code, const uint8_t *cgram, uint8_t rows[8]);

  struct Counters {
    uint32_t instructions = 0;   // accepted instructions
    uint32_t characters = 0;     // accepted character writes
    uint32_t lostWhileBusy = 0;  // writes that arrived while busy (any kind of controller)
    uint32_t unsupported = 0;    // instructions or data the model does not carry out
    uint32_t functionSets = 0;
    uint32_t clears = 0;
  };
  const Counters &counters() const { return counters_; }

  // One access of the registers, in order: an instruction or character
  // written, or a status read, with the busy state the controller had when
  // it arrived. The first kMaxLogged accesses are kept.
  struct Access {
    enum Kind : uint8_t { kInstruction, kData, kStatus };
    Kind kind;
    uint8_t value;  // written byte, or the status read
    bool busy;
    bool operator==(const Access &o) const { return kind == o.kind && value == o.value && busy == o.busy; }
  };
  static constexpr size_t kMaxLogged = 100000;
  const std::vector<Access> &Log() const { return log_; }
  bool EightBitInterface() const { return eight_bit_; }
  bool TwoLines() const { return two_lines_; }

 private:
  void StartBusy(uint64_t ns);
  void Record(Access::Kind kind, uint8_t value, bool busy);
  void Step();

  const VirtualClock *clock_;
  LcdKind kind_;
  unsigned visible_;
  uint64_t busy_until_ns_ = 0;
  uint8_t ddram_[kDdramSize];
  uint8_t ac_ = 0;
  bool increment_ = true;
  bool shift_ = false;
  bool display_on_ = false;
  bool eight_bit_ = true;
  bool two_lines_ = false;
  bool cgram_mode_ = false;
  uint8_t cgram_[64];
  uint8_t cg_ac_ = 0;
  bool cursor_on_ = false;
  bool blink_on_ = false;
  Counters counters_;
  std::vector<Access> log_;
};

}  // namespace sim

#endif  // SIM_HD44780_H
