/*
 * Collects the box's front while a run goes on and, after it, writes the SVG snapshot and the HTML
 * report the options ask for. The constructor checks every option and path before the box starts.
 * BeforeRun takes the first front and, with --report, a map of the flash as it was. OnChange adds
 * a front at each change, and Write adds the last front and writes the files. With neither option
 * given, BeforeRun and Write return at once and OnChange finds no recorder, so nothing is recorded
 * or written.
 */
#include "tools/qfu/version.h"
#include "tools/qfu/run_pictures.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/box.h"
#include "host/program.h"
#include "tools/pictures/report.h"
#include "tools/qfu/output.h"

namespace qfu {
namespace {

constexpr int kIconId = 102;  // the program's icon resource
constexpr int kIconSize = 32;  // the size the box shows icons at

// Only digits and dots pass, so signs, exponents and spaces are refused even where strtod would
// take them. The value is rounded to nanoseconds: "7.5" gives 7500000000.
uint64_t ParseSeconds(const std::string &text) {
  char *end = nullptr;
  const double s = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(s) || s < 0 || s > 1e6 ||
      text.find_first_not_of("0123456789.") != std::string::npos)
    throw UsageError("bad --snapshot-at '" + text + "': expected seconds on the box's clock, e.g. 7.5");
  return static_cast<uint64_t>(std::llround(s * 1e9));
}

}  // namespace

const std::vector<OptionDef> &RunPictures::Options() {
  static const std::vector<OptionDef> kOptions = {
      {"snapshot", true, false}, {"snapshot-at", true, false}, {"report", true, false}};
  return kOptions;
}

RunPictures::RunPictures(const Args &args, const std::vector<std::string> &inputs,
                         const std::vector<std::string> &outputs) {
  snapshotPath_ = args.get("snapshot");
  reportPath_ = args.get("report");
  // A flag given with an empty value is an error, not a request to skip that file.
  if (args.has("snapshot") && snapshotPath_.empty()) throw UsageError("--snapshot needs a file name");
  if (args.has("report") && reportPath_.empty()) throw UsageError("--report needs a file name");
  if (args.has("snapshot-at")) {
    if (snapshotPath_.empty()) throw UsageError("--snapshot-at needs --snapshot FILE");
    haveSnapshotAt_ = true;
    snapshotAtNs_ = ParseSeconds(args.get("snapshot-at"));
  }
  // Every path already in use. The snapshot joins it once checked, so --report can name neither an
  // input, an output nor the snapshot.
  std::vector<std::string> taken = inputs;
  taken.insert(taken.end(), outputs.begin(), outputs.end());
  if (!snapshotPath_.empty()) {
    CheckOutputNotInput("--snapshot", snapshotPath_, taken);
    taken.push_back(snapshotPath_);
  }
  if (!reportPath_.empty()) CheckOutputNotInput("--report", reportPath_, taken);
}

void RunPictures::BeforeRun(const uint8_t *flash, size_t size, const dumpreader::Options &options, bool lcdFitted) {
  if (!Wanted()) return;
  // The first front is taken before the program runs, so the frames start from the booted box.
  recorder_ = std::make_unique<pictures::FrontRecorder>(lcdFitted);
  recorder_->Record();
  if (reportPath_.empty()) return;
  std::string error;
  // When the flash cannot be read as a dump, the error is dropped and the report gets no
  // before-map.
  const std::optional<dumpreader::Dump> dump = dumpreader::Dump::View(flash, size, options, &error);
  if (dump) before_ = std::make_unique<pictures::FlashMap>(pictures::MapFlash(*dump));
}

void RunPictures::OnChange() {
  if (recorder_) recorder_->Record();
}

void RunPictures::Write(const RunSummary &summary, const dumpreader::Dump *after,
                        const std::vector<std::string> &trace) {
  if (!Wanted()) return;
  // One last front, so the frames end with the box as the run left it.
  recorder_->Record();
  const std::vector<pictures::Front> frames = recorder_->Frames();
  host::LoadProgramModule();
  pictures::Icon icon;
  const bool haveIcon = pictures::LoadIcon(host::ProgramInstance(), kIconId, kIconSize, &icon);
  if (!snapshotPath_.empty()) {
    // With --snapshot-at, this is the front shown at that time, stamped below with the time asked
    // for rather than the frame's own. Without it, it is the front that showed the outcome.
    const pictures::Front *f =
        haveSnapshotAt_ ? pictures::FrontAt(frames, snapshotAtNs_) : pictures::OutcomeFront(frames);
    pictures::Front shown = *f;
    if (haveSnapshotAt_) shown.timeNs = snapshotAtNs_;
    WriteOutputFile(snapshotPath_, pictures::FrontSvg(shown, haveIcon ? &icon : nullptr));
  }
  if (!reportPath_.empty()) {
    pictures::ReportInput in;
    in.outcome = std::string(OutcomeName(summary.status)) + " (exit " + std::to_string(summary.status) + ")";
    in.success = summary.status == kExitDone;
    in.summaryText = RunSummaryText(summary);
    in.frames = frames;
    in.icon = haveIcon ? &icon : nullptr;
    in.displayUpdates = recorder_->DisplayUpdates();
    for (const RunSummary::Image &img : summary.images) in.images.push_back({img.file, img.length});
    std::unique_ptr<pictures::FlashMap> afterMap;
    if (after) {
      std::vector<uint32_t> grown;  // blocks the run found bad that carry no factory mark
      // A block met bad counts as grown when the after-dump, checked at its byte address (b times
      // kBlockSize), shows no bad mark for it.
      for (uint32_t b : summary.badBlocksMet)
        if (!after->IsBadBlock(b * dumpreader::kBlockSize)) grown.push_back(b);
      afterMap = std::make_unique<pictures::FlashMap>(pictures::MapFlash(*after, grown));
    }
    // Either map may be null: no readable dump before the run, or none after it.
    in.before = before_.get();
    in.after = afterMap.get();
    in.trace = trace;
    // Write runs with the box still booted, so its clock still gives the time the run has taken.
    in.totalNs = host::Clock().NowNs();
    in.generator = "qfu " + VersionText();
    WriteOutputFile(reportPath_, pictures::ReportHtml(in));
  }
}

}  // namespace qfu
