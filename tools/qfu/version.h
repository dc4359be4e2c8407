// What qfu is: the project's version and the commit it was built from, for
// --version, every JSON output and the run report.
#ifndef TOOLS_QFU_VERSION_H
#define TOOLS_QFU_VERSION_H

#include <string>

namespace qfu {

class JsonWriter;

// Written at build time (tools/qfu/build_commit.cmake): the CMake project's
// version, and git describe of the source tree ("a365e1d1b2c3", with
// "-dirty" when it had changes not committed), or "" when the sources were
// not in a git work tree (a source tarball).
extern const char kQfuVersion[];
extern const char kQfuCommit[];

// "1.0.0 (commit a365e1d1b2c3-dirty)"; "1.0.0 (commit unknown: built without
// git history)" from a tarball.
std::string VersionText();

// What `qfu --version` prints (GNU style: name and version on the first line).
std::string VersionBanner();

// The "qfuVersion" key every JSON document qfu writes carries first.
void WriteVersionField(JsonWriter *w);

}  // namespace qfu

#endif  // TOOLS_QFU_VERSION_H
