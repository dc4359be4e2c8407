// The box's front as a picture, drawn from the simulated hardware's own
// state: the progress dialog as the window manager holds it (template
// positions in dialog units converted for the dialog's font, current texts,
// visibility, the progress bar's range and position, the icon from the
// program's resources), the character LCD from its controller's display RAM
// through its character generator, and the four-digit display from the
// segment bits it last received.
#ifndef TOOLS_PICTURES_FRONT_H
#define TOOLS_PICTURES_FRONT_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/panel.h"
#include "host/windows.h"
#include "platform/ce.h"

namespace pictures {

// What the box's screen and front panel hold at one moment.
struct Front {
  uint64_t timeNs = 0;        // on the box's virtual clock
  host::DialogState dialog;   // histories (texts, positions) left empty
  host::PanelSnapshot panel;  // display history left empty
  bool lcdFitted = true;      // the box has an LCD at all
};

// Takes the current state of the booted box.
Front CaptureFront(bool lcdFitted);

// A program icon, decoded from its resources: the image of the size asked
// for (or the first one), as 0xAARRGGBB pixels row by row from the top.
struct Icon {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};
// False when the module has no such icon group or its image is not a
// bitmap this decoder knows (1, 4 or 8 bits with a palette, 24 or 32 bits).
bool LoadIcon(HMODULE module, int id, int size, Icon *icon);

// How the box turns the dialog template's units into pixels for a dialog
// font: the font's average character width and its cell height (the
// dialog's base units); x pixels = x units * width / 4, y pixels = y units
// * height / 8, rounded as MulDiv rounds.
struct BaseUnits {
  int width = 0, height = 0;
  int emPx = 0;  // the character height the point size asks for
};
BaseUnits DialogBaseUnits(const std::wstring &face, int pointSize);
int MulDiv(int a, int b, int c);

// Geometry of the picture, fixed so tests can derive positions.
struct FrontLayout {
  static constexpr int kMargin = 16;
  static constexpr int kDialogFrame = 3;  // the modal frame's width each side
  static constexpr int kScreenW = 560, kScreenH = 400;
  static constexpr int kDotPitch = 3, kDotSize = 2;  // LCD dots
  static constexpr int kCellW = 6 * kDotPitch;       // five dots and a gap
  static constexpr int kCellH = 9 * kDotPitch;       // eight rows and a gap
  static constexpr int kDigitW = 44, kDigitH = 72;   // the four-digit display
};

// The whole picture as a stand-alone SVG document; a label ("power cut")
// is written in its title and over the picture's top margin.
std::string FrontSvg(const Front &front, const Icon *icon, const std::string &label = "");
// The picture as an <svg> element (with extra attributes) for a page that
// carries the shared definitions (FrontDefs) once.
std::string FrontSvgElement(const Front &front, const Icon *icon, const std::string &attributes);
// The shared definitions: the character patterns of every code the fronts
// use, and the icon.
std::string FrontDefs(const std::vector<Front> &fronts, const Icon *icon);

// The visible LCD line as text (what FrontSvg draws), '?' for codes that
// are not printable ASCII; blank when the display is off or absent.
std::string LcdLine(const Front &front);

// Records the box's front at every change (hook Record() into the window
// and panel listeners) and answers what it showed at a moment.
class FrontRecorder {
 public:
  explicit FrontRecorder(bool lcdFitted) : lcdFitted_(lcdFitted) {}
  void Record();  // thread-safe; a state equal to the last one is not kept
  std::vector<Front> Frames() const;
  // Times at which the four-digit display was given patterns (each progress
  // report and the outcome), with what it showed.
  struct DisplayUpdate {
    uint64_t timeNs;
    std::string text;
    size_t frames;  // frames recorded up to and including this moment
  };
  std::vector<DisplayUpdate> DisplayUpdates() const;

 private:
  bool lcdFitted_;
  mutable std::mutex mu_;
  std::vector<Front> frames_;
  std::string lastPicture_;  // the last frame drawn, to tell a change
  std::vector<DisplayUpdate> displayUpdates_;
  uint32_t seenDisplayUpdates_ = 0;
};

// The frame on show at a moment: the last one recorded at or before it
// (the first when none is); nullptr for no frames.
const Front *FrontAt(const std::vector<Front> &frames, uint64_t timeNs);
// The moment the outcome is shown: the last frame while the dialog is still
// up (the outcome it holds), or the last frame when the dialog never came.
const Front *OutcomeFront(const std::vector<Front> &frames);

}  // namespace pictures

#endif  // TOOLS_PICTURES_FRONT_H
