// The simulated box's front panel: the character LCD behind its CEDDK
// register window and the four-digit display behind the control library's
// display operation. Tests and tools read what a person would see.
#ifndef HOST_PANEL_H
#define HOST_PANEL_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/hd44780.h"
#include "sim/panel_config.h"
#include "sim/seven_segment.h"

namespace host {

// Physical address that the platform translates the LCD's bus address
// (interface type 16, bus 2, address 0) to, and the window size it maps.
constexpr uint64_t kLcdPhysAddress = 0x1A000000u;
constexpr uint32_t kLcdWindowSize = 4096;
// Virtual cost of one byte access on the LCD's bus.
constexpr uint64_t kLcdBusAccessNs = 1000;

struct PanelSnapshot {
  std::string lcdText;  // the visible line
  std::string lcdDdram;
  bool lcdDisplayOn = false;
  // The controller's state as a picture of the panel needs it.
  bool lcdWorking = false;        // a working controller answers at the window
  std::string lcdRam;             // the 80 bytes of display RAM as stored
  std::string lcdCgram;           // the 64 bytes of character-generator RAM
  bool lcdCursorOn = false, lcdBlinkOn = false;
  uint8_t lcdAddress = 0;         // the address counter
  unsigned lcdVisibleChars = 0;   // characters of the visible line
  sim::Hd44780::Counters lcdCounters;
  std::array<uint8_t, 4> segments{};  // leftmost digit first
  std::string displayText;            // e.g. " 100", "Err.3"
  std::string displayArt;
  std::vector<std::string> displayHistory;
  uint32_t displayUpdates = 0;
  // Register window bookkeeping.
  uint32_t translateCalls = 0;
  uint32_t mapCalls = 0;
  uint32_t unmapCalls = 0;
  bool windowMapped = false;
  uint32_t registerAccesses = 0;  // byte reads and writes that reached the LCD
  uint32_t busFaults = 0;         // accesses outside a live window, bad unmaps
};

PanelSnapshot Panel();
// Every access of the LCD's registers since boot, with the busy state each met.
std::vector<sim::Hd44780::Access> LcdAccessLog();
// Called after each change of the LCD's text or the display, on the thread
// that made it. The listener may call Panel().
void SetPanelListener(std::function<void()> listener);

}  // namespace host

#endif  // HOST_PANEL_H
