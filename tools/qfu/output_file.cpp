/*
 * Checks an output name against a command's inputs and writes whole files through a temporary. The
 * check first classifies each input as a card folder or a file and runs RefuseOutputOverInputs on
 * both lists. It then compares every input with the output once more: by device and inode when
 * both exist, else by absolute path. Writing creates a mkstemp file next to the path, writes all
 * bytes and renames it over the path only when every step succeeded.
 */
#include "tools/qfu/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/qfu/cli.h"
#include "tools/qfu/output.h"

namespace qfu {
namespace {

// The absolute form of a path whose folder exists; the path itself otherwise.
std::string Absolute(const std::string &path) {
  // "a/b.bin" gives the resolved form of "a" followed by "/b.bin". The last name is not resolved,
  // and an unresolvable folder returns the path unchanged.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char buf[PATH_MAX];
  if (realpath(dir.c_str(), buf) == nullptr) return path;
  return std::string(buf) + "/" + name;
}

}  // namespace

void CheckOutputNotInput(const std::string &what, const std::string &output, const std::vector<std::string> &inputs) {
  // A folder among the inputs is a card: no output inside it, nor a file of it.
  std::vector<std::string> files, folders;
  for (const std::string &in : inputs) {
    struct stat st;
    (stat(in.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? folders : files).push_back(in);
  }
  RefuseOutputOverInputs(what, output, files, folders);
  struct stat out;
  const bool outExists = stat(output.c_str(), &out) == 0;
  for (const std::string &in : inputs) {
    struct stat st;
    // With both "./x.bin" and "x.bin" missing, both give the same absolute path and are refused. A
    // folder input is compared too, so an output that names the card folder itself is refused.
    const bool same = (outExists && stat(in.c_str(), &st) == 0) ? (st.st_dev == out.st_dev && st.st_ino == out.st_ino)
                                                                : Absolute(in) == Absolute(output);
    if (same) throw UsageError(what + " '" + output + "' is the same file as the input '" + in + "'");
  }
}

void WriteOutputFile(const std::string &path, const std::string &bytes) {
  std::string temp = path + ".XXXXXX";
  // mkstemp replaces the trailing XXXXXX in place and creates the file with mode 0600; fchmod
  // gives it 0644 before it takes the final name.
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) throw Failure(kExitFailed, "cannot write '" + path + "': " + std::strerror(errno));
  fchmod(fd, 0644);
  size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    // A short write continues from `done`, and an interrupted one is retried.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A close error counts only when no write error came first.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    throw Failure(kExitFailed, "cannot write '" + path + "': " + std::strerror(error));
  }
}

}  // namespace qfu
