// Output files of qfu (--trace, flash extract -o): never one of the
// command's inputs, and never left half written.
//  - RefuseOutputOverInputs: an output that is the same file as an input
//    (same device and inode, links followed), or that lies inside a card
//    folder the command reads, is a usage error before anything is opened.
//  - OutputFile writes under a temporary name in the output's folder and
//    gives the file its name only on Commit(); a write error (a full disk,
//    the file size limit) is reported with its errno text, and an output
//    that is not committed is removed (also when a signal stops qfu; see
//    sim/temp_files.h for what a killed qfu leaves). An output that exists
//    and is not a regular file (/dev/null, a FIFO), or that is the file
//    stdout or stderr writes to, is written in place. An output name that
//    is a symbolic link is written through: its target is replaced.
#ifndef TOOLS_QFU_OUTPUT_H
#define TOOLS_QFU_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qfu {

// `what` names the option ("--trace"). Throws a usage error. An input file
// that does not exist yet (a new flash file) may not have the output's name.
void RefuseOutputOverInputs(const std::string &what, const std::string &output,
                            const std::vector<std::string> &inputFiles, const std::vector<std::string> &inputFolders);

// The same for stdout when it is a file (">> flash.bin"): refused before
// anything is written to it.
void RefuseStdoutOverInputs(const std::vector<std::string> &inputFiles);

class OutputFile {
 public:
  // Creates the temporary file; throws Failure (status 1) when it cannot.
  explicit OutputFile(const std::string &path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Writes bytes; the first failure is kept (with its errno) for Commit().
  void Write(const void *bytes, size_t length);
  void Write(const std::string &text) { Write(text.data(), text.size()); }
  void Flush();
  const std::string &path() const { return path_; }
  // Where it is being written until Commit() (the path itself for a device).
  const std::string &writingPath() const { return direct_ ? path_ : temp_; }
  // The name it gets on Commit(): path() with its links followed.
  const std::string &targetPath() const { return direct_ ? path_ : target_; }
  // Flushes, checks every write, closes and renames. Throws Failure (status
  // 1, with the errno text) when any write failed; the file is then removed.
  void Commit();
  // The same without throwing, for a process about to end: true when the
  // output now has its name.
  bool CommitNoThrow();

 private:
  std::string path_, target_, temp_;  // target_: path_ with its links followed
  std::FILE *file_ = nullptr;
  bool committed_ = false;
  bool direct_ = false;  // not a regular file: written in place
  int error_ = 0;
};

// For commands whose inputs are a mix of files and card folders (the picture
// outputs): folders are taken as cards. Also refuses an output that names the
// same path as an input that does not exist yet (two outputs given one name).
void CheckOutputNotInput(const std::string &what, const std::string &output, const std::vector<std::string> &inputs);

// A picture qfu writes as SVG only: a name that says another format
// ("front.png") is a usage error naming `what`.
void RequireSvgName(const std::string &what, const std::string &path);

// Writes `bytes` to `path` whole through an OutputFile; throws Failure
// (status 1) naming the file when any step fails.
void WriteOutputFile(const std::string &path, const std::string &bytes);

// Flushes stdout and reports a write error on it (a full disk, a closed
// pipe) as a Failure with status 1.
void FinishStdout();
// Throws the Failure for a write to stdout that failed with `error`.
[[noreturn]] void StdoutFailed(int error);

}  // namespace qfu

#endif  // TOOLS_QFU_OUTPUT_H
