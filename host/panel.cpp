// The front panel of the simulated box and the control library's display
// operation.
#include "host/panel.h"

#include <memory>
#include <mutex>

#include "host/box.h"
#include "host/panel_internal.h"
#include "platform/ce.h"

namespace host {

// Allocated once and never freed, so the state survives across boots and stays usable while static
// objects are destroyed at exit.
PanelState &ThePanel() {
  static PanelState *state = new PanelState();  // lives until the process ends
  return *state;
}

void NotifyPanel() {
  // The listener is copied under the lock and run after it is released, so a listener that calls
  // Panel(), which takes the same mutex, cannot deadlock.
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(ThePanel().mu);
    listener = ThePanel().listener;
  }
  if (listener) listener();
}

void BootPanel(const sim::PanelConfig &config) {
  PanelState &p = ThePanel();
  ShutdownLcdWindows();
  std::lock_guard<std::mutex> lock(p.mu);
  p.config = config;
  // With no LCD present the controller is still built, as always busy, so lcd is non-null after
  // every boot.
  sim::LcdKind kind = config.lcdPresent ? config.lcdKind : sim::LcdKind::kAlwaysBusy;
  p.lcd = std::make_unique<sim::Hd44780>(&Clock(), kind, config.lcdVisibleChars);
  p.display = sim::SevenSegmentDisplay();
  // Counters start again from zero on every boot.
  p.translateCalls = p.mapCalls = p.unmapCalls = 0;
  p.registerAccesses = p.busFaults = 0;
}

void ShutdownPanel() {
  ShutdownLcdWindows();
}

PanelSnapshot Panel() {
  PanelState &p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  PanelSnapshot s;
  // Before the first boot lcd is null and every LCD field keeps its default.
  if (p.lcd) {
    s.lcdText = p.lcd->VisibleText();
    s.lcdDdram = p.lcd->Ddram();
    s.lcdDisplayOn = p.lcd->DisplayOn();
    s.lcdCounters = p.lcd->counters();
    s.lcdWorking = p.lcd->Working();
    s.lcdRam.assign(reinterpret_cast<const char *>(p.lcd->DdramBytes()), sim::Hd44780::kDdramSize);
    s.lcdCgram.assign(reinterpret_cast<const char *>(p.lcd->CgramBytes()), 64);
    s.lcdCursorOn = p.lcd->CursorOn();
    s.lcdBlinkOn = p.lcd->BlinkOn();
    s.lcdAddress = p.lcd->AddressCounter();
    s.lcdVisibleChars = p.lcd->VisibleChars();
  }
  s.segments = p.display.patterns();
  s.displayText = p.display.Text();
  s.displayArt = p.display.Art();
  s.displayHistory = p.display.history();
  s.displayUpdates = p.display.updates();
  s.translateCalls = p.translateCalls;
  s.mapCalls = p.mapCalls;
  s.unmapCalls = p.unmapCalls;
  s.windowMapped = p.windowBase != nullptr;
  s.registerAccesses = p.registerAccesses;
  s.busFaults = p.busFaults;
  return s;
}

std::vector<sim::Hd44780::Access> LcdAccessLog() {
  PanelState &p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  // Returns an empty log before the first boot.
  return p.lcd ? p.lcd->Log() : std::vector<sim::Hd44780::Access>();
}

void SetPanelListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(ThePanel().mu);
  ThePanel().listener = std::move(listener);
}

}  // namespace host

// The control library's export 123: four pattern bytes, leftmost digit first,
// each widened to 32 bits; only the low byte reaches the display.
DWORD QvCtrlShowSegments(DWORD dwDigit0, DWORD dwDigit1, DWORD dwDigit2, DWORD dwDigit3) {
  {
    std::lock_guard<std::mutex> lock(host::ThePanel().mu);
    // Each cast keeps only the low byte: a pattern of 0x1FF shows as 0xFF.
    host::ThePanel().display.Show({static_cast<uint8_t>(dwDigit0), static_cast<uint8_t>(dwDigit1),
                                   static_cast<uint8_t>(dwDigit2), static_cast<uint8_t>(dwDigit3)});
  }
  // Called after the lock scope ends, since NotifyPanel takes the mutex itself and the listener
  // may take it again.
  host::NotifyPanel();
  return 0;
}
