// The sweep's copies of the flash (see sweep/flash.h).
#include "tools/qfu/sweep/flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "tools/qfu/cli.h"
#include "tools/qfu/sweep/process.h"
#include "tools/qfu/sweep/sweep.h"

namespace qfu {
namespace sweeper {

// Copies in 1 MiB chunks, writing each at an explicit offset.
void CopyFlash(const std::string &from, const std::string &to) {
  // Plain reads and writes, each checked: a copy cut short by a full disk
  // or a file size limit is the host's reason, said as such.
  auto fail = [&](const std::string &what) {
    throw Failure(
        kExitFailed,
        "cannot copy the flash " + what + ": " + std::strerror(errno) +
            (errno == ENOSPC || errno == EFBIG ? " (a limit of this machine, not of the card)" : ""));
  };
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("'" + from + "'");
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // errno is saved across close(in) so the message reports why the open of `to` failed.
    const int e = errno;
    close(in);
    errno = e;
    fail("to '" + to + "'");
  }
  std::vector<uint8_t> buf(1u << 20);
  off_t at = 0;
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // errno is cleared on a successful read, so a write that fails without setting errno is
    // reported as EIO.
    errno = n < 0 ? errno : 0;
    if (n < 0 || (n > 0 && !WriteAll(out, buf.data(), static_cast<size_t>(n), at))) {
      const int e = errno != 0 ? errno : EIO;
      close(in);
      close(out);
      errno = e;
      fail(n < 0 ? "'" + from + "'" : "to '" + to + "'");
    }
    if (n == 0) break;
    at += n;
  }
  close(in);
  // close is checked because a delayed write error can be reported only there.
  if (close(out) != 0) fail("to '" + to + "'");
}

// Writes the set as ranges of consecutive blocks: blocks 0, 12 to 40 and 4095 give "0,12-40,4095",
// and an empty set returns 0. When the text does not fit in cap bytes, it writes "*" and returns
// 1, which Touched::AddText reads as every block.
size_t PutBlocks(const sim::NandChip &chip, BlockSet which, char *buf, size_t cap) {
  auto in = [&](uint32_t b) {
    const sim::NandChip::BlockCounters &c = chip.Counters(b);
    switch (which) {
      case BlockSet::kTouched:
        return c.programs != 0 || c.erases != 0;
      case BlockSet::kErased:
        return c.erases != 0;
      case BlockSet::kClaims:
        // A block counts as a claim when its first page, block b times kPagesPerBlock, was
        // programmed since the block's last erase.
        return c.programs != 0 && chip.ProgrammedSinceErase(b * dumpreader::kPagesPerBlock);
    }
    return true;
  };
  size_t at = 0;
  bool first = true;
  const uint32_t blocks = chip.Blocks();
  for (uint32_t b = 0; b < blocks;) {
    if (!in(b)) {
      ++b;
      continue;
    }
    uint32_t e = b + 1;
    while (e < blocks && in(e)) ++e;
    bool ok = (first || PutText(buf, cap, &at, ",")) && PutUnsigned(buf, cap, &at, b);
    if (ok && e - 1 != b) ok = PutText(buf, cap, &at, "-") && PutUnsigned(buf, cap, &at, e - 1);
    if (!ok) {
      buf[0] = '*';
      return 1;
    }
    first = false;
    b = e;
  }
  return at;
}

// Grows the vector as needed, so block numbers need no bound known ahead.
void Touched::Add(uint32_t b) {
  if (b >= blocks.size()) blocks.resize(b + 1, false);
  blocks[b] = true;
}

void Touched::Remove(uint32_t b) {
  if (b < blocks.size()) blocks[b] = false;
}

