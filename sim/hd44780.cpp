/*
 * Carries out the writes and status reads an LCD controller receives, keeping its address
 * counters, its display and character RAMs, and a busy deadline on the shared virtual clock. Every
 * access is first logged with the busy state it met. A write arriving before the deadline is then
 * counted and dropped; an accepted write changes state and starts a new deadline of 37 us, or 1.52
 * ms for clear and home. The always-busy and never-busy kinds only log accesses and report a fixed
 * status.
 */
#include "sim/hd44780.h"

#include <cstring>

namespace sim {

// A visible width above 80 is clipped to the size of the display RAM.
Hd44780::Hd44780(const VirtualClock *clock, LcdKind kind, unsigned visibleChars)
    : clock_(clock), kind_(kind), visible_(visibleChars > kDdramSize ? kDdramSize : visibleChars) {
  // Power-on reset: display RAM blank, display off, increment mode.
  std::memset(ddram_, 0x20, sizeof ddram_);
  std::memset(cgram_, 0, sizeof cgram_);
}

bool Hd44780::Busy() const {
  switch (kind_) {
    case LcdKind::kAlwaysBusy:
      return true;
    case LcdKind::kNeverBusy:
      return false;
    case LcdKind::kHd44780:
      break;
  }
  // Busy until the virtual clock reaches busy_until_ns_. Nothing in this class moves the clock.
  return clock_->NowNs() < busy_until_ns_;
}

uint8_t Hd44780::ReadStatus() {
  uint8_t status = 0;
  switch (kind_) {
    case LcdKind::kAlwaysBusy:
      status = 0xFF;
      break;
    case LcdKind::kNeverBusy:
      status = 0x00;
      break;
    case LcdKind::kHd44780:
      // Busy with the address counter at 0x05 reads 0x85. In CGRAM mode the CGRAM counter is
      // reported instead.
      status = static_cast<uint8_t>((Busy() ? 0x80 : 0x00) | ((cgram_mode_ ? cg_ac_ : ac_) & 0x7F));
      break;
  }
  Record(Access::kStatus, status, Busy());
  return status;
}

void Hd44780::Record(Access::Kind kind, uint8_t value, bool busy) {
  // After kMaxLogged accesses the log stops growing, while the counters keep counting.
  if (log_.size() < kMaxLogged) log_.push_back(Access{kind, value, busy});
}

void Hd44780::StartBusy(uint64_t ns) {
  busy_until_ns_ = clock_->NowNs() + ns;
}

void Hd44780::Step() {
  // Wraps within the 80 bytes: 0x4F increments to 0x00, and 0x00 decrements to 0x4F.
  if (increment_)
    ac_ = static_cast<uint8_t>(ac_ + 1u >= kDdramSize ? 0 : ac_ + 1);
  else
    ac_ = static_cast<uint8_t>(ac_ == 0 ? kDdramSize - 1 : ac_ - 1);
}

void Hd44780::WriteInstruction(uint8_t b) {
  const bool busy = Busy();
  Record(Access::kInstruction, b, busy);
  if (busy) {
    ++counters_.lostWhileBusy;
    return;
  }
  // The other kinds start no busy time, so a never-busy controller always stays ready.
  if (kind_ != LcdKind::kHd44780) return;  // nothing there to take it
  ++counters_.instructions;
  uint64_t cost = kInstructionNs;
  // The highest set bit picks the instruction, so the tests run from bit 7 down. For example, 0x0C
  // has bit 3 highest and turns the display on with cursor and blink off.
  if (b & 0x80) {  // set DDRAM address
    uint8_t addr = static_cast<uint8_t>(b & 0x7F);
    // For example, 0xD0 gives address 0x50, which is past the RAM, so the counter becomes 0.
    ac_ = addr < kDdramSize ? addr : 0;
    cgram_mode_ = false;
  } else if (b & 0x40) {  // set CGRAM address
    cgram_mode_ = true;
    cg_ac_ = static_cast<uint8_t>(b & 0x3F);
  } else if (b & 0x20) {  // function set
    eight_bit_ = (b & 0x10) != 0;
    two_lines_ = (b & 0x08) != 0;
    ++counters_.functionSets;
  } else if (b & 0x10) {  // cursor or display shift
    ++counters_.unsupported;
  } else if (b & 0x08) {  // display on/off control
    display_on_ = (b & 0x04) != 0;
    cursor_on_ = (b & 0x02) != 0;
    blink_on_ = (b & 0x01) != 0;
  } else if (b & 0x04) {  // entry mode set
    increment_ = (b & 0x02) != 0;
    shift_ = (b & 0x01) != 0;
  } else if (b & 0x02) {  // return home
    ac_ = 0;
    cgram_mode_ = false;
    cost = kClearHomeNs;
  } else if (b & 0x01) {  // clear display
    std::memset(ddram_, 0x20, sizeof ddram_);
    ac_ = 0;
    increment_ = true;
    cgram_mode_ = false;
    ++counters_.clears;
    cost = kClearHomeNs;
  } else {
    ++counters_.unsupported;  // 0x00 is no instruction
  }
  StartBusy(cost);
}

void Hd44780::WriteData(uint8_t b) {
  const bool busy = Busy();
  Record(Access::kData, b, busy);
  if (busy) {
    ++counters_.lostWhileBusy;
    return;
  }
  if (kind_ != LcdKind::kHd44780) return;
  if (cgram_mode_) {
    // Keeps only the low five bits, one dot row. The CGRAM counter wraps within 64 bytes; adding
    // 63 is subtracting 1 modulo 64.
    cgram_[cg_ac_] = static_cast<uint8_t>(b & 0x1F);
    cg_ac_ = static_cast<uint8_t>(increment_ ? (cg_ac_ + 1) & 0x3F : (cg_ac_ + 63) & 0x3F);
  } else {
    ddram_[ac_] = b;
    ++counters_.characters;
    Step();
  }
  StartBusy(kInstructionNs);
}

std::string Hd44780::Ddram() const {
  std::string s;
  // Bytes outside printable ASCII, custom character codes among them, show as '?'.
  for (uint8_t c : ddram_) s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return s;
}

std::string Hd44780::VisibleText() const {
  if (kind_ != LcdKind::kHd44780 || !display_on_) return std::string(visible_, ' ');
  return Ddram().substr(0, visible_);
}

}  // namespace sim
