// The Windows-side layer of the box program run under Wine: what is the
// box's and not desktop Windows' (the kernel's debug output, physical memory,
// the RAM-size query, the bus and its registers, the virtual clock, the root
// of the storage volumes). Everything else the program calls is Windows' own.
// One box per process, set up by main.cpp before the program starts.
#ifndef WINBOX_LAYER_H
#define WINBOX_LAYER_H

// Built with NOMINMAX and QFU_WINE_LAYER (winbox/CMakeLists.txt): the
// layer calls Windows' own Sleep, CreateFileW... where the program's calls
// are the box's (platform/wine/platform/ce.h).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ce.h"
#include "sim/clock.h"
#include "sim/hd44780.h"
#include "sim/nand_controller.h"
#include "sim/physmem.h"
#include "sim/seven_segment.h"
#include "winbox/box_record.h"
#include "winbox/card_view.h"

namespace winbox {

struct Box {
  sim::VirtualClock clock;
  sim::PhysMem phys;
  sim::NandController nand;
  sim::ProtocolLog protocol;
  sim::Hd44780 *lcd = nullptr;
  sim::SevenSegmentDisplay display;
  CRITICAL_SECTION panelLock;
  uint32_t ramSize = 256u << 20;
  std::wstring root;                    // the card's staging folder (no trailing backslash)
  cardview::View card;                  // the volumes as the box sees them
  HANDLE trace = INVALID_HANDLE_VALUE;  // the debug output, as emitted (UTF-8)
  boxrecord::Record record;
  CRITICAL_SECTION recordLock;
};

Box &TheBox();

// The virtual clock as the calling thread sees it: the NAND controller's
// batched status polls are put on it when the thread that polled looks (as
// host::Clock() does on Linux).
sim::VirtualClock &Clock();
// The calling thread is the one driving the NAND controller now.
void NoteNandDriver();

std::string Utf8(const std::wstring &text);

// ---- dialog (dialog.cpp) ----
struct DialogOptions {
  std::wstring escapeAt;    // the user presses Escape when a control shows this text
  std::wstring captureDir;  // pictures of the dialog go here (empty: none)
  std::wstring captureAt;   // ... once when a control shows this text, and at the outcome
};
void SetDialogOptions(const DialogOptions &options);
// Called by the worker at its pauses and file opens: once the user has
// pressed Escape, it waits there until the dialog is gone.
void WaitIfClosing();
// Called at a power cut on the worker's thread: returns once the dialog has
// handled what was posted to it before (as the Linux box's dialog does while
// the worker goes on to its next flash operation), so that the record holds
// the last progress position the worker set.
void SettleDialog();

}  // namespace winbox

#endif  // WINBOX_LAYER_H
