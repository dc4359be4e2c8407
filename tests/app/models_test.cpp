// The front panel's hardware models read as a person reads them.
#include <gtest/gtest.h>

#include "sim/hd44780.h"
#include "sim/seven_segment.h"

namespace {

// The model's timings as the numbers show them: instruction 0x30 keeps it busy for 37000 ns (busy
// at 36999, idle at 37000), the clear 0x01 for 1520000 ns, and a write made while busy is counted
// in lostWhileBusy and not applied.
TEST(Hd44780, BusyForTheDatasheetTimesAndWritesWhileBusyAreLost) {
  sim::VirtualClock clock;
  sim::Hd44780 lcd(&clock, sim::LcdKind::kHd44780, 16);
  lcd.WriteInstruction(0x30);
  EXPECT_TRUE(lcd.ReadStatus() & 0x80);
  clock.AdvanceNs(36999);
  EXPECT_TRUE(lcd.Busy());
  clock.AdvanceNs(1);
  EXPECT_FALSE(lcd.Busy());
  lcd.WriteInstruction(0x0C);
  clock.AdvanceNs(37000);
  lcd.WriteInstruction(0x01);
  lcd.WriteData('X');  // lost: clear takes 1.52 ms
  EXPECT_EQ(lcd.counters().lostWhileBusy, 1u);
  clock.AdvanceNs(1519999);
  EXPECT_TRUE(lcd.Busy());
  clock.AdvanceNs(1);
  lcd.WriteInstruction(0x06);
  for (char c : std::string("Hello")) {
    clock.AdvanceNs(37000);
    lcd.WriteData(static_cast<uint8_t>(c));
  }
  EXPECT_EQ(lcd.VisibleText(), "Hello           ");
  // The low seven bits of the status are the address counter: five characters written from address
  // 0 leave it at 5.
  EXPECT_EQ(lcd.ReadStatus() & 0x7F, 5) << "address counter";
  clock.AdvanceNs(37000);
  // Home (0x02) gets the clear's 1.52 ms here; it moves the address back to 0, so 'J' overwrites
  // the 'H'.
  lcd.WriteInstruction(0x02);
  clock.AdvanceNs(1520000);
  lcd.WriteData('J');
  EXPECT_EQ(lcd.VisibleText(), "Jello           ") << "home keeps the contents";
  clock.AdvanceNs(37000);
  lcd.WriteInstruction(0x08);
  EXPECT_EQ(lcd.VisibleText(), std::string(16, ' ')) << "display off";
}

// kAlwaysBusy reads 0xFF and kNeverBusy reads 0x00 whatever is written, and neither shows text.
// The 'A' sent to the idle one is not counted as lost, yet never appears.
TEST(Hd44780, BrokenVariantsReadConstantStatusAndShowNothing) {
  sim::VirtualClock clock;
  sim::Hd44780 busy(&clock, sim::LcdKind::kAlwaysBusy, 20);
  sim::Hd44780 idle(&clock, sim::LcdKind::kNeverBusy, 20);
  busy.WriteInstruction(0x0C);
  idle.WriteInstruction(0x0C);
  idle.WriteData('A');
  clock.AdvanceMs(100);
  EXPECT_EQ(busy.ReadStatus(), 0xFF);
  EXPECT_EQ(idle.ReadStatus(), 0x00);
  EXPECT_EQ(idle.VisibleText(), std::string(20, ' '));
  // A write to a controller that reads busy is out of protocol, present or not.
  EXPECT_EQ(busy.counters().lostWhileBusy, 1u);
  EXPECT_EQ(idle.counters().lostWhileBusy, 0u);
  using A = sim::Hd44780::Access;
  // Each access is logged as its kind, its value and whether the controller read busy at that
  // moment.
  EXPECT_EQ(busy.Log(), (std::vector<A>{{A::kInstruction, 0x0C, true}, {A::kStatus, 0xFF, true}}));
}

// Show takes the four patterns leftmost first. Text can be longer than four characters, because a
// decimal point reads as '.' after its digit's character.
TEST(SevenSegment, ReadsDigitsLettersAndDecimalPoints) {
  sim::SevenSegmentDisplay d;
  d.Show({0x00, 0x03, 0x3F, 0x3F});
  EXPECT_EQ(d.Text(), " 100");
  d.Show({0x7C, 0x48, 0xC8, 0x67});
  EXPECT_EQ(d.Text(), "Err.3");
  d.Show({0x6D, 0x76, 0x7E, 0x01});
  EXPECT_EQ(d.Text(), "256?") << "a lone segment is no character";
  // history keeps each Text in the order of the Show calls.
  EXPECT_EQ(d.history(), (std::vector<std::string>{" 100", "Err.3", "256?"}));
  d.Show({0x7F, 0x77, 0x23, 0x53});
  // Art draws three rows with four columns per digit, so each row is 16 characters.
  EXPECT_EQ(d.Art(),
            " _   _   _      \n"
            "|_| |_|   | |_| \n"
            "|_|  _|   |   | \n");
}

}  // namespace
