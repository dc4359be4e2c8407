// Shared state of the front panel between panel.cpp and ceddk.cpp.
#ifndef HOST_PANEL_INTERNAL_H
#define HOST_PANEL_INTERNAL_H

#include <functional>
#include <memory>
#include <mutex>

#include "sim/hd44780.h"
#include "sim/panel_config.h"
#include "sim/seven_segment.h"

namespace host {

struct PanelState {
  std::mutex mu;
  sim::PanelConfig config;
  std::unique_ptr<sim::Hd44780> lcd;
  sim::SevenSegmentDisplay display;
  std::function<void()> listener;
  void *windowBase = nullptr;  // the live register window (a page that traps if touched)
  uint32_t translateCalls = 0;
  uint32_t mapCalls = 0;
  uint32_t unmapCalls = 0;
  uint32_t registerAccesses = 0;
  uint32_t busFaults = 0;
};

PanelState &ThePanel();
void NotifyPanel();
void ShutdownLcdWindows();  // releases a window the program left mapped

}  // namespace host

#endif  // HOST_PANEL_INTERNAL_H
