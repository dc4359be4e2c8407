/*
 * Keeps qfu's outputs off its own inputs and keeps them from being left half written.
 * RefuseOutputOverInputs and RefuseStdoutOverInputs run before anything is opened: they compare
 * files by device and inode, and compare resolved folders with card folders. OutputFile then
 * writes in one of two ways. It writes in place for devices, FIFOs and the file stdout or stderr
 * already writes to. Otherwise it writes to a temporary from sim::CreateTemporary and renames that
 * onto the link-resolved target in Commit. Write and Flush never throw: they keep the first errno
 * in error_, which Commit reports, and the destructor removes any temporary that was not
 * committed.
 */
#include "tools/qfu/output.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sim/temp_files.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/safe_io.h"

namespace qfu {

namespace {

bool SameFile(const struct stat &a, const struct stat &b) {
  // The device and inode pair identifies a file whatever name or hard link reaches it.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder an output would be written into, resolved.
std::string RealFolderOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  // "out.svg" gives ".", "/x" gives "/", and "a/b/c" gives "a/b". An empty result means the folder
  // could not be resolved, usually because it does not exist.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  char *real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  std::free(real);
  return out;
}

bool Inside(const std::string &path, const std::string &folder) {
  if (folder.empty() || path.empty()) return false;
  if (path == folder || folder == "/") return true;
  // An empty path or folder never matches. The '/' test keeps "/cards/ab" from counting as inside
  // "/cards/a".
  return path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Regular files below `folder` (bounded: a card is small), to compare by inode.
void CollectFiles(const std::string &folder, int depth, std::vector<struct stat> *out) {
  // Bounded at depth 8 and at about 20000 entries; files beyond that are not compared.
  if (depth > 8 || out->size() > 20000) return;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const struct dirent *e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    // stat follows links, so a link to a file records its target's inode. A folder is walked only
    // when it is not itself a link (checked with lstat), which keeps link loops and links leading
    // out of the card from being walked.
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      struct stat lst;
      if (lstat(path.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode)) CollectFiles(path, depth + 1, out);
    } else {
      out->push_back(st);
    }
  }
  closedir(dir);
}

std::string BaseName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name an output is written to: symbolic links followed to their
// target (which need not exist yet), so that the link stays a link.
std::string ResolveLinks(const std::string &path) {
  std::string at = path;
  // A loop of links ends after 40 hops with the last name reached.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    // st_size of a link is its target's length, with 4096 when it reports 0. The extra byte lets a
    // reply that fills the buffer be caught at the next check as possibly cut short.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = readlink(at.c_str(), &target[0], target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return at;
    target.resize(static_cast<size_t>(n));
    const size_t slash = at.rfind('/');
    // A relative target is taken from the link's folder: link "out/l" pointing to "data.bin" gives
    // "out/data.bin".
    at = target[0] == '/' || slash == std::string::npos ? target : at.substr(0, slash + 1) + target;
  }
  return at;
}

// Descriptor 1 or 2 when `st` is the file it writes to, else -1.
int StandardStreamOf(const struct stat &st) {
  for (int fd = 1; fd <= 2; ++fd) {
    struct stat open;
    if (fstat(fd, &open) == 0 && SameFile(open, st)) return fd;
  }
  return -1;
}

}  // namespace

