// Follows what the box program under Wine shows while it runs (the events
// it writes with --live FILE, winbox/live.h): its debug output, dialog,
// progress and display reach the trace and the progress view as they
// happen, at the box's times, as a Linux run's do.
#ifndef TOOLS_QFU_WINE_LIVE_H
#define TOOLS_QFU_WINE_LIVE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tools/qfu/run_view.h"

namespace qfu {

class WineLiveFollower {
 public:
  // `debugOutput` gets the box's debug output (UTF-8) as emitted, after the
  // view's time was set to the box's time of its writing.
  WineLiveFollower(std::string path, RunView *view, std::function<void(const std::string &)> debugOutput)
      : path_(std::move(path)), view_(view), debugOutput_(std::move(debugOutput)) {}
  // Reads what was added to the file since the last call, then passes on
  // to qfu's stderr what the program added to `errorsPath` (set below).
  void Poll();
  void PassOnErrors(std::string errorsPath) { errorsPath_ = std::move(errorsPath); }
  // What the box showed last: the box's time, the message and image lines,
  // the progress in percent.
  uint64_t lastMs() const { return lastMs_; }
  std::string message() const;
  int progress() const { return progress_; }

 private:
  void Event(const std::string &line);
  std::string path_;
  RunView *view_;
  std::function<void(const std::string &)> debugOutput_;
  uint64_t offset_ = 0;
  std::string errorsPath_;
  uint64_t errorsOffset_ = 0;
  std::string partial_;
  std::map<int, std::string> texts_;
  std::string art_;  // the display's picture, until its text comes
  int progress_ = 0;
  uint64_t lastMs_ = 0;
};

}  // namespace qfu

#endif  // TOOLS_QFU_WINE_LIVE_H
