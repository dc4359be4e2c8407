// The box qfu run runs the card on: the simulated Linux box (--box linux, the
// default) or the box program's Windows build under Wine (--box wine), and
// the record of what the box showed (--record FILE, winbox/box_record.h),
// which two runs of the same case on the two boxes must match byte for byte.
//
// Under Wine the program is qfu_box.exe (beside qfu, or --box-program PATH);
// it runs on the same flash file and card folders, seen as the Linux box
// sees them (tools/qfu/card_stage.h), in the Wine prefix of
// WINEPREFIX (Wine's default when unset), on the X display of DISPLAY or
// on an Xvfb that qfu starts and stops when there is none. Its debug output
// comes back as emitted and goes through the same trace and summary as a
// Linux run; a power cut ends qfu with the power cut's status, as on Linux.
#ifndef TOOLS_QFU_BOX_WINE_H
#define TOOLS_QFU_BOX_WINE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/qfu/card.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/run_view.h"
#include "winbox/box_record.h"

namespace qfu {

// The box options (--box, --box-program, --record, --escape-at,
// --wine-pictures) as read and checked before anything runs.
struct BoxChoice {
  bool wine = false;
  std::string program;      // qfu_box.exe (wine)
  std::string recordPath;   // --record, or ""
  std::string escapeAt;     // the user presses Escape when a dialog line shows this
  std::string picturesDir;  // --wine-pictures: the dialog as Wine draws it
};
// Refuses what a Wine run cannot do (--dry-run, the SVG and HTML pictures)
// and --wine-pictures without it; checks that no output is an input.
BoxChoice ReadBoxChoice(const Args &args, const std::vector<std::string> &inputs,
                        const std::vector<std::string> &inputFolders);

// ---- the Linux box: the record built from its window listener ----
// Called from the window listener of the booted host box: notes the texts and
// positions new since the last call, and presses Escape once when a line of
// the dialog shows choice.escapeAt.
void RecordDialogChange(const BoxChoice &choice);
// The record of the host box as it is now (panel, chip and clock included).
boxrecord::Record HostRecord();
// Writes the host box's record to choice.recordPath (nothing without one);
// never throws (also called at a power cut, just before the process ends).
void WriteHostRecordNoThrow(const BoxChoice &choice);

// ---- the Windows box under Wine ----
struct WineRun {
  std::wstring trace;  // the debug output as emitted
  boxrecord::Record record;
  bool powerCut = false;  // the program ended at a simulated power cut
};
// Runs the card under Wine on the flash file (which must exist), in the
// session's processes and work folder. Throws Failure when Wine cannot run
// the program, or the program does not end as the box program does.
class WineSession;
// Wine ended before the box program started (nothing written to the flash).
struct WineDidNotStart : Failure {
  explicit WineDidNotStart(const std::string &message) : Failure(1, message) {}
};
// `whileRunning` is called while the program runs (to follow the events it
// writes to the work folder's "live.txt", winbox/live.h).
WineRun RunOnWine(WineSession *session, const BoxChoice &choice, const std::string &partName, uint32_t ramMB,
                  const std::vector<Volume> &volumes, const std::string &flashPath,
                  const std::vector<std::string> &faults, bool lcdPresent,
                  const std::function<void()> &whileRunning);
// UTF-8 (as the box program writes) to wide text; a bad byte is U+FFFD.
std::wstring WideFromUtf8(const std::string &text);
// An X server of our own (Xvfb) on a free display, for Wine where there is
// none; stopped, once the prefix's Wine processes have ended, when this goes.
// Throws InputError when Xvfb cannot be started.
class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay() { Stop(); }
  XvfbDisplay(const XvfbDisplay &) = delete;
  XvfbDisplay &operator=(const XvfbDisplay &) = delete;
  const std::string &display() const { return display_; }  // ":N"

 private:
  void Stop();
  pid_t pid_ = -1;
  std::string display_;
};

// The summary's parts that a Linux run reads from the host box.
void FillSummaryFromRecord(const boxrecord::Record &record, RunSummary *sum);

}  // namespace qfu

#endif  // TOOLS_QFU_BOX_WINE_H
