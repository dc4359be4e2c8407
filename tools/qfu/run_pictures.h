// The pictures of qfu run: --snapshot FILE [--snapshot-at SECONDS] (the box's
// front as an SVG) and --report FILE (the HTML report). Records the box's
// front at every change while the program runs and writes the files after it.
#ifndef TOOLS_QFU_RUN_PICTURES_H
#define TOOLS_QFU_RUN_PICTURES_H

#include <memory>
#include <string>
#include <vector>

#include "tools/dumpreader/dump_reader.h"
#include "tools/pictures/flash_map.h"
#include "tools/pictures/front.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/run_view.h"

namespace qfu {

class RunPictures {
 public:
  // Reads and checks the options before anything runs: values, and that no
  // output is one of the inputs (or another output).
  RunPictures(const Args &args, const std::vector<std::string> &inputs, const std::vector<std::string> &outputs);
  bool Wanted() const { return !snapshotPath_.empty() || !reportPath_.empty(); }

  // Once the box is booted, before the program starts: the first front and,
  // for the report, the map of the flash as it is.
  void BeforeRun(const uint8_t *flash, size_t size, const dumpreader::Options &options, bool lcdFitted);
  // Hooked into the box's window and panel listeners.
  void OnChange();
  // After the program ended, with the box still booted: writes the files.
  void Write(const RunSummary &summary, const dumpreader::Dump *after, const std::vector<std::string> &trace);

 private:
  std::string snapshotPath_, reportPath_;
  bool haveSnapshotAt_ = false;
  uint64_t snapshotAtNs_ = 0;
  std::unique_ptr<pictures::FrontRecorder> recorder_;
  std::unique_ptr<pictures::FlashMap> before_;
};

}  // namespace qfu

#endif  // TOOLS_QFU_RUN_PICTURES_H
