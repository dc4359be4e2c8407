// The report's own reckoning: which progress reports belong to which image,
// each chunk's bytes, and which moments a person could have seen.
#include "tools/pictures/report.h"

#include <gtest/gtest.h>

namespace {

using pictures::Front;
using pictures::FrontRecorder;
using pictures::ReportInput;

Front WithMessage(uint64_t ns, const std::wstring &message) {
  Front f;
  f.timeNs = ns;
  host::ControlState c;
  c.id = 1001;
  c.text = message;
  f.dialog.controls.push_back(c);
  return f;
}

TEST(Report, ProgressReportsGoToTheImageTheDialogNamedBeforeThemWithTheirChunkSizes) {
  ReportInput in;
  in.frames = {WithMessage(0, L"Software Update running..."), WithMessage(100, L"\\SD\\wince0.nb0"),
               WithMessage(900, L"\\SD\\eboot.nb0"), WithMessage(1500, L"SW Update finished!")};
  in.images = {{"WINCE0.NB0", 0x280000}, {"eboot.nb0", 0}};
  // Recorded after frame 1, 1, 1, then the last one at the same moment as
  // the next status text but before it; then eboot's, then the outcome.
  in.displayUpdates = {{300, " 40", 2}, {600, " 80", 2}, {900, " 100", 2}, {1200, " 100", 3}, {1500, "Err.2", 4}};
  const std::vector<pictures::ImageProgress> p = pictures::ProgressByImage(in);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].path, "\\SD\\wince0.nb0");
  EXPECT_EQ(p[0].startNs, 100u);
  EXPECT_EQ(p[0].bytes, 0x280000u) << "file names match without regard to case";
  ASSERT_EQ(p[0].chunks.size(), 3u);
  EXPECT_EQ(p[0].chunks[0].bytes, 0x100000u);
  EXPECT_EQ(p[0].chunks[1].bytes, 0x100000u);
  EXPECT_EQ(p[0].chunks[2].bytes, 0x80000u);
  EXPECT_EQ(p[0].chunks[2].endNs, 900u);
  EXPECT_EQ(p[0].chunks[2].percent, 100);
  ASSERT_EQ(p[1].chunks.size(), 1u) << "the error display is no progress";
  EXPECT_EQ(p[1].chunks[0].bytes, 0u) << "size unknown";
}

TEST(Report, StatesShorterThanAMillisecondAreFoldedIntoTheNextOne) {
  std::vector<Front> frames = {WithMessage(0, L"a"), WithMessage(500000, L"b"), WithMessage(2000000, L"c"),
                               WithMessage(2000001, L"d")};
  const std::vector<Front> shown = pictures::FramesForPeople(frames);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].timeNs, 500000u);
  EXPECT_EQ(shown[1].timeNs, 2000001u) << "the last state is always shown";
}

}  // namespace
