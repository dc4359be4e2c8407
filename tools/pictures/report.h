// The run report: one self-contained HTML file (inline SVG, a few lines of
// plain script, nothing fetched) with the outcome and summary, the box's
// front at each moment its screen changed under a slider over virtual time,
// progress over time per image with each chunk's throughput, the flash map
// before and after, and the trace with a search box.
//
// The page reads its fragment: "#frame=K" or "#t=SECONDS" picks the front
// shown first (the outcome otherwise). Once its script has run, <body>
// carries data-ready="1", data-frame (the frame on show) and, after a script
// error, data-error.
#ifndef TOOLS_PICTURES_REPORT_H
#define TOOLS_PICTURES_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pictures/flash_map.h"
#include "tools/pictures/front.h"

namespace pictures {

struct ReportInput {
  std::string outcome;      // "update finished (exit 0)"
  bool success = false;
  std::string summaryText;  // the run's text summary
  std::vector<Front> frames;
  const Icon *icon = nullptr;
  std::vector<FrontRecorder::DisplayUpdate> displayUpdates;
  struct ImageFile {
    std::string name;    // file name as the dialog shows it at the end of its path
    uint64_t bytes = 0;  // 0 when not known
  };
  std::vector<ImageFile> images;
  const FlashMap *before = nullptr;  // nullptr: not available
  const FlashMap *after = nullptr;
  std::vector<std::string> trace;
  uint64_t totalNs = 0;
  std::string generator;  // the program and version that wrote the report, shown at its end
};

// One image's progress as the box reported it: the moment the dialog named
// its file, and each chunk's end (the display's percentage update).
struct ImageProgress {
  std::string path;  // the dialog's text
  uint64_t startNs = 0;
  uint64_t bytes = 0;  // the file's size, 0 when unknown
  struct Chunk {
    uint64_t endNs;
    int percent;
    uint64_t bytes;  // 0 when the file size is unknown
  };
  std::vector<Chunk> chunks;
};
std::vector<ImageProgress> ProgressByImage(const ReportInput &in);

// The frames a person could have seen: each state that lasted at least 1 ms
// of box time, and the last one.
std::vector<Front> FramesForPeople(const std::vector<Front> &frames);

std::string ReportHtml(const ReportInput &in);

}  // namespace pictures

#endif  // TOOLS_PICTURES_REPORT_H
