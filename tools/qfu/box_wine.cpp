/*
 * Runs the card on one of two boxes and keeps what each box showed in one record form. For the
 * Linux box, RecordDialogChange folds each dialog change into a process-wide record under one
 * mutex, and HostRecord later overlays the panel, chip counters, clock and trace. For Wine,
 * ReadBoxChoice picks and checks the Windows program, and RunOnWine stages the card, starts it
 * with every host path given as a Z: path, and reads back the trace and record files it leaves.
 * XvfbDisplay supplies an X server where there is none, and FillSummaryFromRecord turns either
 * record into the run summary.
 */
#include "tools/qfu/box_wine.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "host/box.h"
#include "host/nand_bus.h"
#include "host/panel.h"
#include "host/windows.h"
#include "sim/nand_faults.h"
#include "tools/qfu/card_stage.h"
#include "tools/qfu/output.h"
#include "tools/qfu/wine_process.h"

namespace qfu {

namespace {

namespace fs = std::filesystem;

// Sent with --capture-at beside --capture-dir, and only when --wine-pictures names a folder.
constexpr const char *kCaptureAt = "Software Update running...";

// ---- the host box's record ----
std::mutex g_recordMu;
// Guarded by g_recordMu, as are the two maps and g_escaped; RecordDialogChange fills it and
// HostRecord copies it out.
boxrecord::Record g_record;
// Per control id, how many entries of the host's texts and positions lists are already in
// g_record, so each call appends only the new tail; this relies on those lists only growing.
std::map<int, size_t> g_textsSeen, g_positionsSeen;
// Set at the first match of --escape-at, so Escape is injected at most once per process.
bool g_escaped = false;

// Decodes by the lead byte's count of extra bytes and takes the low six bits of each following
// byte; a stray continuation byte or a sequence cut off by the end gives U+FFFD and moves on one
// byte. Example: C3 A9 has one extra byte, 0xC3 & 0x1F = 0x03, then 0x03 << 6 | 0x29 = 0xE9.
std::wstring FromUtf8(const std::string &text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    // For a single byte the added 1 keeps this test false; for a longer sequence it is true when
    // the sequence would run past the end of the text.
    if (extra < 0 || i + static_cast<size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
      out += L'\uFFFD';
      ++i;
      continue;
    }
    uint32_t v = extra == 0 ? c : c & (0x3Fu >> extra);
    for (int k = 1; k <= extra; ++k) v = v << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    out += static_cast<wchar_t>(v);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// ok comes from the input stream's state, so it is false when the file could not be opened; an
// empty file gives "" with ok true.
std::string ReadWhole(const std::string &path, bool *ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return s.str();
}

// "Z:\..." for an absolute host path (Wine's Z: drive is the host's root).
std::string WindowsPath(const std::string &path) {
  // A relative path is made absolute against the current folder first; for example "/tmp/a/../b"
  // becomes "Z:\tmp\b".
  std::string out = "Z:" + fs::absolute(path).lexically_normal().string();
  for (char &c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Where qfu looks for the box program's Windows build, relative to its own
// folder: beside it (a build tree), then where `cmake --install` puts it
// (QFU_BOX_DIR_FROM_BIN, "../libexec/qfu").
std::vector<std::string> BoxProgramPlaces() {
  char self[PATH_MAX];
  // readlink does not end the string, hence the spare byte and the explicit NUL; when the link
  // cannot be read only the bare name is tried, which access() looks up from the current folder.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {"qfu_box.exe"};
  self[n] = '\0';
  const fs::path bin = fs::path(self).parent_path();
  // lexically_normal folds the ".." so the error message shows a plain path, e.g. qfu in /usr/bin
  // gives /usr/libexec/qfu/qfu_box.exe.
  return {(bin / "qfu_box.exe").string(),
          (bin / QFU_BOX_DIR_FROM_BIN / "qfu_box.exe").lexically_normal().string()};
}

}  // namespace

// Xvfb chooses a free display itself and, through -displayfd, writes its number and a newline to
// the pipe's write end, which stays open in the child across exec; the child's output goes to
// /dev/null.
XvfbDisplay::XvfbDisplay() {
  int fds[2];
  if (pipe(fds) != 0) throw Failure(1, "cannot start Xvfb: no pipe");
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
           static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent must close its copy of the write end: otherwise, if exec fails and the child exits
  // with 127, the read below would wait forever instead of seeing end of file.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // Also covers a failed fork: with no child and the write end closed, nothing is read, and Stop
  // does nothing for a negative pid.
  if (pid_ < 0 || number.empty()) {
    Stop();
    throw InputError(
        "there is no X display (DISPLAY is not set) and Xvfb could not be started "
        "(scripts/setup.sh installs it)");
  }
  // e.g. Xvfb writing "99\n" gives ":99".
  display_ = ":" + number;
}

// pid_ ends as -1, so a second call does nothing.
void XvfbDisplay::Stop() {
  if (pid_ > 0) {
    // Wine's own processes of the prefix (its desktop window) end a few
    // seconds after the program; the display goes only after them.
    const pid_t waiter = fork();
    if (waiter == 0) {
      setenv("DISPLAY", display_.c_str(), 1);
      execlp("wineserver", "wineserver", "-w", static_cast<char *>(nullptr));
      _exit(127);
    }
    if (waiter > 0) waitpid(waiter, nullptr, 0);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

BoxChoice ReadBoxChoice(const Args &args, const std::vector<std::string> &inputs,
                        const std::vector<std::string> &inputFolders) {
  // Checks run in a fixed order: the box name, then --record (present but empty is refused, and it
  // may not overwrite an input), then the options each box refuses, and only then the program
  // search and the Wine setup check. --escape-at is kept for both boxes.
  BoxChoice choice;
  const std::string box = args.get("box", "linux");
  if (box != "linux" && box != "wine") throw UsageError("--box is linux or wine, not '" + box + "'");
  choice.wine = box == "wine";
  choice.recordPath = args.get("record");
  if (args.has("record")) {
    if (choice.recordPath.empty()) throw UsageError("--record needs a file name");
    RefuseOutputOverInputs("--record", choice.recordPath, inputs, inputFolders);
  }
  choice.escapeAt = args.get("escape-at");
  if (!choice.wine) {
    for (const char *name : {"box-program", "wine-pictures"})
      if (args.has(name)) throw UsageError(std::string("--") + name + " needs --box wine");
    return choice;
  }
  if (args.has("dry-run")) throw UsageError("--dry-run runs on the Linux box only (--box linux)");
  for (const char *name : {"snapshot", "snapshot-at", "report"})
    if (args.has(name)) throw UsageError(std::string("--") + name + " draws the Linux box (--box linux)");
  if (args.has("box-program")) {
    choice.program = args.get("box-program");
    if (access(choice.program.c_str(), R_OK) != 0)
      throw InputError("the box program '" + choice.program + "' is not there");
  } else {
    // The first readable place wins, beside qfu before the installed folder; the error names every
    // place tried, joined by "or".
    const std::vector<std::string> places = BoxProgramPlaces();
    for (const std::string &place : places) {
      if (access(place.c_str(), R_OK) == 0) {
        choice.program = place;
        break;
      }
    }
    if (choice.program.empty()) {
      std::string tried;
      for (const std::string &place : places) tried += (tried.empty() ? "'" : " or '") + place + "'";
      throw InputError("the box program is not there (" + tried +
                       "): the dev build makes it when x86_64-w64-mingw32-g++-posix is installed "
                       "(scripts/setup.sh), or name one with --box-program");
    }
  }
  // Runs only once a readable program has been chosen.
  CheckWineSetup(choice.program);
  choice.picturesDir = args.get("wine-pictures");
  if (args.has("wine-pictures")) {
    struct stat st;
    // An empty name, one stat cannot reach and one that is not a folder are refused alike.
    if (choice.picturesDir.empty() || stat(choice.picturesDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw UsageError("--wine-pictures needs an existing folder");
  }
  return choice;
}

// ---- the Linux box ----

void RecordDialogChange(const BoxChoice &choice) {
  // The host's dialog state is read before the lock is taken.
  const host::DialogState d = host::Dialog();
  bool escape = false;
  {
    std::lock_guard<std::mutex> lock(g_recordMu);
    const uint64_t now = host::Clock().NowMs();
    g_record.dialogCreated = d.created;
    for (const host::ControlState &c : d.controls) {
      // Controls with an id of zero or less are not recorded.
      if (c.id <= 0) continue;
      boxrecord::Control &r = g_record.controls[c.id];
      // initial is set only the first time a control is seen: its current text if it has no text
      // changes yet, otherwise "", since the changes themselves are recorded next.
      if (g_textsSeen.count(c.id) == 0) r.initial = host::DebugOutput::ToUtf8(c.texts.empty() ? c.text : L"");
      size_t &texts = g_textsSeen[c.id];
      for (; texts < c.texts.size(); ++texts)
        r.texts.push_back({now, host::DebugOutput::ToUtf8(c.texts[texts]), 0});
      size_t &positions = g_positionsSeen[c.id];
      for (; positions < c.positions.size(); ++positions)
        r.positions.push_back({0, "", c.positions[positions]});
      // Only the control's latest text is compared, as UTF-8, with --escape-at, and it must match
      // exactly.
      if (!choice.escapeAt.empty() && !g_escaped && !c.texts.empty() &&
          host::DebugOutput::ToUtf8(c.texts.back()) == choice.escapeAt) {
        g_escaped = escape = true;
      }
    }
  }
  // Injected after the lock is released, so g_recordMu is not held across the call into the host
  // box.
  if (escape) host::InjectDialogCommand(IDCANCEL);  // the user presses Escape
}

boxrecord::Record HostRecord() {
  std::lock_guard<std::mutex> lock(g_recordMu);
  // A copy of the listener's record taken under the lock, then the dialog's creation and result,
  // the panel texts, the clock and the raw trace read fresh; the chip counters stay as in the copy
  // when no NAND chip is present.
  boxrecord::Record r = g_record;
  const host::DialogState d = host::Dialog();
  r.dialogCreated = d.created;
  r.result = d.result;
  const host::PanelSnapshot panel = host::Panel();
  r.lcd = panel.lcdText;
  r.display = panel.displayText;
  if (host::NandPresent()) {
    r.reads = host::NandFlash().TotalReads();
    r.programs = host::NandFlash().TotalPrograms();
    r.erases = host::NandFlash().TotalErases();
  }
  r.clockMs = host::Clock().NowMs();
  r.trace = host::Debug().Raw();
  return r;
}

void WriteHostRecordNoThrow(const BoxChoice &choice) {
  if (choice.recordPath.empty()) return;
  try {
    WriteOutputFile(choice.recordPath, boxrecord::Format(HostRecord()));
  } catch (const std::exception &e) {
    // Errors are only printed, as this also runs just before the process ends at a power cut.
    std::fprintf(stderr, "qfu run: %s\n", e.what());
  }
}

// ---- Wine ----

WineRun RunOnWine(WineSession *session, const BoxChoice &choice, const std::string &partName, uint32_t ramMB,
                  const std::vector<Volume> &volumes, const std::string &flashPath,
                  const std::vector<std::string> &faults, bool lcdPresent,
                  const std::function<void()> &whileRunning) {
  // work holds the staged card and the files the program writes: trace.raw, record.txt and
  // live.txt.
  const fs::path work = session->workDir();

  // The volumes as the Linux box sees them, with this run's own links.
  const StagedCard card = StageCard(volumes, (work / "card").string());
  // Every host path goes as a Z: path so the Windows program can open it under Wine.
  std::vector<std::string> argv = {"wine",     choice.program,
                                   "--flash",  WindowsPath(flashPath),
                                   "--part",   partName,
                                   "--ram",    std::to_string(ramMB),
                                   "--root",   WindowsPath(card.folder),
                                   "--card",   WindowsPath(card.viewFile),
                                   "--trace",  WindowsPath((work / "trace.raw").string()),
                                   "--record", WindowsPath((work / "record.txt").string()),
                                   "--live",   WindowsPath((work / "live.txt").string())};
  if (!lcdPresent) argv.push_back("--no-lcd");
  // Each fault becomes its own --fault pair, in the order given.
  for (const std::string &f : faults) argv.insert(argv.end(), {"--fault", f});
  if (!choice.escapeAt.empty()) argv.insert(argv.end(), {"--escape-at", choice.escapeAt});
  if (!choice.picturesDir.empty())
    argv.insert(argv.end(), {"--capture-dir", WindowsPath(choice.picturesDir), "--capture-at", kCaptureAt});

  const int code = session->Run(argv, whileRunning);

  WineRun run;
  // A power cut is not an error here: its trace and record are read as after a normal end, and
  // powerCut tells the caller.
  run.powerCut = code == sim::kPowerCutExitStatus;
  bool ok = false;
  if (code != 0 && !run.powerCut) {
    // The program always ends 0 or at a power cut, having written its record.
    if (!fs::exists(work / "record.txt"))
      throw WineDidNotStart("Wine could not run the box program (Wine ended with status " +
                            std::to_string(code) +
                            "; its messages, if any, are above): the box did not start");
    throw Failure(1, "the box program under Wine ended with status " + std::to_string(code));
  }
  const std::string trace = ReadWhole((work / "trace.raw").string(), &ok);
  run.trace = FromUtf8(trace);
  // Only this read's ok is checked; a trace that cannot be read gives an empty one.
  const std::string record = ReadWhole((work / "record.txt").string(), &ok);
  if (!ok || !boxrecord::Parse(record, &run.record))
    throw Failure(1, "the box program under Wine left no record of its run");
  // The record keeps the trace's raw bytes while run.trace holds them decoded.
  run.record.trace = trace;
  // The --record file is written from the Wine program's record, in the same format as the Linux
  // box's, so the two can be compared.
  if (!choice.recordPath.empty()) WriteOutputFile(choice.recordPath, boxrecord::Format(run.record));
  return run;
}

std::wstring WideFromUtf8(const std::string &text) {
  return FromUtf8(text);
}

void FillSummaryFromRecord(const boxrecord::Record &record, RunSummary *sum) {
  // outcomeAtMs stays -1 when control 1001 is absent or none of its texts passes IsOutcome;
  // message is then "" or that control's initial text.
  sum->totalMs = record.clockMs;
  sum->outcomeAtMs = -1;
  sum->message.clear();
  const auto message = record.controls.find(1001);
  if (message != record.controls.end()) {
    // The latest text wins; a control that never changed gives its initial text.
    sum->message =
        message->second.texts.empty() ? message->second.initial : message->second.texts.back().text;
    for (const boxrecord::Stamped &t : message->second.texts) {
      // The first text IsOutcome accepts fixes the time, even if later texts follow.
      if (IsOutcome(t.text)) {
        sum->outcomeAtMs = static_cast<int64_t>(t.ms);
        break;
      }
    }
  }
  sum->lcd = record.lcd;
  sum->display = record.display;
  sum->reads = record.reads;
  sum->programs = record.programs;
  sum->erases = record.erases;
}

}  // namespace qfu
