// One case run on the simulated Linux box and on the box program's Windows
// build under Wine, and what differs between the two runs: the exit status,
// the flash files, the --record files (the debug output as emitted, each
// control's texts with their virtual times, the progress positions, LCD,
// display, flash operations, virtual time), the --trace files and the JSON
// summaries. Only the banner's build date and time differ by nature (two
// builds) and are masked.
#ifndef TESTS_WINE_WINE_COMPARE_H
#define TESTS_WINE_WINE_COMPARE_H

#include <string>
#include <vector>

#include "tests/qfu/qfu_harness.h"

namespace winetest {

// Linked in, this makes Wine ready once for the test process: an X server
// of its own, a fresh prefix under the build folder, a wineserver that stays
// up.

struct RunSetup {
  std::vector<std::string> media;  // --media folders
  std::string part = "nand512";
  std::string start;               // the flash both boxes start from (copied)
  std::vector<std::string> extra;  // further options of qfu run (--fault, --ram, --escape-at...)
};

// What one box left.
struct BoxRun {
  qfutest::Result result;  // the summary with the flash file's name masked
  std::string flash, record, trace;
};

// Runs the case on one box ("linux" or "wine") in the folder `here`, which it makes.
BoxRun RunOn(const RunSetup &setup, const std::string &box, const std::string &here);

// One line a difference; none when the runs agree.
std::vector<std::string> Differences(const BoxRun &linux, const BoxRun &wine);

}  // namespace winetest

#endif  // TESTS_WINE_WINE_COMPARE_H
