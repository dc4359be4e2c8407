// qfu sweep: the engine (see sweep.h).
#include "tools/qfu/sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "host/box.h"
#include "host/nand_bus.h"
#include "host/program.h"
#include "host/windows.h"
#include "sim/nand_faults.h"
#include "tools/qfu/box_card.h"
#include "tools/qfu/card.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/flash_report.h"
#include "tools/qfu/rerun_record.h"

namespace qfu {

namespace {

using dumpreader::kBlockSize;
using dumpreader::kPageSize;

bool CopyFile(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out);
}

// The child's side of a report pipe: all of `data`, then the child ends.
[[noreturn]] void ReportAndExit(int fd, const std::string &data, int status) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  _exit(status);
}

// The parent's side: everything the child wrote, then its wait status.
std::string CollectReport(int fd, pid_t pid, int *status) {
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  *status = 0;
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return data;
}

std::string OneLine(std::string s) {
  for (char &c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

constexpr size_t kRawBlock = size_t{dumpreader::kRawPageSize} * dumpreader::kPagesPerBlock;

// Appends v in decimal to buf[*at..cap); false when it does not fit. Plain
// computation: safe in a forked child of a multithreaded process.
bool PutUnsigned(char *buf, size_t cap, size_t *at, uint64_t v) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (*at + n > cap) return false;
  while (n > 0) buf[(*at)++] = digits[--n];
  return true;
}

bool PutText(char *buf, size_t cap, size_t *at, const char *text) {
  for (; *text; ++text) {
    if (*at >= cap) return false;
    buf[(*at)++] = *text;
  }
  return true;
}

// The blocks the chip programmed or erased since boot as ranges ("0,12-40,4095"),
// or "*" when they do not fit in cap bytes. No allocation, no locks.
size_t PutTouched(const sim::NandChip &chip, char *buf, size_t cap) {
  size_t at = 0;
  bool first = true;
  const uint32_t blocks = chip.Blocks();
  for (uint32_t b = 0; b < blocks;) {
    const sim::NandChip::BlockCounters &c = chip.Counters(b);
    if (c.programs == 0 && c.erases == 0) {
      ++b;
      continue;
    }
    uint32_t e = b + 1;
    while (e < blocks && (chip.Counters(e).programs != 0 || chip.Counters(e).erases != 0)) ++e;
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

// Blocks a run may have changed, to restore only them.
struct Touched {
  bool all = false;  // not known: every block
  std::vector<bool> blocks;
  void Add(uint32_t b) {
    if (b >= blocks.size()) blocks.resize(b + 1, false);
    blocks[b] = true;
  }
  // Adds ranges as PutTouched writes them; anything else makes it all.
  void AddText(const std::string &text) {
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
};

// All `len` bytes through io(done, left, offset), a pread or pwrite of the
// bytes from `done` on; false at an error or the end of the file.
template <typename Io>
bool WholeTransfer(size_t len, off_t at, Io io) {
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

// Makes the touched blocks of `copy` equal to `base` again (the rest is
// equal already): runs of touched blocks copied in one read and write each.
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

// Set in a box child: at a power cut, the blocks the run touched go to the
// report pipe (stderr) before the process ends.
void ReportTouchedAtCut() {
  char buf[4096];
  size_t at = 0;
  PutText(buf, sizeof buf, &at, "touched ");
  at += PutTouched(host::NandFlash(), buf + at, sizeof buf - at - 1);
  buf[at++] = '\n';
  if (write(2, buf, at) < 0) _exit(4);
}

// One run of the updater program on a box in a forked child.
struct BoxRun {
  enum Kind { kFinished, kCut, kDied } kind = kDied;
  uint64_t ops = 0;
  bool finishedMessage = false;  // the dialog said "SW Update finished!"
  size_t protocolFaults = 0;
  std::string cutWhat;  // "program of page 1234" / "erase of block 5"
  std::string detail;
  Touched touched;     // the blocks the run programmed or erased (all when it died)
  std::string record;  // with `record`: the finished run as an encoded RerunRecord
};

// The outcome a rerun record keeps: "FINISHED-MESSAGE PROTOCOL-FAULTS".
std::string RerunOutcome(bool finishedMessage, size_t protocolFaults) {
  return std::string(finishedMessage ? "1 " : "0 ") + std::to_string(protocolFaults);
}

// With `record` the box records what the run depended on and changed, and a
// finished run sends its RerunRecord after the report, then a newline and a
// last line "record LENGTH".
BoxRun RunBox(host::BoxConfig box, bool record = false) {
  box.nand.recordTouches = record;
  BoxRun result;
  int fds[2];
  if (pipe(fds) != 0) {
    result.detail = "pipe failed";
    return result;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    result.detail = "fork failed";
    return result;
  }
  if (pid == 0) {
    // The chip names a power cut on stderr: it goes to the parent too.
    close(fds[0]);
    dup2(fds[1], 2);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    std::ostringstream out;
    sim::NandChip::SetPowerCutHook(&ReportTouchedAtCut);
    try {
      host::BootBox(box);
    } catch (const std::exception &e) {
      out << "error " << OneLine(e.what()) << "\n";
      const std::string s = out.str();
      if (write(fds[1], s.data(), s.size()) < 0) _exit(3);
      _exit(3);
    }
    host::RunUpdaterProgram();
    out << "ops " << host::NandFlash().TotalPrograms() + host::NandFlash().TotalErases() << "\n";
    out << "faults " << host::NandProtocolFaultCount() << "\n";
    {
      char touched[4096];
      out << "touched " << std::string(touched, PutTouched(host::NandFlash(), touched, sizeof touched))
          << "\n";
    }
    const host::DialogState d = host::Dialog();
    bool finishedMessage = false;
    if (const host::ControlState *m = d.Control(1001)) {
      out << "message " << OneLine(host::DebugOutput::ToUtf8(m->text)) << "\n";
      finishedMessage = host::DebugOutput::ToUtf8(m->text) == "SW Update finished!";
    }
    if (record) {
      const std::string bytes = EncodeRerunRecord(
          RecordRerun(host::NandFlash(), RerunOutcome(finishedMessage, host::NandProtocolFaultCount())));
      out << bytes << "\nrecord " << bytes.size() << "\n";
    }
    host::ShutdownBox();
    ReportAndExit(fds[1], out.str(), 0);
  }
  close(fds[1]);
  int status = 0;
  std::string data = CollectReport(fds[0], pid, &status);
  if (record && !data.empty() && data.back() == '\n') {
    const size_t start = data.rfind('\n', data.size() - 2) + 1;  // npos + 1 == 0
    if (data.compare(start, 7, "record ") == 0) {
      // The record's bytes end at the newline before the last line.
      const size_t length = std::strtoul(data.c_str() + start + 7, nullptr, 10);
      if (start >= 1 && length <= start - 1) {
        result.record = data.substr(start - 1 - length, length);
        data.resize(start - 1 - length);
      }
    }
  }
  std::istringstream in(data);
  std::string line;
  bool gotTouched = false;
  while (std::getline(in, line)) {
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "ops") {
      result.ops = std::stoull(value);
    } else if (key == "faults") {
      result.protocolFaults = std::stoull(value);
    } else if (key == "message") {
      result.finishedMessage = value == "SW Update finished!";
    } else if (key == "error") {
      result.detail = value;
    } else if (key == "touched") {
      result.touched.AddText(value);
      gotTouched = true;
    } else if (line.rfind("simulated power cut during ", 0) == 0) {
      result.cutWhat = line.substr(27);
    }
  }
  if (!gotTouched) result.touched.all = true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == sim::kPowerCutExitStatus) {
    result.kind = BoxRun::kCut;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.kind = BoxRun::kFinished;
  } else if (result.detail.empty()) {
    result.detail = WIFSIGNALED(status) ? "the box process died of signal " + std::to_string(WTERMSIG(status))
                                        : "the box process ended with status " +
                                              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return result;
}

// What the sweep knows before the first cut.
struct Setup {
  std::string workDir;
  std::string base;  // the initial flash (the user's file, or an erased one in workDir)
  std::vector<Volume> volumes;
  uint32_t mode = 0;                       // the card's mode word, as the box reads it
  std::map<uint32_t, std::string> images;  // plan flag -> the image as the box reads it
  host::BoxConfig box;                     // without flash file and faults
  sim::NandFaultPlan extraFaults;
  bool ignoreMarks = false;
  // Image bytes (+ header word) each tag may hold whole: the card's and the
  // initial flash's.
  std::map<uint32_t, std::set<std::string>> known;
  // The layout of the uncut update, to name an operation.
  std::vector<dumpreader::Session> finalSessions;
  uint32_t finalInfoBlock = dumpreader::kNoAddress;
};

std::string WithParam(const std::vector<uint8_t> &bytes, uint32_t param) {
  std::string s(bytes.begin(), bytes.end());
  s.append(reinterpret_cast<const char *>(&param), 4);
  return s;
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Names an operation as the chip reported it, by the layout of the uncut update.
std::string DescribeOp(const Setup &s, const std::string &cutWhat) {
  unsigned where = 0;
  const bool program = cutWhat.rfind("program of page ", 0) == 0;
  const bool erase = cutWhat.rfind("erase of block ", 0) == 0;
  if (!program && !erase) return cutWhat.empty() ? "?" : cutWhat;
  where = static_cast<unsigned>(std::stoul(cutWhat.substr(program ? 16 : 15)));
  const uint32_t address = program ? where * kPageSize : where * kBlockSize;
  const uint32_t block = address & ~(kBlockSize - 1u);
  std::string text = program ? "program of page " + Hex(address) : "erase of block " + std::to_string(where);
  std::string role;
  if (block == 0) {
    role = "flash reader";
  } else if (block == s.finalInfoBlock) {
    role = "InfoBlock";
  } else {
    for (const dumpreader::Session &ses : s.finalSessions) {
      if (block < ses.headerAddress || block >= ses.endAddress) continue;
      role = TagName(ses.tag);
      if (program) role += address == ses.headerAddress ? " header page" : " data page";
      break;
    }
    if (role.empty()) role = "outside the update's sessions";
  }
  return text + " (" + role + ")";
}

// No header page and no InfoBlock entry may claim an image that is not whole.
// Headers over data that fails its ECC are counted into *unreadable.
std::string FalseComplete(const Setup &s, const dumpreader::Dump &dump, uint32_t *unreadable) {
  std::set<uint32_t> wholeHeaders;
  const uint32_t size = dump.part().deviceSize;
  for (uint32_t block = kBlockSize; block < size; block += kBlockSize) {
    if (dump.IsBadBlock(block)) continue;
    const dumpreader::Page page = dump.ReadPage(block);
    if (page.status == dumpreader::PageStatus::kFailed) continue;  // unreadable: claims nothing
    const uint32_t tag = dumpreader::PageWord(page.data.data(), 0);
    if ((tag & dumpreader::kTagFamilyMask) != (dumpreader::kTagWce0 & dumpreader::kTagFamilyMask)) continue;
    if (dumpreader::PageWord(page.data.data(), 2) != tag) continue;
    const uint32_t length = dumpreader::PageWord(page.data.data(), 1);
    if (length == 0) continue;
    const uint32_t param = dumpreader::PageWord(page.data.data(), 3);
    const dumpreader::Extract data = dump.ExtractPages(block + kPageSize, length);
    if (data.unreadable) {
      ++*unreadable;
      wholeHeaders.insert(block | (tag & 7u));  // what it claims is known to be unreadable
      continue;
    }
    auto it = s.known.find(tag);
    if (!data.ok || it == s.known.end() || it->second.count(WithParam(data.bytes, param)) == 0)
      return "header " + TagName(tag) + " at " + Hex(block) + " claims " + std::to_string(length) +
             " bytes that are not a whole image" + (data.ok ? "" : ": " + data.error);
    wholeHeaders.insert(block | (tag & 7u));
  }
  const dumpreader::InfoBlock info = dump.ReadInfoBlock();
  if (info.magicOk) {
    for (uint32_t i = 1; i + 1 < 7; i += 2) {
      const uint32_t tag = info.words[i];
      const uint32_t start = info.words[i + 1];
      if ((tag & dumpreader::kTagFamilyMask) != (dumpreader::kTagWce0 & dumpreader::kTagFamilyMask)) continue;
      if (start == dumpreader::kNoAddress) continue;
      const uint32_t header = (start - kPageSize) & ~(kBlockSize - 1u);
      if (start < kPageSize || wholeHeaders.count(header | (tag & 7u)) == 0)
        return "InfoBlock names " + TagName(tag) + " at " + Hex(start) + " where no whole image begins";
    }
  }
  return "";
}

// The card as the box reads it (the updater's own search and reader, through
// the box's file system), in a forked child: the mode word and the bytes of
// every image of its set.
void ReadCard(const SweepOptions &o, Setup *s) {
  int fds[2];
  if (pipe(fds) != 0) throw Failure(kExitFailed, "pipe failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw Failure(kExitFailed, "fork failed");
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    try {
      BootCardBox(s->volumes);
      const BoxCardView card = ReadCardAsTheBox();
      if (card.found && card.configRead) {
        out += "mode " + std::to_string(card.mode) + "\n";
        const uint32_t set = ExpandImageSet(card.mode);
        for (const PlanEntry &e : ImagePlan()) {
          std::string bytes, why;
          if ((set & e.flag) == 0 || !ReadImageAsTheBox(card.imageDir, FileName(e, o.ramMB),
                                                        o.part->geometry.deviceSize, &bytes, &why))
            continue;  // the update itself fails then: the counting run says so
          out += "image " + std::to_string(e.flag) + " " + std::to_string(bytes.size()) + "\n" + bytes;
        }
      }
    } catch (const std::exception &) {
    }
    ReportAndExit(fds[1], out, 0);
  }
  close(fds[1]);
  int status = 0;
  const std::string data = CollectReport(fds[0], pid, &status);
  size_t pos = 0;
  bool found = false;
  while (pos < data.size()) {
    const size_t eol = data.find('\n', pos);
    if (eol == std::string::npos) break;
    std::istringstream line(data.substr(pos, eol - pos));
    pos = eol + 1;
    std::string key;
    line >> key;
    if (key == "mode") {
      line >> s->mode;
      found = true;
    } else if (key == "image") {
      uint32_t flag = 0;
      size_t size = 0;
      line >> flag >> size;
      if (pos + size > data.size()) break;
      s->images[flag] = data.substr(pos, size);
      pos += size;
    }
  }
  if (!found) throw Failure(kExitConfig, "no media folder holds a \"flashing.txt\" the box can read");
}

// The card's images in the flash, byte for byte, as qfu flash verify checks
// them: "" when they are, else what differs.
std::string CardDiffers(const Setup &s, const dumpreader::Dump &dump, uint32_t ramMB) {
  const uint32_t set = ExpandImageSet(s.mode);
  // The chain and the InfoBlock: the images' pages are read once, below.
  const FlashReport report = InspectFlash(dump, false);
  std::string out;
  for (const PlanEntry &e : ImagePlan()) {
    if ((set & e.flag) == 0) continue;
    if (e.flag == kImgWince1 && (set & kImgEboot)) continue;  // eboot takes the slot later
    const std::string file = FileName(e, ramMB);
    auto it = s.images.find(e.flag);
    if (it == s.images.end()) {
      out += file + " unreadable on the card; ";
      continue;
    }
    const std::string &bytes = it->second;
    dumpreader::Extract got;
    if (e.tag == 0) {
      got = dump.ExtractFlashReader(static_cast<uint32_t>(bytes.size()));
    } else {
      const SlotLookup slot = FindSlot(report, e.tag);
      if (slot.session == nullptr) {
        out += file + " missing (" + slot.why + "); ";
        continue;
      }
      if (slot.session->length != bytes.size() || slot.session->headerWord != e.imageParam) {
        out += file + " has a header of another length or word; ";
        continue;
      }
      got = dump.ExtractSession(*slot.session);
    }
    if (!got.ok || got.bytes.size() != bytes.size() ||
        std::memcmp(got.bytes.data(), bytes.data(), bytes.size()) != 0)
      out += file + " differs; ";
  }
  if (!report.info.agrees) out += "the InfoBlock does not agree with the sessions; ";
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

void RemoveWorkDir(const std::string &dir);

Setup Prepare(const SweepOptions &o) {
  Setup s;
  if (o.part == nullptr) throw UsageError("no part");
  s.volumes = VolumesFromFolders(o.media);
  ReadCard(o, &s);
  s.ignoreMarks = (s.mode & kModeNoBadBlockCheck) != 0;

  // The copies are rewritten for every cut and need never reach a disk:
  // memory-backed when the machine has it and TMPDIR does not say otherwise.
  const char *tmp = getenv("TMPDIR");
  std::string tmpDir = tmp && *tmp ? tmp : "/tmp";
  if (!(tmp && *tmp) && access("/dev/shm", W_OK) == 0) {
    // Room for every copy, the initial flash and the counting run's copy.
    struct statvfs fs;
    const uint64_t need = (uint64_t{o.jobs ? o.jobs : 1u} + 2) * o.part->geometry.DumpSize();
    if (statvfs("/dev/shm", &fs) == 0 && uint64_t{fs.f_bavail} * fs.f_frsize > need) tmpDir = "/dev/shm";
  }
  std::string dirTemplate = tmpDir + "/qfu_sweep_XXXXXX";
  if (mkdtemp(dirTemplate.data()) == nullptr) throw Failure(kExitFailed, "cannot make a temporary folder");
  s.workDir = dirTemplate;
  try {
    struct stat st;
    if (stat(o.flash.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) throw InputError("flash '" + o.flash + "' is not a file");
      if (static_cast<uint64_t>(st.st_size) != o.part->geometry.DumpSize())
        throw InputError("flash '" + o.flash + "' is " + std::to_string(st.st_size) + " bytes; a " +
                         o.part->name + " dump is " + std::to_string(o.part->geometry.DumpSize()) + " bytes");
      if (access(o.flash.c_str(), R_OK) != 0) throw InputError("flash '" + o.flash + "' cannot be read");
      s.base = o.flash;
    } else {
      s.base = s.workDir + "/initial.bin";
      CreateErasedDump(s.base, *o.part, o.badBlocks, false);
    }

    for (const Volume &v : s.volumes) s.box.fs.entries.push_back({v.name, v.hostDir, true});
    s.box.ramSize = o.ramMB << 20;
    s.box.nand.present = true;
    if (!sim::ParseNandPart(o.part->name, &s.box.nand.part))
      throw UsageError(std::string("part ") + o.part->name);
    for (const std::string &f : o.faults) {
      std::string error;
      if (!sim::ParseNandFaultList(f, &s.extraFaults, &error)) throw UsageError(error);
    }

    // The images a header may claim whole: the card's, and the sessions the
    // initial flash holds.
    for (const PlanEntry &e : ImagePlan()) {
      auto it = s.images.find(e.flag);
      if (e.tag == 0 || it == s.images.end()) continue;
      std::string bytes = it->second;
      bytes.append(reinterpret_cast<const char *>(&e.imageParam), 4);
      s.known[e.tag].insert(bytes);
    }
    {
      MappedFlash m(s.base, false);
      dumpreader::Options options;
      options.part = o.part->geometry;
      options.ignoreBadBlockMarks = s.ignoreMarks;
      std::string error;
      auto dump = dumpreader::Dump::View(m.data(), m.size(), options, &error);
      if (!dump) throw InputError("flash '" + o.flash + "': " + error);
      // The sessions where the boot loader finds them (a header elsewhere
      // claims nothing whole, whatever its data).
      const FlashReport report = InspectFlash(*dump);
      for (uint32_t tag = dumpreader::kTagWce0; tag <= dumpreader::kTagWce0 + 3; ++tag) {
        const SlotLookup slot = FindSlot(report, tag);
        if (slot.session == nullptr) continue;
        const dumpreader::Extract e = dump->ExtractSession(*slot.session);
        if (e.ok) s.known[slot.session->tag].insert(WithParam(e.bytes, slot.session->headerWord));
      }
    }
  } catch (...) {
    RemoveWorkDir(s.workDir);
    throw;
  }
  return s;
}

host::BoxConfig BoxFor(const Setup &s, const std::string &flash, const sim::NandFaultPlan *faults,
                       uint32_t cutOp, bool clean) {
  host::BoxConfig box = s.box;
  box.nand.flashFile = flash;
  if (faults) box.nand.faults = *faults;
  if (cutOp) box.nand.faults.Add(sim::PowerCutAt(cutOp, clean));
  return box;
}

// One cut, whose flash is in `copy` already (`cutWhat` as the chip named the
// cut operation): inspects it, runs the recovery and classifies the cut. The
// blocks the runs touch are added to *touched.
// `m` maps the copy, writable: it shows what the box runs write (the same
// shared file pages). `last` (null: no replay) is the last recovery run
// recorded in this worker.
CutResult CheckCut(const SweepOptions &o, const Setup &s, const std::string &copy, const MappedFlash &m,
                   uint32_t op, bool clean, const std::string &cutWhat, Touched *touched,
                   std::optional<RerunRecord> *last) {
  CutResult r;
  r.op = op;
  r.clean = clean;
  r.what = DescribeOp(s, cutWhat);
  auto inspect = [&](std::string *why) {
    dumpreader::Options options;
    options.part = o.part->geometry;
    options.ignoreBadBlockMarks = s.ignoreMarks;
    std::string error;
    auto dump = dumpreader::Dump::View(m.data(), m.size(), options, &error);
    if (!dump) {
      *why = "the dump reader cannot read the flash: " + error;
      return false;
    }
    *why = FalseComplete(s, *dump, &r.claimedButUnreadable);
    return true;
  };
  auto merge = [&](const Touched &t) {
    if (t.all) touched->all = true;
    for (size_t b = 0; b < t.blocks.size(); ++b)
      if (t.blocks[b]) touched->Add(static_cast<uint32_t>(b));
  };

  std::string why;
  if (!inspect(&why)) return r.detail = why, r;
  if (!why.empty()) {
    r.cls = CutResult::kFalseComplete;
    r.detail = why;
    return r;
  }
  if (o.secondCut) {
    const BoxRun second = RunBox(BoxFor(s, copy, nullptr, o.secondCut, clean));
    merge(second.touched);
    if (second.kind == BoxRun::kDied) return r.detail = "recovery run: " + second.detail, r;
    if (!inspect(&why)) return r.detail = why, r;
    if (!why.empty()) {
      r.cls = CutResult::kFalseComplete;
      r.detail = "after the second cut: " + why;
      return r;
    }
  }
  BoxRun rerun;
  if (last != nullptr && last->has_value() && RerunWouldRepeat(**last, m.data(), m.size())) {
    // Every page the recorded run depended on holds the bytes it held then:
    // the box would take the same steps and end the same way, leaving the
    // pages it changed as the recorded run left them.
    ApplyRerun(**last, m.data(), m.size());
    for (uint32_t page : (*last)->touches.changed) touched->Add(page / dumpreader::kPagesPerBlock);
    std::istringstream outcome((*last)->outcome);
    int finishedMessage = 0;
    outcome >> finishedMessage >> rerun.protocolFaults;
    rerun.kind = BoxRun::kFinished;
    rerun.finishedMessage = finishedMessage != 0;
    r.replayed = true;
  } else {
    rerun = RunBox(BoxFor(s, copy, &s.extraFaults, 0, false), last != nullptr);
    merge(rerun.touched);
    if (last != nullptr) {
      RerunRecord record;
      if (rerun.kind == BoxRun::kFinished && DecodeRerunRecord(rerun.record, &record))
        *last = std::move(record);
      else
        last->reset();
    }
  }
  if (rerun.kind != BoxRun::kFinished) return r.detail = "rerun: " + rerun.detail, r;
  r.cls = CutResult::kNotRecovered;
  if (!rerun.finishedMessage) return r.detail = "the rerun did not finish the update", r;
  if (rerun.protocolFaults) return r.detail = "the rerun raised protocol faults on the controller", r;
  try {
    dumpreader::Options options;
    options.part = o.part->geometry;
    options.ignoreBadBlockMarks = s.ignoreMarks;
    std::string error;
    auto dump = dumpreader::Dump::View(m.data(), m.size(), options, &error);
    if (!dump) return r.detail = "the dump reader cannot read the flash: " + error, r;
    const std::string differs = CardDiffers(s, *dump, o.ramMB);
    if (!differs.empty()) return r.detail = "after the rerun: " + differs, r;
  } catch (const std::exception &e) {
    r.cls = CutResult::kToolFailure;
    r.detail = e.what();
    return r;
  }
  r.cls = CutResult::kRecovered;
  return r;
}

// ---- the reference run ----
//
// One box process (the reference) runs the uncut update on a private
// in-memory copy of the initial flash. At every operation to cut, the chip
// forks it: the child leaves the flash that cut leaves (the same tear as the
// power-cut fault of that operation) in a free slot's copy, writing only the
// blocks touched since boot (the rest of a free slot equals the initial flash),
// reports "cut JOB SLOT WHERE\tWHAT\tTOUCHED" on the report pipe and ends; the
// reference goes on with the operation and waits only when no slot is free.
// Slots are handed to it as 32-bit numbers on the free pipe. At its end it
// reports "end OPS FINISHED"; a snapshot child that failed is reported as
// "lost JOB SLOT", a box that cannot boot as "error TEXT".

struct Reference {
  sim::NandChip::CutSnapshots snapshots;
  std::vector<int> slotFds;  // the slots' copies, open for writing
  std::vector<uint32_t> freeSlots;
  int freeFd = -1;    // read: freed slots
  int reportFd = -1;  // write: report lines
  struct Child {
    pid_t pid;
    uint32_t job;
    uint32_t slot;
  };
  std::vector<Child> children;
  // In a snapshot child: its job and slot.
  uint32_t job = 0;
  uint32_t slot = 0;
};

void WriteLine(int fd, const char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void ReportLost(Reference *ref, const Reference::Child &c) {
  char line[64];
  size_t at = 0;
  PutText(line, sizeof line, &at, "lost ");
  PutUnsigned(line, sizeof line, &at, c.job);
  PutText(line, sizeof line, &at, " ");
  PutUnsigned(line, sizeof line, &at, c.slot);
  PutText(line, sizeof line, &at, "\n");
  WriteLine(ref->reportFd, line, at);
}

// Reaps the snapshot children that ended (all of them with `wait`).
void ReapSnapshots(Reference *ref, bool wait) {
  for (size_t i = 0; i < ref->children.size();) {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(ref->children[i].pid, &status, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
      ++i;
      continue;
    }
    if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ReportLost(ref, ref->children[i]);
    ref->children.erase(ref->children.begin() + static_cast<long>(i));
  }
}

bool ForkSnapshot(void *context, const sim::NandFault &cut) {
  Reference *ref = static_cast<Reference *>(context);
  ReapSnapshots(ref, false);
  while (ref->freeSlots.empty()) {
    uint32_t slot = 0;
    const ssize_t n = read(ref->freeFd, &slot, sizeof slot);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof slot) || slot >= ref->slotFds.size())
      return false;  // the sweep is gone
    ref->freeSlots.push_back(slot);
  }
  const uint32_t job = static_cast<uint32_t>(&cut - ref->snapshots.cuts.data());
  const uint32_t slot = ref->freeSlots.back();
  const pid_t pid = fork();
  if (pid == 0) {
    ref->job = job;
    ref->slot = slot;
    return true;
  }
  if (pid < 0) {
    ReportLost(ref, {pid, job, slot});
    return false;
  }
  ref->freeSlots.pop_back();
  ref->children.push_back({pid, job, slot});
  return false;
}

// In the snapshot child: no allocation, no locks.
void FinishSnapshot(void *context, const sim::NandChip &chip, const char *what, uint32_t where) {
  Reference *ref = static_cast<Reference *>(context);
  const int fd = ref->slotFds[ref->slot];
  const uint8_t *raw = chip.Raw();
  for (uint32_t b = 0; b < chip.Blocks(); ++b) {
    const sim::NandChip::BlockCounters &c = chip.Counters(b);
    if (c.programs == 0 && c.erases == 0) continue;
    const off_t at = static_cast<off_t>(b) * static_cast<off_t>(kRawBlock);
    if (!WriteAll(fd, raw + at, kRawBlock, at)) _exit(2);
  }
  char line[4000];
  size_t at = 0;
  bool ok = PutText(line, sizeof line, &at, "cut ") && PutUnsigned(line, sizeof line, &at, ref->job) &&
            PutText(line, sizeof line, &at, " ") && PutUnsigned(line, sizeof line, &at, ref->slot) &&
            PutText(line, sizeof line, &at, " ") && PutText(line, sizeof line, &at, what) &&
            PutText(line, sizeof line, &at, " ") && PutUnsigned(line, sizeof line, &at, where) &&
            PutText(line, sizeof line, &at, "\t");
  if (!ok) _exit(2);
  at += PutTouched(chip, line + at, sizeof line - at - 1);
  line[at++] = '\n';
  // One write of less than PIPE_BUF bytes: lines of several children never mix.
  if (write(ref->reportFd, line, at) != static_cast<ssize_t>(at)) _exit(2);
  _exit(0);
}

// The reference process: runs the update and ends.
[[noreturn]] void RunReference(const Setup &s, const std::vector<std::string> &slots,
                               const std::vector<sim::NandFault> &cuts, int freeFd, int reportFd) {
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
  Reference ref;
  ref.freeFd = freeFd;
  ref.reportFd = reportFd;
  ref.snapshots.cuts = cuts;
  ref.snapshots.context = &ref;
  ref.snapshots.fork = &ForkSnapshot;
  ref.snapshots.done = &FinishSnapshot;
  std::string error;
  for (const std::string &slot : slots) {
    ref.slotFds.push_back(open(slot.c_str(), O_WRONLY));
    if (ref.slotFds.back() < 0) error = "cannot open " + slot;
  }
  if (error.empty()) {
    try {
      host::BoxConfig box = s.box;  // flash in private memory, no fault
      host::BootBox(box);
      sim::NandChip &chip = host::NandFlash();
      const int in = open(s.base.c_str(), O_RDONLY);
      if (in < 0 || !ReadAll(in, chip.Raw(), chip.RawSize(), 0)) error = "cannot read " + s.base;
      if (in >= 0) close(in);
    } catch (const std::exception &e) {
      error = e.what();
    }
  }
  if (!error.empty()) {
    const std::string line = "error " + OneLine(error) + "\n";
    WriteLine(reportFd, line.data(), line.size());
    _exit(3);
  }
  host::NandFlash().SetCutSnapshots(&ref.snapshots);
  host::RunUpdaterProgram();
  host::NandFlash().SetCutSnapshots(nullptr);
  ReapSnapshots(&ref, true);
  bool finished = false;
  const host::DialogState d = host::Dialog();
  if (const host::ControlState *m = d.Control(1001))
    finished = host::DebugOutput::ToUtf8(m->text) == "SW Update finished!";
  const std::string line =
      "end " + std::to_string(host::NandFlash().TotalPrograms() + host::NandFlash().TotalErases()) + " " +
      (finished ? "1" : "0") + "\n";
  WriteLine(reportFd, line.data(), line.size());
  _exit(0);
}

// The reference may end before a freed slot is written to it: the write
// then fails with EPIPE instead of ending this process.
struct IgnorePipe {
  struct sigaction old {};
  IgnorePipe() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
  }
  ~IgnorePipe() { sigaction(SIGPIPE, &old, nullptr); }
};

// A child process joined to this one by two pipes. In the child, `in` reads
// what the parent writes and `out` writes what the parent reads; in the
// parent the other way round. The child closes `closeInChild` (descriptors
// of this process it must not hold; negative ones are skipped).
struct PipedChild {
  pid_t pid = -1;  // 0 in the child
  int in = -1;
  int out = -1;
};

PipedChild ForkPiped(const std::vector<int> &closeInChild) {
  int down[2], up[2];  // parent to child, child to parent
  if (pipe(down) != 0) throw Failure(kExitFailed, "pipe failed");
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    throw Failure(kExitFailed, "pipe failed");
  }
  std::fflush(nullptr);
  PipedChild c;
  c.pid = fork();
  if (c.pid < 0) {
    for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
    throw Failure(kExitFailed, "fork failed");
  }
  if (c.pid == 0) {
    close(down[1]);
    close(up[0]);
    for (int fd : closeInChild)
      if (fd >= 0) close(fd);
    c.in = down[0];
    c.out = up[1];
  } else {
    close(down[0]);
    close(up[1]);
    c.in = up[0];
    c.out = down[1];
  }
  return c;
}

struct ReferenceProcess {
  pid_t pid = -1;
  int reportFd = -1;  // read
  int freeFd = -1;    // write
};

// closeInChild: descriptors of this process that the reference must not hold.
ReferenceProcess StartReference(const Setup &s, const std::vector<std::string> &slots,
                                const std::vector<sim::NandFault> &cuts,
                                const std::vector<int> &closeInChild) {
  const PipedChild c = ForkPiped(closeInChild);
  if (c.pid == 0) RunReference(s, slots, cuts, c.in, c.out);
  ReferenceProcess p;
  p.pid = c.pid;
  p.reportFd = c.in;
  p.freeFd = c.out;
  for (uint32_t slot = 0; slot < slots.size(); ++slot)
    WriteLine(p.freeFd, reinterpret_cast<const char *>(&slot), sizeof slot);
  return p;
}

// A line of the reference's report.
struct ReferenceLine {
  enum Kind { kCut, kLost, kEnd, kError, kOther } kind = kOther;
  uint32_t job = 0, slot = 0;
  std::string what;  // kCut: "program of page 1234"; kError: the error
  std::string touched;
  uint64_t ops = 0;
  bool finished = false;
};

ReferenceLine ParseReferenceLine(const std::string &line) {
  ReferenceLine r;
  std::istringstream in(line);
  std::string key;
  in >> key;
  if (key == "cut") {
    in >> r.job >> r.slot;
    in.get();
    std::getline(in, r.what, '\t');
    std::getline(in, r.touched);
    r.kind = in.fail() && r.what.empty() ? ReferenceLine::kOther : ReferenceLine::kCut;
  } else if (key == "lost") {
    in >> r.job >> r.slot;
    r.kind = in.fail() ? ReferenceLine::kOther : ReferenceLine::kLost;
  } else if (key == "end") {
    int finished = 0;
    in >> r.ops >> finished;
    r.finished = finished != 0;
    r.kind = ReferenceLine::kEnd;
  } else if (key == "error") {
    in.get();
    std::getline(in, r.what);
    r.kind = ReferenceLine::kError;
  }
  return r;
}

std::string Encode(const CutResult &r) {
  std::ostringstream out;
  out << r.op << '\t' << (r.clean ? 1 : 0) << '\t' << static_cast<int>(r.cls) << '\t' << OneLine(r.what)
      << '\t' << OneLine(r.detail) << '\t' << r.claimedButUnreadable << '\t' << (r.replayed ? 1 : 0) << '\n';
  return out.str();
}

bool Decode(const std::string &line, CutResult *r) {
  std::vector<std::string> f;
  size_t pos = 0;
  for (;;) {
    const size_t tab = line.find('\t', pos);
    f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
    if (tab == std::string::npos) break;
    pos = tab + 1;
  }
  if (f.size() != 7) return false;
  r->op = static_cast<uint32_t>(std::stoul(f[0]));
  r->clean = f[1] == "1";
  r->cls = static_cast<CutResult::Class>(std::stoi(f[2]));
  r->what = f[3];
  r->detail = f[4];
  r->claimedButUnreadable = static_cast<uint32_t>(std::stoul(f[5]));
  r->replayed = f[6] == "1";
  return true;
}

void RemoveWorkDir(const std::string &dir) {
  if (dir.empty()) return;
  const std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "qfu sweep: cannot remove %s\n", dir.c_str());
}

}  // namespace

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

bool RestoreFlash(const std::string &base, const std::string &copy) {
  MappedFlash src(base, false), dst(copy, true);
  if (!src.data() || !dst.data() || src.size() != dst.size()) return false;
  const size_t block = size_t{dumpreader::kRawPageSize} * dumpreader::kPagesPerBlock;
  for (size_t off = 0; off < src.size(); off += block)
    if (std::memcmp(src.data() + off, dst.data() + off, block) != 0)
      std::memcpy(dst.data() + off, src.data() + off, block);
  return true;
}

size_t SweepReport::Replayed() const {
  size_t n = 0;
  for (const CutResult &r : cuts) n += r.replayed;
  return n;
}

size_t SweepReport::Count(CutResult::Class c) const {
  size_t n = 0;
  for (const CutResult &r : cuts) n += r.cls == c;
  return n;
}

const char *ClassName(CutResult::Class c) {
  switch (c) {
    case CutResult::kRecovered:
      return "recovered";
    case CutResult::kFalseComplete:
      return "false complete";
    case CutResult::kNotRecovered:
      return "not recovered";
    case CutResult::kToolFailure:
      return "tool failure";
  }
  return "?";
}

std::string ReproduceCommand(const SweepOptions &o, const CutResult &cut) {
  struct stat st;
  const bool exists = stat(o.flash.c_str(), &st) == 0;
  std::string run = "qfu run";
  for (const std::string &m : o.media) run += " --media '" + m + "'";
  run += " --flash cut.bin";
  if (o.part) run += std::string(" --part ") + o.part->name;
  if (o.ramMB != 256) run += " --ram " + std::to_string(o.ramMB);
  std::string first = run;
  if (!exists && !o.badBlocks.empty()) {
    first += " --bad-blocks ";
    for (size_t i = 0; i < o.badBlocks.size(); ++i) first += (i ? "," : "") + std::to_string(o.badBlocks[i]);
  }
  const std::string kind = cut.clean ? "powercut-clean:op=" : "powercut:op=";
  // The cut run, (the second cut,) then the power-cycled box's rerun.
  std::string cmd = exists ? "cp '" + o.flash + "' cut.bin && " : "rm -f cut.bin && ";
  cmd += first + " --fault " + kind + std::to_string(cut.op) + "; ";
  if (o.secondCut) cmd += run + " --fault " + kind + std::to_string(o.secondCut) + "; ";
  cmd += run;
  for (const std::string &f : o.faults) cmd += " --fault '" + f + "'";
  return cmd;
}

size_t SnapshotCuts(const SweepOptions &o, const std::vector<sim::NandFault> &cuts,
                    const std::function<void(size_t, const std::string &, const std::string &)> &check) {
  Setup s = Prepare(o);
  size_t taken = 0;
  try {
    const std::vector<std::string> slot = {s.workDir + "/snapshot.bin"};
    if (!CopyFile(s.base, slot[0])) throw Failure(kExitFailed, "cannot copy the flash to " + slot[0]);
    IgnorePipe ignorePipe;
    ReferenceProcess ref = StartReference(s, slot, cuts, {});
    std::string pending;
    char buf[8192];
    ssize_t n;
    while ((n = read(ref.reportFd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        const ReferenceLine line = ParseReferenceLine(pending.substr(0, eol));
        pending.erase(0, eol + 1);
        if (line.kind == ReferenceLine::kError) throw Failure(kExitFailed, line.what);
        if (line.kind != ReferenceLine::kCut && line.kind != ReferenceLine::kLost) continue;
        Touched touched;
        touched.AddText(line.touched);
        if (line.kind == ReferenceLine::kCut && line.job < cuts.size()) {
          check(line.job, line.what, slot[0]);
          ++taken;
        } else {
          touched.all = true;
        }
        if (!RestoreBlocks(s.base, slot[0], touched)) throw Failure(kExitFailed, "cannot restore " + slot[0]);
        const uint32_t free = 0;
        WriteLine(ref.freeFd, reinterpret_cast<const char *>(&free), sizeof free);
      }
    }
    close(ref.reportFd);
    close(ref.freeFd);
    int status = 0;
    while (waitpid(ref.pid, &status, 0) < 0 && errno == EINTR) {
    }
  } catch (...) {
    RemoveWorkDir(s.workDir);
    throw;
  }
  RemoveWorkDir(s.workDir);
  return taken;
}

SweepReport RunSweep(const SweepOptions &o) {
  Setup s = Prepare(o);
  SweepReport report;
  try {
    // The uncut update on a copy counts the operations and shows the layout.
    const std::string counting = s.workDir + "/count.bin";
    if (!CopyFile(s.base, counting)) throw Failure(kExitFailed, "cannot copy the flash to " + counting);
    const BoxRun count = RunBox(BoxFor(s, counting, nullptr, 0, false));
    if (count.kind != BoxRun::kFinished || !count.finishedMessage)
      throw Failure(kExitFailed, "the update does not finish without a power cut" +
                                     (count.detail.empty() ? std::string() : ": " + count.detail) +
                                     "; nothing to sweep");
    report.operations = static_cast<uint32_t>(count.ops);
    {
      MappedFlash m(counting, false);
      dumpreader::Options options;
      options.part = o.part->geometry;
      options.ignoreBadBlockMarks = s.ignoreMarks;
      std::string error;
      auto dump = dumpreader::Dump::View(m.data(), m.size(), options, &error);
      if (dump) {
        s.finalSessions = dump->Sessions().sessions;
        const dumpreader::InfoBlock info = dump->ReadInfoBlock();
        s.finalInfoBlock = info.found ? info.address : dumpreader::kNoAddress;
      }
    }
    unlink(counting.c_str());

    struct Job {
      uint32_t op;
      bool clean;
    };
    std::vector<Job> jobs;
    const uint32_t stride = o.stride ? o.stride : 1;
    for (uint32_t op = 1; op <= report.operations; op += stride) {
      if (o.torn) jobs.push_back({op, false});
      if (o.clean) jobs.push_back({op, true});
    }

    // One slot (a private copy of the initial flash) per parallel cut.
    const unsigned slots = o.jobs ? o.jobs : 1;
    std::vector<std::string> copies(slots);
    for (unsigned i = 0; i < slots; ++i) {
      copies[i] = s.workDir + "/copy" + std::to_string(i) + ".bin";
      if (!CopyFile(s.base, copies[i])) throw Failure(kExitFailed, "cannot copy the flash to " + copies[i]);
    }
    std::vector<sim::NandFault> cuts;
    for (const Job &j : jobs) {
      cuts.push_back(sim::PowerCutAt(j.op, j.clean));
    }
    IgnorePipe ignorePipe;
    // A worker process per slot, forked from this (single-threaded) process
    // and kept for the whole sweep, checks each cut the reference leaves in
    // its slot ("JOB\tWHAT\tTOUCHED" in; out an encoded result led by "1 "
    // when it restored the copy, "0 " when it could not) with one mapping of
    // its copy throughout: the copy's page tables are built once, not per cut.
    struct Worker {
      pid_t pid = -1;
      int in = -1;   // write: jobs
      int out = -1;  // read: results
      std::string pending;
      long job = -1;  // the job it checks; -1 idle
    };
    std::vector<Worker> workers(slots);
    ReferenceProcess ref;
    auto runWorker = [&](unsigned slot, int in, int out) {
      const MappedFlash m(copies[slot], true);
      std::optional<RerunRecord> last;
      std::optional<RerunRecord> *replay = o.replayReruns && o.secondCut == 0 ? &last : nullptr;
      std::string pending;
      char buf[8192];
      for (;;) {
        size_t eol;
        while ((eol = pending.find('\n')) == std::string::npos) {
          const ssize_t n = read(in, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) _exit(0);
          pending.append(buf, static_cast<size_t>(n));
        }
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        const size_t tab1 = line.find('\t');
        const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) _exit(2);
        const Job &job = jobs.at(std::stoul(line.substr(0, tab1)));
        Touched touched;
        touched.AddText(line.substr(tab2 + 1));
        CutResult r;
        try {
          r = CheckCut(o, s, copies[slot], m, job.op, job.clean, line.substr(tab1 + 1, tab2 - tab1 - 1),
                       &touched, replay);
        } catch (const std::exception &e) {
          r = CutResult();
          r.op = job.op;
          r.clean = job.clean;
          r.detail = e.what();
        }
        const bool restored = RestoreBlocks(s.base, copies[slot], touched);
        const std::string text = (restored ? "1 " : "0 ") + Encode(r);
        WriteLine(out, text.data(), text.size());
      }
    };
    auto startWorker = [&](unsigned slot) {
      std::vector<int> others = {ref.reportFd, ref.freeFd};
      for (const Worker &w : workers) others.insert(others.end(), {w.in, w.out});
      const PipedChild c = ForkPiped(others);
      if (c.pid == 0) {
        runWorker(slot, c.in, c.out);
        _exit(0);
      }
      Worker &w = workers[slot];
      w.pid = c.pid;
      w.in = c.out;
      w.out = c.in;
      w.pending.clear();
      w.job = -1;
    };
    for (unsigned i = 0; i < slots; ++i) startWorker(i);
    {
      std::vector<int> workerFds;
      for (const Worker &w : workers) workerFds.insert(workerFds.end(), {w.in, w.out});
      ref = StartReference(s, copies, cuts, workerFds);
    }

    std::vector<bool> reported(jobs.size(), false);
    std::string refError, pending;
    bool refOpen = true;
    size_t failed = 0;
    auto record = [&](CutResult r, uint32_t job) {
      if (job >= jobs.size() || reported[job]) return;
      reported[job] = true;
      if (r.cls != CutResult::kRecovered) ++failed;
      report.cuts.push_back(std::move(r));
      if (o.progress) o.progress(report.cuts.size(), jobs.size(), failed);
    };
    auto freeSlot = [&](uint32_t slot, bool restored) {
      if (!restored) RestoreFlash(s.base, copies[slot]);
      WriteLine(ref.freeFd, reinterpret_cast<const char *>(&slot), sizeof slot);
    };
    auto failJob = [&](uint32_t job, const std::string &why) {
      CutResult r;
      r.op = jobs[job].op;
      r.clean = jobs[job].clean;
      r.detail = why;
      record(r, job);
    };
    auto busy = [&] {
      for (const Worker &w : workers)
        if (w.job >= 0) return true;
      return false;
    };

    while (refOpen || busy()) {
      std::vector<pollfd> polls;
      std::vector<unsigned> polled;  // the slot of each worker entry
      if (refOpen) polls.push_back({ref.reportFd, POLLIN, 0});
      for (unsigned i = 0; i < slots; ++i) {
        if (workers[i].job < 0) continue;
        polls.push_back({workers[i].out, POLLIN, 0});
        polled.push_back(i);
      }
      if (poll(polls.data(), polls.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw Failure(kExitFailed, "poll failed");
      }
      size_t at = 0;
      if (refOpen) {
        if (polls[at].revents != 0) {
          char buf[8192];
          const ssize_t n = read(ref.reportFd, buf, sizeof buf);
          if (n > 0) {
            pending.append(buf, static_cast<size_t>(n));
          } else if (n == 0 || errno != EINTR) {
            refOpen = false;
            close(ref.reportFd);
            ref.reportFd = -1;
          }
          size_t eol;
          while ((eol = pending.find('\n')) != std::string::npos) {
            const ReferenceLine line = ParseReferenceLine(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            const bool known = line.job < jobs.size() && line.slot < slots;
            if (line.kind == ReferenceLine::kCut && known && workers[line.slot].job < 0) {
              Worker &w = workers[line.slot];
              w.job = line.job;
              const std::string text =
                  std::to_string(line.job) + "\t" + line.what + "\t" + line.touched + "\n";
              WriteLine(w.in, text.data(), text.size());  // a worker that died shows at its result pipe
            } else if ((line.kind == ReferenceLine::kCut || line.kind == ReferenceLine::kLost) && known) {
              failJob(line.job, line.kind == ReferenceLine::kLost
                                    ? "the process that takes the cut's snapshot failed"
                                    : "the sweep got a cut for a slot that was not free");
              if (workers[line.slot].job < 0) freeSlot(line.slot, false);
            } else if (line.kind == ReferenceLine::kError) {
              refError = line.what;
            }
          }
        }
        ++at;
      }
      for (size_t k = 0; k < polled.size(); ++k, ++at) {
        if (polls[at].revents == 0) continue;
        const unsigned slot = polled[k];
        Worker &w = workers[slot];
        char buf[8192];
        const ssize_t n = read(w.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          w.pending.append(buf, static_cast<size_t>(n));
          const size_t eol = w.pending.find('\n');
          if (eol == std::string::npos) continue;
          const std::string line = w.pending.substr(0, eol);
          w.pending.erase(0, eol + 1);
          CutResult r;
          if (line.size() < 2 || !Decode(line.substr(2), &r)) {
            failJob(static_cast<uint32_t>(w.job), "the sweep's worker process sent no result");
          } else {
            record(r, static_cast<uint32_t>(w.job));
          }
          w.job = -1;
          freeSlot(slot, line.rfind("1 ", 0) == 0);
          continue;
        }
        // The worker ended: its cut is a tool failure; a new worker takes the
        // slot over once the copy is restored.
        int status = 0;
        close(w.in);
        close(w.out);
        w.in = w.out = -1;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        failJob(static_cast<uint32_t>(w.job), "the sweep's worker process ended without a result");
        startWorker(slot);
        freeSlot(slot, false);
      }
    }
    close(ref.freeFd);
    ref.freeFd = -1;
    int status = 0;
    while (waitpid(ref.pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (Worker &w : workers) {
      close(w.in);
      close(w.out);
      while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (reported[j]) continue;
      CutResult r;
      r.op = jobs[j].op;
      r.clean = jobs[j].clean;
      r.detail =
          !refError.empty() ? refError : "the run ended before operation " + std::to_string(jobs[j].op);
      record(r, static_cast<uint32_t>(j));
    }
  } catch (...) {
    RemoveWorkDir(s.workDir);
    throw;
  }
  RemoveWorkDir(s.workDir);
  std::sort(report.cuts.begin(), report.cuts.end(), [](const CutResult &a, const CutResult &b) {
    return a.op != b.op ? a.op < b.op : a.clean < b.clean;
  });
  return report;
}

}  // namespace qfu
