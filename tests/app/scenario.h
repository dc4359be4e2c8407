// Whole-program scenarios: the updater runs from WinMain to its end on a
// freshly booted box in a forked child; the child reports what a person and
// the debug output saw back to the (single-threaded) test process.
#ifndef TESTS_APP_SCENARIO_H
#define TESTS_APP_SCENARIO_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/box.h"

namespace scenario {

struct TimedText {
  uint64_t ms;
  std::string text;
};

struct Outcome {
  bool finished = false;  // the child ran the program to its end and reported
  int exitCode = -1;
  std::vector<std::string> trace;                 // debug output lines
  std::map<int, std::vector<std::string>> texts;  // texts each control received, by id
  std::vector<TimedText> messages;                // message line texts with their virtual time
  bool dialogCreated = false;
  bool dialogVisible = false;      // at its end
  bool dialogSeenVisible = false;  // visible at some time while it lived
  uint32_t commonControls = 0;     // the class flags given to InitCommonControlsEx
  std::string rawTrace;            // the debug output as emitted, line ends untouched
  std::string ddramAtLastMessage;  // the LCD's display RAM when the last message line was set
  intptr_t dialogResult = -100;
  uint64_t dialogEndMs = 0;
  uint32_t failedWindowCalls = 0;
  int progressMin = 0, progressMax = 0, progressStep = 0, progressPos = 0;
  std::vector<int> progressPositions;
  std::string lcd;                          // visible LCD line at the end
  std::string display;                      // four-digit display reading at the end
  std::vector<std::string> displayHistory;  // every reading shown
  bool lcdWindowMapped = false;
  uint32_t lcdUnmaps = 0, lcdBusFaults = 0, lcdLostWrites = 0;
  uint64_t endMs = 0;           // virtual time when WinMain returned
  uint32_t livePhysBlocks = 0;  // AllocPhysMem blocks not released at the end
  std::string error;            // set when the child failed to report

  size_t TraceIndex(const std::string &line, size_t from = 0) const;  // npos when absent
  bool HasTrace(const std::string &line) const { return TraceIndex(line) != std::string::npos; }
};

// A card folder under a fresh temporary directory.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  std::string Path(const std::string &rel) const { return root_ + "/" + rel; }
  void WriteFile(const std::string &rel, const std::string &contents) const;
  // An image file of `size` bytes with a recognisable pattern.
  std::string WriteImage(const std::string &rel, uint32_t size, uint8_t seed) const;

 private:
  std::string root_;
};

struct Run {
  host::BoxConfig box;
  // FreePhysMem fails for the image streaming's 1 MB chunk buffer and the
  // failFrees - 1 releases after it (0: never).
  int failFrees = 0;
  // Runs on the window listener's thread whenever the message line changes.
  std::function<void(const std::string &message)> onMessage;
};

Outcome RunProgram(const Run &run);

}  // namespace scenario

#endif  // TESTS_APP_SCENARIO_H