void RefuseOutputOverInputs(const std::string &what, const std::string &output,
                            const std::vector<std::string> &inputFiles, const std::vector<std::string> &inputFolders) {
  if (output.empty()) throw UsageError(what + " names no file");
  struct stat out;
  const bool exists = stat(output.c_str(), &out) == 0;
  // An existing folder named as the output is refused outright.
  if (exists && S_ISDIR(out.st_mode)) throw UsageError(what + " '" + output + "' is a folder");
  for (const std::string &in : inputFiles) {
    struct stat st;
    if (exists && stat(in.c_str(), &st) == 0 && SameFile(st, out))
      throw UsageError(what + " '" + output + "' is the input '" + in + "'; refusing to overwrite it");
  }
  // Follows links first, so the folder compared is the one the file will actually land in.
  const std::string outFolder = RealFolderOf(ResolveLinks(output));
  // An input that does not exist yet (a new flash file) under the same name.
  for (const std::string &in : inputFiles) {
    struct stat st;
    // Runs only when neither the output nor this input exists yet, and the output's folder
    // resolved. For example, "-o new.bin" with the input "./new.bin" gives the same folder and
    // base name, so it is refused.
    if (exists || stat(in.c_str(), &st) == 0 || outFolder.empty()) continue;
    if (RealFolderOf(ResolveLinks(in)) == outFolder && BaseName(ResolveLinks(in)) == BaseName(ResolveLinks(output)))
      throw UsageError(what + " '" + output + "' is the same file as '" + in + "'; refusing to write both");
  }
  for (const std::string &folder : inputFolders) {
    char *real = realpath(folder.c_str(), nullptr);
    const std::string realFolder = real ? real : "";
    std::free(real);
    // Checked even when the output does not exist yet. An unresolvable card folder gives "", which
    // Inside never matches.
    if (Inside(outFolder, realFolder))
      throw UsageError(what + " '" + output + "' lies inside the card folder '" + folder + "'; write it elsewhere");
    // A missing output cannot be one of the card's existing files, so the inode scan is skipped.
    if (!exists) continue;
    std::vector<struct stat> files;
    CollectFiles(folder, 0, &files);
    for (const struct stat &st : files) {
      if (SameFile(st, out))
        throw UsageError(what + " '" + output + "' is a file of the card folder '" + folder + "'; refusing to overwrite it");
    }
  }
}

void RefuseStdoutOverInputs(const std::vector<std::string> &inputFiles) {
  struct stat out;
  // Only a regular file on descriptor 1 is checked; pipes and terminals pass.
  if (fstat(1, &out) != 0 || !S_ISREG(out.st_mode)) return;
  for (const std::string &in : inputFiles) {
    struct stat st;
    if (stat(in.c_str(), &st) == 0 && SameFile(st, out))
      throw UsageError("stdout is the input '" + in + "'; refusing to write into it");
  }
}

OutputFile::OutputFile(const std::string &path) : path_(path) {
  // A name that is a symbolic link is written through: its target gets the
  // new file, and the link stays.
  const std::string target = ResolveLinks(path);
  // A device or a FIFO (/dev/null, /dev/stdout on a pipe) is written as it
  // is: it cannot be half written, and it must never be replaced by a file.
  // So is the file stdout or stderr writes to (/dev/stdout on "> log"),
  // through the same open file, so that the two do not overwrite each other.
  struct stat st;
  const bool exists = stat(target.c_str(), &st) == 0;
  // Only a regular file can be the one stdout or stderr writes to.
  const int stream = exists && S_ISREG(st.st_mode) ? StandardStreamOf(st) : -1;
  if ((exists && !S_ISREG(st.st_mode)) || stream >= 0) {
    // Duplicating the standard stream's descriptor, at 3 or above, shares its file offset, so the
    // two writers append after each other instead of overwriting. O_NONBLOCK keeps the open from
    // hanging on a FIFO that has no reader, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const int fd = stream >= 0 ? fcntl(stream, F_DUPFD_CLOEXEC, 3)
                               : ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw Failure(kExitFailed, "cannot write '" + path + "': " + std::strerror(errno));
    // Blocking is restored after the open, so later writes wait rather than fail with EAGAIN.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file_ = fdopen(fd, "w");
    if (file_ == nullptr) {
      ::close(fd);
      throw Failure(kExitFailed, "cannot write '" + path + "'");
    }
    // A direct output has no temporary: Commit does not rename it and the destructor does not
    // unlink it.
    direct_ = true;
    return;
  }
  target_ = target;
  const int fd = sim::CreateTemporary(target, &temp_);
  if (fd < 0) throw Failure(kExitFailed, "cannot write '" + path + "': " + std::strerror(errno));
  file_ = fdopen(fd, "w");
  if (file_ == nullptr) {
    // Saved before close and unlink can overwrite errno.
    const int error = errno;
    ::close(fd);
    unlink(temp_.c_str());
    sim::ForgetTemporary(temp_);
    throw Failure(kExitFailed, "cannot write '" + path + "': " + std::strerror(error));
  }
}