// "3,7-9" adds 3, 7, 8 and 9, and empty text adds nothing. "*", a reversed range, an end above
// 1<<20 or any separator other than ',' sets `all`, so text that cannot be read leads to restoring
// every block.
void Touched::AddText(const std::string &text) {
  if (text == "*") {
    all = true;
    return;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    char *end = nullptr;
    const unsigned long from = std::strtoul(text.c_str() + pos, &end, 10);
    unsigned long to = from;
    pos = static_cast<size_t>(end - text.c_str());
    if (pos < text.size() && text[pos] == '-') {
      to = std::strtoul(text.c_str() + pos + 1, &end, 10);
      pos = static_cast<size_t>(end - text.c_str());
    }
    if (to < from || to > 1u << 20 || (pos < text.size() && text[pos] != ',')) {
      all = true;
      return;
    }
    for (unsigned long b = from; b <= to; ++b) Add(static_cast<uint32_t>(b));
    if (pos < text.size()) ++pos;
  }
}

void Touched::Merge(const Touched &t) {
  if (t.all) all = true;
  for (size_t b = 0; b < t.blocks.size(); ++b)
    if (t.blocks[b]) Add(static_cast<uint32_t>(b));
}

// All `len` bytes through io(done, left, offset), a pread or pwrite of the
// bytes from `done` on; false at an error or the end of the file.
template <typename Io>
bool WholeTransfer(size_t len, off_t at, Io io) {
  // Loops over partial transfers. A return of 0 (end of file on a read) or an error other than
  // EINTR stops the loop with false.
  for (size_t done = 0; done < len;) {
    const ssize_t n = io(done, len - done, at + static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t *data, size_t len, off_t at) {
  return WholeTransfer(
      len, at, [&](size_t done, size_t left, off_t off) { return pwrite(fd, data + done, left, off); });
}

bool ReadAll(int fd, uint8_t *data, size_t len, off_t at) {
  return WholeTransfer(
      len, at, [&](size_t done, size_t left, off_t off) { return pread(fd, data + done, left, off); });
}

// With `all` set it restores the whole flash. Otherwise it copies runs of consecutive touched
// blocks, up to 256 blocks per read and write, which caps the buffer at 256 raw blocks. A file
// that cannot be opened returns false.
bool RestoreBlocks(const std::string &base, const std::string &copy, const Touched &touched) {
  if (touched.all) return RestoreFlash(base, copy);
  const int in = open(base.c_str(), O_RDONLY);
  const int out = open(copy.c_str(), O_WRONLY);
  bool ok = in >= 0 && out >= 0;
  std::vector<uint8_t> buf;
  const size_t n = touched.blocks.size();
  for (size_t b = 0; ok && b < n;) {
    if (!touched.blocks[b]) {
      ++b;
      continue;
    }
    size_t e = b + 1;
    while (e < n && touched.blocks[e] && e - b < 256) ++e;
    buf.resize((e - b) * kRawBlock);
    const off_t at = static_cast<off_t>(b) * static_cast<off_t>(kRawBlock);
    ok = ReadAll(in, buf.data(), buf.size(), at) && WriteAll(out, buf.data(), buf.size(), at);
    b = e;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

}  // namespace sweeper

// A file that cannot be opened or mapped, or is empty, leaves data() null; callers check data()
// before use.
MappedFlash::MappedFlash(const std::string &path, bool writable) {
  fd_ = open(path.c_str(), writable ? O_RDWR : O_RDONLY);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_size == 0) return;
  void *p = mmap(nullptr, static_cast<size_t>(st.st_size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                 MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<uint8_t *>(p);
  size_ = static_cast<size_t>(st.st_size);
}

MappedFlash::~MappedFlash() {
  if (data_) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

// Compares block by block and writes only blocks that differ; the writes reach the file through
// the shared mapping. It returns false when either file is not mapped or the sizes differ.
bool RestoreFlash(const std::string &base, const std::string &copy) {
  MappedFlash src(base, false), dst(copy, true);
  if (!src.data() || !dst.data() || src.size() != dst.size()) return false;
  const size_t block = sweeper::kRawBlock;
  for (size_t off = 0; off < src.size(); off += block)
    if (std::memcmp(src.data() + off, dst.data() + off, block) != 0)
      std::memcpy(dst.data() + off, src.data() + off, block);
  return true;
}

}  // namespace qfu
