// Configuration of the simulated front panel (character LCD, four-digit display).
#ifndef SIM_PANEL_CONFIG_H
#define SIM_PANEL_CONFIG_H

#include <cstdint>

namespace sim {

// What answers at the LCD's register window.
enum class LcdKind {
  kHd44780,     // a working HD44780-compatible controller
  kAlwaysBusy,  // nothing on the bus (or a hung controller): every read gives 0xFF
  kNeverBusy,   // a broken controller whose status always reads 0x00
};

struct PanelConfig {
  bool lcdPresent = true;  // false: the window is there but nothing answers (as kAlwaysBusy)
  LcdKind lcdKind = LcdKind::kHd44780;
  unsigned lcdVisibleChars = 20;  // characters of the one display line a person sees
  // Platform faults on the way to the register window.
  bool translateFails = false;   // HalTranslateBusAddress returns FALSE ...
  uint32_t translateError = 87;  // ... with this last error (ERROR_INVALID_PARAMETER)
  bool mapFails = false;         // MmMapIoSpace returns NULL
};

}  // namespace sim

#endif  // SIM_PANEL_CONFIG_H