// Closing here ignores errors, since only Commit reports them. An uncommitted temporary is
// removed, so a throw between creating and committing leaves no partial file.
OutputFile::~OutputFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!committed_ && !direct_) {
    unlink(temp_.c_str());
    sim::ForgetTemporary(temp_);
  }
}

void OutputFile::Write(const void *bytes, size_t length) {
  // Once a write has failed, later ones are skipped, so error_ keeps the first cause. errno is
  // reset first so that a failure which leaves it unset is recorded as EIO.
  if (file_ == nullptr || error_ != 0) return;
  errno = 0;
  if (std::fwrite(bytes, 1, length, file_) != length) error_ = errno ? errno : EIO;
}

void OutputFile::Flush() {
  if (file_ == nullptr || error_ != 0) return;
  errno = 0;
  if (std::fflush(file_) != 0) error_ = errno ? errno : EIO;
}

bool OutputFile::CommitNoThrow() {
  // A second call after success returns true. After a failure file_ is null, so it returns false.
  if (committed_) return true;
  if (file_ == nullptr) return false;
  errno = 0;
  bool ok = error_ == 0 && std::fflush(file_) == 0 && std::ferror(file_) == 0;
  // Set only when nothing is latched yet, so an earlier write error keeps its errno.
  if (!ok && error_ == 0) error_ = errno ? errno : EIO;
  // Closed even when a write failed, so the descriptor is always released.
  if (std::fclose(file_) != 0 && ok) {
    ok = false;
    error_ = errno ? errno : EIO;
  }
  file_ = nullptr;
  if (direct_) {
    committed_ = ok;
    return ok;
  }
  // Only a fully flushed and closed temporary replaces the target.
  if (ok && rename(temp_.c_str(), target_.c_str()) != 0) {
    ok = false;
    error_ = errno;
  }
  if (!ok) unlink(temp_.c_str());
  sim::ForgetTemporary(temp_);
  committed_ = ok;
  return ok;
}

void OutputFile::Commit() {
  if (!CommitNoThrow()) {
    throw Failure(kExitFailed, "cannot write '" + path_ + "': " + std::strerror(error_ ? error_ : EIO));
  }
}

void StdoutFailed(int error) {
  std::clearerr(stdout);
  // Clears stdout's error flag before throwing. A stdout that was already closed when qfu started
  // is reported as closed, not by its errno.
  if (WasClosedAtStart(1)) throw Failure(kExitFailed, "cannot write the output: stdout is closed");
  // The first write that failed tells why; a later one may only say EIO.
  if (StdoutError() != 0) error = StdoutError();
  throw Failure(kExitFailed, std::string("cannot write the output: ") + std::strerror(error ? error : EIO));
}

void FinishStdout() {
  // Reset so that a failure without errno reaches StdoutFailed as 0 and is reported as EIO.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) StdoutFailed(errno);
}

void CheckOutputNotInput(const std::string &what, const std::string &output, const std::vector<std::string> &inputs) {
  std::vector<std::string> files, folders;
  for (const std::string &in : inputs) {
    struct stat st;
    (stat(in.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? folders : files).push_back(in);
  }
  RefuseOutputOverInputs(what, output, files, folders);
}

void RequireSvgName(const std::string &what, const std::string &path) {
  const size_t slash = path.rfind('/'), dot = path.rfind('.');
  // Only a dot after the last slash starts an extension, so "v2.d/front" has none; a name without
  // an extension is accepted.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return;
  std::string ext = path.substr(dot + 1);
  // Lowered so that "Front.PNG" is caught too and gets the suggestion "Front.svg".
  for (char &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static const char *const kOther[] = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "tif", "tiff", "pdf", "ico"};
  for (const char *other : kOther) {
    if (ext == other)
      throw UsageError(what + " '" + path + "': qfu draws SVG only; name it " + path.substr(0, dot) +
                       ".svg (and convert it, e.g. with rsvg-convert, if a ." + ext + " is needed)");
  }
}

void WriteOutputFile(const std::string &path, const std::string &bytes) {
  OutputFile out(path);
  out.Write(bytes);
  // If Write failed, Commit throws, and the destructor then removes the temporary.
  out.Commit();
}

}  // namespace qfu
