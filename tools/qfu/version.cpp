// qfu's version texts (tools/qfu/version.h).
#include "tools/qfu/version.h"

#include "tools/qfu/json.h"

namespace qfu {

// The build writes an empty commit when there is no git history, so a fixed note takes its place,
// e.g. "1.0.0 (commit unknown: built without git history)".
std::string VersionText() {
  const std::string commit = kQfuCommit;
  return std::string(kQfuVersion) + " (commit " +
         (commit.empty() ? "unknown: built without git history" : commit) + ")";
}

std::string VersionBanner() {
  const std::string commit = kQfuCommit;
  return std::string("qfu (Quorvane Flash Updater) ") + kQfuVersion + "\ncommit " +
         (commit.empty() ? "unknown: built from sources without git history" : commit) + "\n";
}

// Uses the one-line text, not the multi-line banner, so the JSON value holds no newline.
void WriteVersionField(JsonWriter *w) {
  w->Field("qfuVersion", VersionText());
}

}  // namespace qfu
