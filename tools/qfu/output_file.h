// Output files of qfu: refused when they are one of the command's inputs,
// written under a temporary name in the same folder and renamed into place
// only when whole, so a failed write never leaves half a file behind.
#ifndef TOOLS_QFU_OUTPUT_FILE_H
#define TOOLS_QFU_OUTPUT_FILE_H

#include <string>
#include <vector>

namespace qfu {

// Throws a usage error when `output` names the same file as one of `inputs`
// (an existing file with the same device and inode, or the same absolute
// path when either does not exist yet). `what` names the option.
void CheckOutputNotInput(const std::string &what, const std::string &output, const std::vector<std::string> &inputs);

// Writes `bytes` to `path` through a temporary file next to it. Throws a
// Failure (status 1) naming the file when any step fails.
void WriteOutputFile(const std::string &path, const std::string &bytes);

}  // namespace qfu

#endif  // TOOLS_QFU_OUTPUT_FILE_H
