// What qfu run shows: the box while it runs (a live picture on a terminal,
// plain progress lines otherwise) and the summary at the end (text or JSON).
#ifndef TOOLS_QFU_RUN_VIEW_H
#define TOOLS_QFU_RUN_VIEW_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/dumpreader/dump_reader.h"
#include "tools/qfu/card.h"

namespace qfu {

// True for the dialog's message lines that show an outcome.
bool IsOutcome(const std::string &message);

// Fed from the box's change listeners (on the box's threads); draws from its
// own thread in live mode.
class RunView {
 public:
  // kLive: redrawn in place (a terminal); kLines: a stamped line a change;
  // kQuiet: nothing.
  enum Mode { kLive, kLines, kQuiet };
  // `out` writes to descriptor `fd` (its width is the terminal's).
  RunView(std::FILE *out, int fd, Mode mode, bool lcdPresent)
      : out_(out), fd_(fd), mode_(mode), lcdPresent_(lcdPresent) {}
  ~RunView() { Stop(); }

  void Start();
  void Stop();
  void OnDialogChange();
  void OnPanelChange();
  void OnTraceLine(const std::string &line);
  // A box that reports its state as it goes (the box program under Wine):
  // the box's time from now on (instead of the booted box's clock), the
  // dialog's texts and progress in percent, the display and the LCD.
  void SetBoxTimeMs(uint64_t ms);
  void OnDialogState(const std::string &version, const std::string &message, const std::string &image,
                     int progress);
  void OnDisplay(const std::string &text, const std::string &art);
  void OnLcd(const std::string &text, bool on);
  // Virtual time (ms) at which the dialog first showed an outcome, or -1.
  int64_t OutcomeAtMs() const { return outcomeAtMs_.load(); }

 private:
  struct Picture {
    std::string version, message, image;
    int progress = 0;
    bool dialogAlive = false;
    std::string lcd;
    bool lcdOn = false;
    std::string display, displayArt;
    std::string lastTrace;
  };
  void ApplyDialog(const std::string &version, const std::string &message, const std::string &image, int progress,
                   bool alive, bool created);
  uint64_t NowMs() const;
  void Draw();
  void PrintLine(const std::string &text);
  void Flush();

  std::FILE *out_;
  int fd_;
  Mode mode_;
  bool lcdPresent_;
  bool dialogSeen_ = false;  // the template's own texts at creation are not news
  std::mutex mu_;
  Picture pic_;
  bool dirty_ = true;
  bool stop_ = false;
  std::condition_variable cv_;
  std::thread drawer_;
  int drawnLines_ = 0;
  int writeError_ = 0;  // errno of a failed write of progress
  std::atomic<int64_t> outcomeAtMs_{-1};
  std::atomic<int64_t> boxMs_{-1};  // the box's time as reported, or -1: the booted box's clock
};

struct RunSummary {
  std::string flash, part;
  uint32_t ramMB = 256;
  bool dryRun = false;
  bool lcdPresent = true;
  int status = 1;          // the exit status the outcome maps to
  std::string message;     // the dialog's final message line
  std::string lcd;         // the LCD's visible line
  std::string display;     // the four-digit display's reading
  int panelDigit = -1;     // the error digit shown, -1 for none
  int64_t errorCode = -1;  // "Error code: %u!", -1 for none
  std::string errorText;   // the line that explains it
  std::string card;        // the volume holding "flashing.txt"
  int64_t mode = -1;
  int64_t requested = -1, written = -1;  // from the end-of-run line
  std::string notWritten;                // the image file that failed
  std::string lastError;                 // the last error line of the trace
  struct Image {
    const PlanEntry *entry = nullptr;
    std::string file;
    uint32_t header = dumpreader::kNoAddress, dataStart = dumpreader::kNoAddress;
    uint32_t length = 0, goodBlocks = 0, end = dumpreader::kNoAddress;
    std::string note;
  };
  std::vector<Image> images;  // written ones, in plan order
  bool haveInfo = false;
  dumpreader::InfoBlock info;
  uint64_t totalMs = 0;
  int64_t outcomeAtMs = -1;
  uint64_t reads = 0, programs = 0, erases = 0;
  std::vector<uint32_t> badBlocksMet;  // block numbers
  std::vector<std::string> warnings;   // what the card makes the box do that may harm the flash
  // --fault options the run never met (a power cut beyond its last operation).
  std::vector<std::string> faultsNotMet;
  // What qfu sees on the host that the box does not say: no card, and the
  // names that come close.
  std::vector<std::string> cardNotes;
  // A run the power cut (status 99): when and how; "" for a run that ended.
  std::string cut;
};

std::string RunSummaryText(const RunSummary &s);
std::string RunSummaryJson(const RunSummary &s);
const char *OutcomeName(int status);

}  // namespace qfu

#endif  // TOOLS_QFU_RUN_VIEW_H
