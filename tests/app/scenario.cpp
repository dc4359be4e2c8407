/*
 * Runs the updater program in a forked child process and turns what it did into an Outcome. The
 * child boots the simulated box, follows the dialog through a window listener, and after the
 * program ends writes a report of key, length and bytes records to a pipe. The parent reads the
 * pipe until it closes, reaps the child, then parses the records field by field. Wrappers around
 * AllocPhysMem and FreePhysMem let a run make chosen memory releases fail. Workspace gives tests a
 * temporary folder holding files and reproducible image data.
 */
#include "tests/app/scenario.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "host/panel.h"
#include "host/program.h"
#include "host/windows.h"
#include "platform/ce.h"

// FreePhysMem as the program calls it, failing chosen releases (the linker
// wraps both calls by their C names for this test program): the release of
// the first 1 MB block (the image streaming's chunk buffer) and, on request, a
// number of releases after it.
extern "C" LPVOID __real_AllocPhysMem(DWORD, DWORD, DWORD, DWORD, PULONG);
// g_physSizes records each allocation's size by address, so a later release can recognise the 1 MB
// block.
extern "C" BOOL __real_FreePhysMem(LPVOID lpvAddress);
namespace {
std::mutex g_physMu;
std::map<void *, DWORD> g_physSizes;
int g_failFrees = 0;  // releases still to fail, counted from the chunk buffer's
// This is set at the first release of a 1 MB block. From then on the next g_failFrees releases
// fail, starting with that block's own; with 2, that release and the one after it fail.
bool g_chunkSeen = false;
}  // namespace
extern "C" LPVOID __wrap_AllocPhysMem(DWORD cb, DWORD prot, DWORD align, DWORD flags, PULONG phys) {
  LPVOID p = __real_AllocPhysMem(cb, prot, align, flags, phys);
  std::lock_guard<std::mutex> lock(g_physMu);
  if (p) g_physSizes[p] = cb;
  return p;
}
extern "C" BOOL __wrap_FreePhysMem(LPVOID lpvAddress) {
  {
    std::lock_guard<std::mutex> lock(g_physMu);
    // operator[] inserts 0 for an address it has not seen, so memory not allocated through the
    // wrapper is never taken for the chunk.
    if (!g_chunkSeen && g_physSizes[lpvAddress] == 0x100000u) g_chunkSeen = true;
    if (g_chunkSeen && g_failFrees > 0) {
      --g_failFrees;
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  // A release that is not chosen to fail goes to the real call, after the lock is released.
  return __real_FreePhysMem(lpvAddress);
}

namespace scenario {
namespace {

std::string Utf8(const std::wstring &w) {
  return host::DebugOutput::ToUtf8(w);
}

// Records: "key length\n" followed by the bytes and a newline.
class Writer {
 public:
  // The length is a byte count, so a value may hold spaces and newlines. For example, Put("lcd",
  // "AB") appends "lcd 2\nAB\n".
  void Put(const std::string &key, const std::string &value) {
    out_ += key + " " + std::to_string(value.size()) + "\n" + value + "\n";
  }
  void Put(const std::string &key, uint64_t value) { Put(key, std::to_string(value)); }
  const std::string &str() const { return out_; }

 private:
  std::string out_;
};

// The key runs up to the first space, which must come before that line's newline. The number after
// it selects that many bytes after the newline, and one more byte must follow. Input cut short
// returns false; an empty string returns true with no records.
bool ReadRecords(const std::string &in, std::vector<std::pair<std::string, std::string>> *out) {
  size_t pos = 0;
  while (pos < in.size()) {
    size_t sp = in.find(' ', pos);
    size_t nl = in.find('\n', pos);
    if (sp == std::string::npos || nl == std::string::npos || sp > nl) return false;
    std::string key = in.substr(pos, sp - pos);
    size_t len = std::stoul(in.substr(sp + 1, nl - sp - 1));
    // For example, with "exit 1\n0\n": nl is 6 and len is 1, so the record needs 9 bytes and the
    // next one starts at 9.
    if (nl + 1 + len + 1 > in.size()) return false;
    out->emplace_back(key, in.substr(nl + 1, len));
    pos = nl + 1 + len + 1;
  }
  return true;
}

// This state is shared by the listener and the report, and guarded by mu. seenMessages counts the
// texts of control 1001 already recorded.
struct Watch {
  std::mutex mu;
  size_t seenMessages = 0;
  bool wasAlive = false;
  Outcome *out = nullptr;
  const Run *run = nullptr;
};

// failFrees must be set before the box boots. The function ends in _exit, so the child never
// returns into the test framework and skips the exit handlers and static destructors it inherited.
[[noreturn]] void Child(const Run &run, int fd) {
  g_failFrees = run.failFrees;
  host::BootBox(run.box);
  Outcome out;
  Watch watch;
  watch.out = &out;
  watch.run = &run;
  // On each window change the listener notes whether the dialog is alive and visible. It stamps
  // the end time the first time a dialog that was alive is gone, and records each new text of
  // control 1001 with the time and the LCD DDRAM of that moment.
  host::SetWindowListener([&watch] {
    host::DialogState d = host::Dialog();
    std::vector<std::string> fresh;
    {
      std::lock_guard<std::mutex> lock(watch.mu);
      if (d.alive) watch.wasAlive = true;
      if (d.alive && d.visible) watch.out->dialogSeenVisible = true;
      if (watch.wasAlive && !d.alive && watch.out->dialogEndMs == 0)
        watch.out->dialogEndMs = host::Clock().NowMs();
      const host::ControlState *m = d.Control(1001);
      if (m)
        for (; watch.seenMessages < m->texts.size(); ++watch.seenMessages) {
          fresh.push_back(Utf8(m->texts[watch.seenMessages]));
          watch.out->messages.push_back({host::Clock().NowMs(), fresh.back()});
          watch.out->ddramAtLastMessage = host::Panel().lcdDdram;
        }
    }
    // onMessage is called after the lock is released, with only this call's new texts.
    if (watch.run->onMessage)
      for (const std::string &text : fresh) watch.run->onMessage(text);
  });

  int code = host::RunUpdaterProgram();
  uint64_t endMs = host::Clock().NowMs();
  host::SetWindowListener(nullptr);

  Writer w;
  // The code goes through uint32_t here and is read back as int32_t, so -1 travels as 4294967295
  // and returns as -1.
  w.Put("exit", static_cast<uint64_t>(static_cast<uint32_t>(code)));
  for (const std::string &line : host::Debug().Lines()) w.Put("trace", line);
  host::DialogState d = host::Dialog();
  for (const host::ControlState &c : d.controls)
    for (const std::wstring &t : c.texts) w.Put("text" + std::to_string(c.id), Utf8(t));
  {
    std::lock_guard<std::mutex> lock(watch.mu);
    // The message's time is carried in the key, for example "msg1234".
    for (const TimedText &m : out.messages) w.Put("msg" + std::to_string(m.ms), m.text);
    w.Put("dialogEnd", out.dialogEndMs);
    w.Put("seenVisible", out.dialogSeenVisible ? 1 : 0);
    w.Put("ddram", out.ddramAtLastMessage);
  }
  w.Put("icc", d.commonControls);
  w.Put("raw", host::Debug().Raw());
  w.Put("created", d.created ? 1 : 0);
  w.Put("visible", d.visible ? 1 : 0);
  // Adding 1000 keeps a result down to -1000 non-negative in the unsigned field; -1 travels as
  // 999, and the parent subtracts 1000.
  w.Put("result", static_cast<uint64_t>(d.result + 1000));
  w.Put("failedCalls", d.failedCalls);
  // The progress fields are written only when control 1002 exists.
  if (const host::ControlState *bar = d.Control(1002)) {
    w.Put("pmin", static_cast<uint64_t>(bar->rangeMin));
    w.Put("pmax", static_cast<uint64_t>(bar->rangeMax));
    w.Put("pstep", static_cast<uint64_t>(bar->step));
    w.Put("ppos", static_cast<uint64_t>(bar->pos));
    for (int p : bar->positions) w.Put("pp", static_cast<uint64_t>(p));
  }
  host::PanelSnapshot panel = host::Panel();
  w.Put("lcd", panel.lcdText);
  w.Put("display", panel.displayText);
  for (const std::string &s : panel.displayHistory) w.Put("dh", s);
  w.Put("mapped", panel.windowMapped ? 1 : 0);
  w.Put("unmaps", panel.unmapCalls);
  w.Put("busFaults", panel.busFaults);
  w.Put("lost", panel.lcdCounters.lostWhileBusy);
  w.Put("end", endMs);
  w.Put("live", host::Phys().LiveBlocks());
  const std::string &s = w.str();
  size_t done = 0;
  // The loop repeats after partial writes and stops at an error. A report cut off in the middle of
  // a record then fails ReadRecords.
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  _exit(0);
}

}  // namespace

// Returns the first index at or after `from` that holds exactly `line`, or npos. A `from` past the
// end also gives npos.
size_t Outcome::TraceIndex(const std::string &line, size_t from) const {
  for (size_t i = from; i < trace.size(); ++i)
    if (trace[i] == line) return i;
  return std::string::npos;
}

// mkdtemp fills in the XXXXXX of tmpl in place; if the folder cannot be made, the program aborts.
Workspace::Workspace() {
  char tmpl[] = "/tmp/qfu_app_XXXXXX";
  const char *dir = mkdtemp(tmpl);
  if (!dir) std::abort();
  root_ = dir;
}

// The path is quoted for the shell. Failing to remove it only prints a message.
Workspace::~Workspace() {
  std::string cmd = "rm -rf '" + root_ + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root_.c_str());
}

void Workspace::WriteFile(const std::string &rel, const std::string &contents) const {
  std::string path = Path(rel);
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  // Binary mode writes the bytes unchanged.
  std::ofstream f(path, std::ios::binary);
  f << contents;
}

// The same size and seed always give the same bytes: a linear congruential sequence from which the
// top byte of each step is taken. The bytes are returned so tests can compare them.
std::string Workspace::WriteImage(const std::string &rel, uint32_t size, uint8_t seed) const {
  std::string bytes(size, '\0');
  uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  WriteFile(rel, bytes);
  return bytes;
}

Outcome RunProgram(const Run &run) {
  Outcome out;
  int fds[2];
  if (pipe(fds) != 0) {
    out.error = "pipe failed";
    return out;
  }
  // Flushing before fork keeps buffered stdio output from being written twice, once by each
  // process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    out.error = "fork failed";
    return out;
  }
  if (pid == 0) {
    close(fds[0]);
    Child(run, fds[1]);
  }
  // The parent closes its write end, so read sees end-of-file once the child closes its own end.
  close(fds[1]);
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal or a non-zero exit is reported as an error, and finished stays false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.error = "the program's process died (status " + std::to_string(status) + ")";
    return out;
  }
  std::vector<std::pair<std::string, std::string>> records;
  if (!ReadRecords(data, &records)) {
    out.error = "unreadable report";
    return out;
  }
  // Unknown keys are skipped. "text1001" goes to texts[1001], and a "msg" key carries its time
  // after the prefix.
  for (const auto &[key, value] : records) {
    auto num = [&value] { return std::stoull(value); };
    if (key == "exit")
      out.exitCode = static_cast<int>(static_cast<int32_t>(num()));
    else if (key == "trace")
      out.trace.push_back(value);
    else if (key.rfind("text", 0) == 0)
      out.texts[std::stoi(key.substr(4))].push_back(value);
    else if (key.rfind("msg", 0) == 0)
      out.messages.push_back({std::stoull(key.substr(3)), value});
    else if (key == "dialogEnd")
      out.dialogEndMs = num();
    else if (key == "created")
      out.dialogCreated = num() != 0;
    else if (key == "visible")
      out.dialogVisible = num() != 0;
    else if (key == "seenVisible")
      out.dialogSeenVisible = num() != 0;
    else if (key == "ddram")
      out.ddramAtLastMessage = value;
    else if (key == "icc")
      out.commonControls = static_cast<uint32_t>(num());
    else if (key == "raw")
      out.rawTrace = value;
    else if (key == "result")
      out.dialogResult = static_cast<intptr_t>(num()) - 1000;
    else if (key == "failedCalls")
      out.failedWindowCalls = static_cast<uint32_t>(num());
    else if (key == "pmin")
      out.progressMin = static_cast<int>(num());
    else if (key == "pmax")
      out.progressMax = static_cast<int>(num());
    else if (key == "pstep")
      out.progressStep = static_cast<int>(num());
    else if (key == "ppos")
      out.progressPos = static_cast<int>(num());
    else if (key == "pp")
      out.progressPositions.push_back(static_cast<int>(num()));
    else if (key == "lcd")
      out.lcd = value;
    else if (key == "display")
      out.display = value;
    else if (key == "dh")
      out.displayHistory.push_back(value);
    else if (key == "mapped")
      out.lcdWindowMapped = num() != 0;
    else if (key == "unmaps")
      out.lcdUnmaps = static_cast<uint32_t>(num());
    else if (key == "busFaults")
      out.lcdBusFaults = static_cast<uint32_t>(num());
    else if (key == "lost")
      out.lcdLostWrites = static_cast<uint32_t>(num());
    else if (key == "end")
      out.endMs = num();
    else if (key == "live")
      out.livePhysBlocks = static_cast<uint32_t>(num());
  }
  // finished is set only once the whole report has been parsed.
  out.finished = true;
  return out;
}

}  // namespace scenario
