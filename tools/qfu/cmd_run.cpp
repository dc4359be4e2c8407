// qfu run: an update on a simulated box.
//
// The box is booted with the --media folders as its storage volumes and the
// flash file as its NAND, and the updater program runs on it unchanged. The
// program always exits 0, as on the box; the outcome is read from what the
// box shows, in this order:
//   1. the dialog's final message line: "SW Update finished!" (done),
//      "ERROR in flashing config" (configuration failure), or the message that
//      begins "ERROR writing updated software" (update failed);
//   2. when the dialog showed none of them (it could not be created), the
//      debug trace: "ERROR missing flashing configuration", "Error writing
//      flash!", or the end-of-run line "UpdateFlash() ..." followed by no error.
// The panel digit, the error code and the images written come from the
// display and the trace ("Error code: %u!", the end-of-run line with
// dwFlagsSuccessful); where each image landed and the InfoBlock come from the
// independent dump reader on the flash as the run left it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "host/box.h"
#include "host/nand_bus.h"
#include "host/panel.h"
#include "host/program.h"
#include "host/windows.h"
#include "sim/flash_file.h"
#include "sim/nand_chip.h"
#include "tools/qfu/box_card.h"
#include "tools/qfu/box_wine.h"
#include "tools/qfu/card.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/commands.h"
#include "tools/qfu/flash_report.h"
#include "tools/qfu/json.h"
#include "tools/qfu/output.h"
#include "tools/qfu/part.h"
#include "tools/qfu/run_pictures.h"
#include "tools/qfu/run_view.h"
#include "tools/qfu/safe_io.h"
#include "tools/qfu/wine_live.h"
#include "tools/qfu/wine_process.h"

namespace qfu {

namespace {

bool StartsWith(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Reads a whole existing dump into memory (for --dry-run), under a shared
// lock: a run writing it at the same time is refused.
std::vector<uint8_t> ReadDump(const std::string &path, uint64_t size) {
  std::vector<uint8_t> bytes(size);
  try {
    const sim::FlashFile file = sim::FlashFile::Open(path, sim::FlashLock::kShared);
    if (file.Size() != size) throw InputError("flash '" + path + "' changed its size");
    file.ReadAll(bytes.data(), size);
  } catch (const sim::FlashFileFailure &e) {
    throw InputError(e.what());
  }
  return bytes;
}

// A stop (Ctrl-C, SIGTERM, SIGHUP..., or its output's reader gone): the run
// stops where it is, as at a power cut. The stop hook says where (prepared on
// each dialog change, as a signal handler may only write) and keeps the
// trace, which is whole up to that point.
struct Where {
  char head[64];   // "qfu run: interrupted at 5.003 s on the box"
  char tail[512];  // " (dialog: ...): the flash file holds ...\n"
};
Where g_where[2];
std::atomic<int> g_whereIndex{0};
std::atomic<bool> g_whereSet{false};
char g_traceWriting[4096], g_traceName[4096];
std::atomic<bool> g_haveTrace{false};

void NoteWhereOf(uint64_t ms, std::string message, int progress, bool dryRun);

void NoteWhere(bool dryRun) {
  const host::DialogState d = host::Dialog();
  std::string message;
  int progress = -1;
  if (const host::ControlState *c = d.Control(1001)) message = host::DebugOutput::ToUtf8(c->text);
  if (const host::ControlState *c = d.Control(1003)) {
    const std::string image = host::DebugOutput::ToUtf8(c->text);
    if (!image.empty()) message += (message.empty() ? "" : " ") + image;
  }
  if (const host::ControlState *c = d.Control(1002)) {
    const int span = c->rangeMax - c->rangeMin;
    progress = span > 0 ? (c->pos - c->rangeMin) * 100 / span : -1;
  }
  NoteWhereOf(host::Clock().NowMs(), message, progress, dryRun);
}

// The same from what the box reported (under Wine).
void NoteWhereOf(uint64_t ms, std::string message, int progress, bool dryRun) {
  static std::mutex writer;  // the listener may be called from more than one thread
  std::lock_guard<std::mutex> lock(writer);
  for (char &c : message) {
    if (c == '\n') c = ' ';
  }
  const int next = 1 - g_whereIndex.load();
  std::snprintf(g_where[next].head, sizeof g_where[next].head, "qfu run: interrupted at %llu.%03llu s on the box",
                static_cast<unsigned long long>(ms / 1000), static_cast<unsigned long long>(ms % 1000));
  std::snprintf(g_where[next].tail, sizeof g_where[next].tail, " (dialog: \"%s\"%s%s): %s\n", message.c_str(),
                progress >= 0 ? ", progress " : "", progress >= 0 ? (std::to_string(progress) + "%").c_str() : "",
                dryRun ? "a dry run, the flash file was not changed"
                       : "the flash file holds a cut update, as after a power cut; run again to let the box recover");
  g_whereIndex.store(next);
  g_whereSet.store(true);
}

void PutText(const char *text) {
  const ssize_t ignored = write(2, text, std::strlen(text));
  (void)ignored;
}

// Under Wine: the debug output the box program wrote up to its stop, into
// the trace being written (whole lines, one CR before each LF dropped, as
// the trace of a Linux run), with system calls alone.
char g_wineTraceRaw[4096];
std::atomic<bool> g_wineRun{false};
// How much of the raw debug output (whole lines) is in the trace already.
std::atomic<uint64_t> g_wineTraceDone{0};
void CopyWineTraceNow() {
  if (!g_haveTrace.load() || g_wineTraceRaw[0] == '\0') return;
  const int in = open(g_wineTraceRaw, O_RDONLY | O_CLOEXEC);
  const int out = open(g_traceWriting, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (in >= 0) lseek(in, static_cast<off_t>(g_wineTraceDone.load()), SEEK_SET);
  static char line[8192];
  size_t used = 0;
  char chunk[4096];
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = read(in, chunk, sizeof chunk)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        if (used > 0 && line[used - 1] == '\r') --used;
        line[used++] = '\n';
        if (write(out, line, used) < 0) break;
        used = 0;
      } else if (used + 2 < sizeof line) {
        line[used++] = chunk[i];
      }
    }
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

// A stop of a Wine run: the box program and Wine are stopped first, then
// the trace gets what the box wrote, and only then (qfu's exit) is the flash
// file released.
void OnWineStop(const char *cause) {
  const bool running = WineSession::Started();
  WineSession::StopFromSignal();
  // The box's first act is its banner in the trace: before it, nothing was written.
  struct stat st;
  if (running && stat(g_wineTraceRaw, &st) == 0 && st.st_size > 0) {
    CopyWineTraceNow();
    if (g_whereSet.load()) {
      // Where the box was, as on Linux.
      const Where &where = g_where[g_whereIndex.load()];
      PutText(where.head);
      PutText(cause);
      PutText(where.tail);
    } else {
      PutText("qfu run: interrupted");
      PutText(cause);
      PutText(" while the box program ran under Wine: the flash file holds a cut update, as after a power cut; "
              "run again to let the box recover\n");
    }
  } else {
    PutText("qfu run: interrupted");
    PutText(cause);
    PutText(" before the box program started under Wine; the box wrote nothing to the flash file\n");
  }
  if (g_haveTrace.load()) rename(g_traceWriting, g_traceName);
}

void OnStop(const char *cause) {
  if (g_wineRun.load()) {
    OnWineStop(cause);
    return;
  }
  if (g_whereSet.load()) {
    const Where &where = g_where[g_whereIndex.load()];
    PutText(where.head);
    PutText(cause);
    PutText(where.tail);
  } else {
    PutText("qfu run: interrupted");
    PutText(cause);
    PutText(" before the box started; no flash file was changed or created\n");
  }
  if (g_haveTrace.load()) rename(g_traceWriting, g_traceName);
}

std::atomic<bool> g_programStarted{false};

// A limit of the machine running qfu met while the box opens a card's file
// (`ulimit -n`, no memory): the run stops there as at a signal, and says
// why, rather than let the box report a card it could not read.
void OnHostLimit(const char *what, const std::string &hostPath, int error) {
  // Before the updater starts, nothing was written: said plainly.
  if (!g_programStarted.load()) SetStopHook(nullptr);
  static char cause[4200];
  std::snprintf(cause, sizeof cause,
                ": the machine running qfu could not %s '%s' for the box: %s (a limit of this machine, such as "
                "ulimit -n, not of the card)",
                what, hostPath.c_str(), std::strerror(error));
  StopNow(kExitFailed, cause);
}

// The trace being written, for the power-cut hook: the trace of a run the
// power cut is whole and keeps its name.
OutputFile *g_trace = nullptr;
const BoxChoice *g_box = nullptr;
void KeepTraceAtPowerCut() {
  if (g_trace != nullptr) g_trace->CommitNoThrow();
  if (g_box != nullptr && !g_box->wine && !g_box->recordPath.empty()) {
    host::SettleDialog();  // what the worker posted before the cut, as under Wine
    WriteHostRecordNoThrow(*g_box);
  }
}

// Set while the Linux box runs: what the report of a cut is made of.
struct RunParts;
const RunParts *g_cutParts = nullptr;
void ReportTheCut();

// "0x%X" after a prefix in a trace line.
bool HexAfter(const std::string &line, const std::string &prefix, uint32_t *value) {
  const size_t at = line.find(prefix);
  if (at == std::string::npos) return false;
  return std::sscanf(line.c_str() + at + prefix.size(), "%x", value) == 1;
}

// The faults counted by operation that a run of so many operations never
// reached: asked for, but the run did not meet them.
std::vector<std::string> FaultsNotMet(const sim::NandFaultPlan &plan, uint64_t programs, uint64_t erases) {
  std::vector<std::string> out;
  for (const sim::NandFault &f : plan.faults) {
    const bool anyOp = f.block == sim::NandFault::kAny;
    uint64_t reached = 0;
    const char *counted = nullptr;
    if (f.kind == sim::NandFaultKind::kPowerCut) {
      reached = programs + erases;
      counted = "flash operations (programs and erases)";
    } else if (f.kind == sim::NandFaultKind::kProgramFail && anyOp) {
      reached = programs;
      counted = "programs";
    } else if (f.kind == sim::NandFaultKind::kEraseFail && anyOp) {
      reached = erases;
      counted = "erases";
    }
    if (counted == nullptr || f.op <= reached) continue;
    out.push_back("--fault " + sim::FormatNandFault(f) + " was not met: the run made only " + std::to_string(reached) +
                  " " + counted);
  }
  return out;
}

// What the command line asks for, checked before anything is opened.
struct RunRequest {
  const PartInfo *part = nullptr;
  uint32_t ramMB = 256;
  std::vector<uint32_t> badBlocks;
  sim::NandFaultPlan faults;
  bool json = false;
  bool dryRun = false;
  bool lcdPresent = true;
  std::string flashPath;
  std::vector<Volume> volumes;
  bool flashExists = false;
};

RunRequest ReadRunRequest(const Args &args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument '" + args.positionals()[0] + "'");
  if (!args.has("media")) throw UsageError("--media DIR is needed (the update card)");
  if (!args.has("flash")) throw UsageError("--flash FILE is needed (the NAND flash dump)");
  RunRequest r;
  r.part = &PartByName(args.get("part", "nand512"));
  r.ramMB = ParseRam(args.get("ram", "256"));
  r.badBlocks = BadBlocksOption(args, *r.part);
  r.faults = FaultOptions(args, *r.part);
  r.json = args.has("json");
  r.dryRun = args.has("dry-run");
  r.lcdPresent = !args.has("no-lcd");
  r.flashPath = args.get("flash");
  if (r.flashPath.empty()) throw UsageError("--flash names no file");
  r.volumes = VolumesFromFolders(args.all("media"));
  // No output may be an input: checked before anything is opened. The flash
  // file is written too: never a card's file, never inside a card folder.
  // (A FILE that is a folder is bad input, said below.)
  struct stat flashStat;
  const bool flashIsFolder = stat(r.flashPath.c_str(), &flashStat) == 0 && S_ISDIR(flashStat.st_mode);
  if (!r.dryRun && !flashIsFolder) RefuseOutputOverInputs("--flash", r.flashPath, {}, args.all("media"));
  if (args.has("trace")) RefuseOutputOverInputs("--trace", args.get("trace"), {r.flashPath}, args.all("media"));
  RefuseStdoutOverInputs({r.flashPath});
  return r;
}

// The flash: an existing file must fit the part; a missing one is created
// erased (with the factory bad blocks) by the box, or kept in memory for a
// dry run. Returns the bytes a dry run starts from (empty for a new flash or
// a real run).
std::vector<uint8_t> CheckFlashFile(RunRequest *r) {
  const PartInfo &part = *r->part;
  struct stat st;
  r->flashExists = stat(r->flashPath.c_str(), &st) == 0;
  if (r->flashExists) {
    if (!S_ISREG(st.st_mode)) throw InputError("flash '" + r->flashPath + "' is not a file");
    if (static_cast<uint64_t>(st.st_size) != part.geometry.DumpSize()) {
      throw InputError("flash '" + r->flashPath + "' is " + std::to_string(st.st_size) + " bytes; a " + part.name +
                       " dump is " + std::to_string(part.geometry.DumpSize()) + " bytes" +
                       OtherPartHint(static_cast<uint64_t>(st.st_size), part));
    }
    if (access(r->flashPath.c_str(), R_OK | (r->dryRun ? 0 : W_OK)) != 0) {
      throw InputError("flash '" + r->flashPath + "' cannot be " + (r->dryRun ? "read" : "read and written") +
                       ": " + std::strerror(errno));
    }
    if (!r->badBlocks.empty()) {
      std::fprintf(stderr, "qfu run: note: '%s' exists; --bad-blocks applies only to a new flash file\n",
                   r->flashPath.c_str());
    }
  }
  if (r->dryRun && r->flashExists) return ReadDump(r->flashPath, part.geometry.DumpSize());
  return {};
}

host::BoxConfig BoxConfigFor(const RunRequest &r) {
  host::BoxConfig config;
  for (const Volume &v : r.volumes) config.fs.entries.push_back({v.name, v.hostDir, true});
  config.ramSize = r.ramMB << 20;
  config.nand.present = true;
  if (!sim::ParseNandPart(r.part->name, &config.nand.part))
    throw UsageError(std::string("unknown part ") + r.part->name);
  config.nand.flashFile = r.dryRun ? "" : r.flashPath;
  for (uint32_t b : r.badBlocks) {
    if (!r.flashExists) config.nand.faults.AddFactoryBad(b);
  }
  config.nand.faults.faults.insert(config.nand.faults.faults.end(), r.faults.faults.begin(), r.faults.faults.end());
  config.panel.lcdPresent = r.lcdPresent;
  return config;
}

// Where progress goes: to stdout only when it is a terminal and carries no
// JSON; otherwise to stderr, so that stdout holds the summary alone. Drawn
// live on a terminal, as plain lines elsewhere or with --progress, not at
// all with --quiet.
RunView ProgressView(const Args &args, const RunRequest &r, bool lcdPresent) {
  if (args.has("quiet") && args.has("progress")) throw UsageError("give --quiet or --progress, not both");
  const int fd = !r.json && isatty(1) ? 1 : 2;
  const RunView::Mode mode = args.has("quiet")                     ? RunView::kQuiet
                             : isatty(fd) && !args.has("progress") ? RunView::kLive
                                                                   : RunView::kLines;
  return RunView(fd == 1 ? stdout : stderr, fd, mode, lcdPresent);
}

// A card that switches the bad-block check off (a mode word that saturates
// to 0xFFFFFFFF does too): the box does what the card says and may erase
// factory bad-block marks. Said before the run and in the summary.
std::vector<std::string> CardWarnings(const BoxCardView &card) {
  std::vector<std::string> warnings;
  if (card.configRead && (card.mode & kModeNoBadBlockCheck) != 0) {
    warnings.push_back("the card's mode word " + Hex32(card.mode) +
                       " has the no-bad-block-check bit (0x10000): the updater takes every block as good and "
                       "may erase factory bad-block marks");
    std::fprintf(stderr, "qfu run: WARNING: %s\n", warnings.back().c_str());
  }
  return warnings;
}

// Runs the updater on the booted box (or the box program under Wine) with
// the trace, the live view and the pictures following it. A power cut under
// Wine ends the process here, as the Linux box's own power cut does.
WineRun RunTheUpdate(const RunRequest &r, const Args &args, const BoxChoice &box, WineSession *wineSession,
                     OutputFile *trace, RunView *view, RunPictures *pictures) {
  g_trace = trace;
  g_box = &box;
  host::Debug().SetSink([trace, view](const std::string &line) {
    if (trace) {
      trace->Write(line + "\n");
      trace->Flush();
    }
    view->OnTraceLine(line);
  });
  const bool dryRun = r.dryRun;
  host::SetWindowListener([view, pictures, &box, dryRun] {
    RecordDialogChange(box);
    view->OnDialogChange();
    pictures->OnChange();
    NoteWhere(dryRun);
  });
  host::SetPanelListener([view, pictures] {
    view->OnPanelChange();
    pictures->OnChange();
  });
  if (trace && trace->writingPath() != trace->targetPath()) {
    std::snprintf(g_traceWriting, sizeof g_traceWriting, "%s", trace->writingPath().c_str());
    std::snprintf(g_traceName, sizeof g_traceName, "%s", trace->targetPath().c_str());
    g_haveTrace = true;
  }
  view->Start();
  WineRun wine;
  if (box.wine) {
    std::snprintf(g_wineTraceRaw, sizeof g_wineTraceRaw, "%s/trace.raw", wineSession->workDir().c_str());
    // What the box shows reaches the trace and the view as it happens.
    uint64_t fed = 0;
    WineLiveFollower follower(wineSession->workDir() + "/live.txt", view, [&fed](const std::string &utf8) {
      host::Debug().Write(WideFromUtf8(utf8));
      const size_t lastLineEnd = utf8.rfind('\n');
      if (lastLineEnd != std::string::npos) g_wineTraceDone = fed + lastLineEnd + 1;
      fed += utf8.size();
    });
    follower.PassOnErrors(wineSession->workDir() + "/stderr.txt");
    const auto follow = [&follower, dryRun] {
      // Not cut by a stop: the stop copies what is not in the trace yet.
      sigset_t stops, old;
      sigfillset(&stops);
      for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&stops, fault);
      pthread_sigmask(SIG_BLOCK, &stops, &old);
      follower.Poll();
      if (follower.lastMs() > 0 || !follower.message().empty())
        NoteWhereOf(follower.lastMs(), follower.message(), follower.progress(), dryRun);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    };
    wine = RunOnWine(wineSession, box, r.part->name, r.ramMB, r.volumes, r.flashPath, args.all("fault"),
                     r.lcdPresent, follow);
    // Ended: a stop from here on is an ordinary one.
    g_wineRun = false;
  } else {
    sim::NandChip::SetPowerCutHook(&ReportTheCut);
    g_programStarted = true;
    host::RunUpdaterProgram();
  }
  view->Stop();
  SetStopHook(nullptr);
  g_haveTrace = false;
  host::SetWindowListener(nullptr);
  host::SetPanelListener(nullptr);
  host::Debug().SetSink(nullptr);
  sim::NandChip::SetPowerCutHook(nullptr);
  g_trace = nullptr;
  g_box = nullptr;
  return wine;
}

// What the box shows at the end: the dialog's message, the LCD, the display
// and the flash operations counted.
void ReadWhatTheBoxShows(const sim::NandChip &chip, RunSummary *sum) {
  sum->totalMs = host::Clock().NowMs();
  const host::DialogState dialog = host::Dialog();
  if (const host::ControlState *msg = dialog.Control(1001)) sum->message = host::DebugOutput::ToUtf8(msg->text);
  const host::PanelSnapshot panel = host::Panel();
  sum->lcd = panel.lcdText;
  sum->display = panel.displayText;
  sum->reads = chip.TotalReads();
  sum->programs = chip.TotalPrograms();
  sum->erases = chip.TotalErases();
}

// What the debug trace says: the end-of-run line, the error code and its
// text, the bad blocks met, the image that was not written, the last error;
// then the exit status the outcome maps to (see the top of this file).
void ReadTraceOutcome(const std::vector<std::string> &lines, RunSummary *sum) {
  bool traceConfigFailure = false, traceFlashFailure = false, traceEndOfRun = false;
  std::string lastError;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    unsigned requested, successful, code;
    uint32_t address;
    if (std::sscanf(l.c_str(), "UpdateFlash() pUpdateInfo->dwFlags=0x%X  pUpdateInfo->dwFlagsSuccessful=0x%X",
                    &requested, &successful) == 2) {
      sum->requested = static_cast<int64_t>(requested);
      sum->written = static_cast<int64_t>(successful);
      traceEndOfRun = true;
    } else if (std::sscanf(l.c_str(), "Error code: %u!", &code) == 1) {
      sum->errorCode = static_cast<int64_t>(code);
      if (i + 1 < lines.size()) sum->errorText = lines[i + 1];
    } else if (l == "ERROR missing flashing configuration") {
      traceConfigFailure = true;
    } else if (l == "Error writing flash!") {
      traceFlashFailure = true;
    } else if (HexAfter(l, "WARNING: Block at 0x", &address) || HexAfter(l, "ERROR: Block at 0x", &address) ||
               HexAfter(l, "WARNING: InfoBlock bad - try another: 0x", &address)) {
      const uint32_t block = address / dumpreader::kBlockSize;
      bool seen = false;
      for (uint32_t b : sum->badBlocksMet) seen = seen || b == block;
      if (!seen) sum->badBlocksMet.push_back(block);
    } else if (l.size() > 13 && l.compare(l.size() - 13, 13, " not written.") == 0) {
      sum->notWritten = l.substr(0, l.size() - 13);
    } else if (StartsWith(l, "ERROR") || StartsWith(l, "Could not") || StartsWith(l, "File not found") ||
               StartsWith(l, "Failed")) {
      if (l != "ERROR missing flashing configuration") lastError = l;
    }
  }
  sum->lastError = lastError;

  if (sum->message == "SW Update finished!") {
    sum->status = kExitDone;
  } else if (sum->message == "ERROR in flashing config") {
    sum->status = kExitConfig;
  } else if (StartsWith(sum->message, "ERROR writing updated software")) {
    sum->status = kExitFailed;
  } else if (traceConfigFailure) {
    sum->status = kExitConfig;
  } else if (traceFlashFailure || !traceEndOfRun) {
    sum->status = kExitFailed;
  } else {
    sum->status = kExitDone;
  }
  if (StartsWith(sum->display, "Err") && !sum->display.empty()) {
    const char last = sum->display.back();
    if (last >= '0' && last <= '9') sum->panelDigit = last - '0';
  }
}

// Why the box could not read a file the card folder holds; with no
// "flashing.txt" at all, the volumes and the names that come close.
void ExplainUnreadableCardFile(const std::vector<Volume> &volumes, const BoxCardView &card, RunSummary *sum) {
  if (sum->status == kExitConfig) {
    bool exists = false;
    for (const Volume &v : volumes) {
      const std::string why = WhyTheBoxCannotRead(volumes, v.name + "\\flashing.txt");
      if (!why.empty()) sum->lastError = "\"flashing.txt\" in '" + v.hostDir + "' exists, but " + why;
      exists = exists || !why.empty();
    }
    if (!exists && !card.found) sum->cardNotes.push_back(NoCardNote(volumes));
  } else if (StartsWith(sum->lastError, "File not found: \\")) {
    const std::string why = WhyTheBoxCannotRead(volumes, sum->lastError.substr(17));
    if (!why.empty()) sum->lastError += " (the file exists, but " + why + ")";
  }
}

// The flash as the run left it, read by the independent reader: the
// InfoBlock and where each image written landed.
std::optional<dumpreader::Dump> ReadFlashAfterRun(const sim::NandChip &chip, const PartInfo &part,
                                                  const BoxCardView &card, RunSummary *sum) {
  dumpreader::Options options;
  options.part = part.geometry;
  options.ignoreBadBlockMarks = card.configRead && (card.mode & kModeNoBadBlockCheck) != 0;
  std::string error;
  std::optional<dumpreader::Dump> dump = dumpreader::Dump::View(chip.Raw(), chip.RawSize(), options, &error);
  if (!dump) {
    sum->lastError = "cannot read the flash afterwards: " + error;
    return dump;
  }
  // What the summary shows needs the chain and the InfoBlock, not a read of
  // every data page the run wrote (the updater verified each one).
  const FlashReport report = InspectFlash(*dump, false);
  sum->info = report.info;
  sum->haveInfo = true;
  const uint32_t written = sum->written < 0 ? 0 : static_cast<uint32_t>(sum->written);
  for (const PlanEntry &e : ImagePlan()) {
    if ((written & e.flag) == 0) continue;
    RunSummary::Image img;
    img.entry = &e;
    img.file = FileName(e, sum->ramMB);
    if (e.flag == kImgWince1 && (written & kImgEboot)) {
      img.note = "replaced by eboot.nb0 in the same WCE1 slot";
    } else if (e.tag == 0) {
      img.header = 0;
      img.dataStart = 0;
      std::string bytes, why;
      if (card.configRead && ReadImageAsTheBox(card.imageDir, img.file, part.geometry.deviceSize, &bytes, &why))
        img.length = static_cast<uint32_t>(bytes.size());
    } else {
      const SlotLookup slot = FindSlot(report, e.tag);
      if (slot.session) {
        img.header = slot.session->headerAddress;
        img.dataStart = slot.session->dataStart;
        img.length = slot.session->length;
        img.goodBlocks = slot.session->goodBlocks;
        img.end = slot.session->endAddress;
      } else {
        img.note = slot.why;
      }
    }
    sum->images.push_back(img);
  }
  return dump;
}

// What a run's report is made of.
struct RunParts {
  const RunRequest &request;
  const BoxChoice &box;
  const BoxCardView &card;
  const std::vector<std::string> &warnings;
  RunView &view;
  RunPictures &pictures;
  OutputFile *trace;
  bool lcdPresent;
};

// The power cut of `--fault powercut:op=N` that a run of so many operations met.
std::string CutText(const sim::NandFaultPlan &plan, uint64_t operations, uint64_t ms) {
  std::string fault = "powercut";
  for (const sim::NandFault &f : plan.faults) {
    if (f.kind == sim::NandFaultKind::kPowerCut && f.op == operations) fault = sim::FormatNandFault(f);
  }
  char at[32];
  std::snprintf(at, sizeof at, "%llu.%03llu s", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return "the power failed during flash operation " + std::to_string(operations) + " (--fault " + fault +
         ") at " + at + " on the box; the flash keeps what the box had written, the cut operation " +
         (fault.compare(0, 15, "powercut-clean:") == 0 ? "not done" : "torn") +
         ": run again without the fault to let the box recover";
}

// The summary (stdout), then --snapshot and --report, of a run that ended
// or that the power cut (status 99). Returns the status.
int ReportTheRun(const RunParts &p, const WineRun &wine, bool cut) {
  const RunRequest &request = p.request;
  sim::NandChip &chip = host::NandFlash();
  RunSummary sum;
  sum.flash = request.flashPath;
  sum.part = request.part->name;
  sum.ramMB = request.ramMB;
  sum.dryRun = request.dryRun;
  sum.warnings = p.warnings;
  sum.lcdPresent = p.lcdPresent;
  sum.outcomeAtMs = p.view.OutcomeAtMs();
  ReadWhatTheBoxShows(chip, &sum);
  if (p.box.wine) FillSummaryFromRecord(wine.record, &sum);
  sum.faultsNotMet = FaultsNotMet(request.faults, sum.programs, sum.erases);
  const std::vector<std::string> lines = host::Debug().Lines();
  ReadTraceOutcome(lines, &sum);
  if (p.card.found) sum.card = p.card.volume;
  if (p.card.configRead) sum.mode = p.card.mode;
  ExplainUnreadableCardFile(request.volumes, p.card, &sum);
  const std::optional<dumpreader::Dump> dump = ReadFlashAfterRun(chip, *request.part, p.card, &sum);
  if (cut) {
    sum.status = sim::kPowerCutExitStatus;
    sum.cut = CutText(request.faults, sum.programs + sum.erases, sum.totalMs);
    sum.outcomeAtMs = -1;
  }

  // The summary first: an output that cannot be written (a full disk under
  // --report) does not hide what the box did.
  if (request.json)
    PrintJsonDocument(RunSummaryJson(sum));
  else
    std::fputs(RunSummaryText(sum).c_str(), stdout);
  std::fflush(stdout);
  int status = sum.status;
  try {
    p.pictures.Write(sum, dump ? &*dump : nullptr, lines);
  } catch (const Failure &f) {
    std::fprintf(stderr, "qfu run: %s\n", f.what());
    if (!cut) status = kExitFailed;  // a cut keeps its 99
  }
  if (!p.box.wine) WriteHostRecordNoThrow(p.box);
  return status;
}

// The power-cut hook of the Linux box, in the box's flash operation: the
// process ends with status 99 when it returns.
void ReportTheCut() {
  if (const RunParts *parts = g_cutParts) {
    g_cutParts = nullptr;
    parts->view.Stop();  // its last picture before the summary
    ReportTheRun(*parts, WineRun(), true);
  }
  KeepTraceAtPowerCut();
}

}  // namespace

int CmdRun(const Args &args) {
  RunRequest request = ReadRunRequest(args);
  const std::vector<uint8_t> dryRunImage = CheckFlashFile(&request);
  const PartInfo &part = *request.part;

  std::vector<std::string> inputs = {request.flashPath};
  for (const Volume &v : request.volumes) inputs.push_back(v.hostDir);
  RunPictures pictures(args, inputs, args.has("trace") ? std::vector<std::string>{args.get("trace")}
                                                       : std::vector<std::string>{});
  const BoxChoice box = ReadBoxChoice(args, {request.flashPath}, args.all("media"));
  std::unique_ptr<OutputFile> trace;
  if (args.has("trace")) trace.reset(new OutputFile(args.get("trace")));
  const host::BoxConfig config = BoxConfigFor(request);

  RunView view = ProgressView(args, request, config.panel.lcdPresent);

  // From here a signal stops the run with the hook's message; while the box
  // creates a new flash file, the partial file is removed.
  SetStopHook(&OnStop);
  host::SetHostLimitHandler(&OnHostLimit);
  // Under Wine its processes are made ready (an X server) before the box
  // creates a flash file: a machine that cannot run Wine leaves none.
  std::unique_ptr<WineSession> wineSession;
  if (box.wine) {
    wineSession = std::make_unique<WineSession>();
    g_wineRun = true;
  }
  try {
    host::BootBox(config);
  } catch (const std::exception &e) {
    SetStopHook(nullptr);
    throw InputError(e.what());
  }
  if (!box.wine) NoteWhere(request.dryRun);
  // The card as the box reads it: the updater's own functions on this box.
  const BoxCardView card = ReadCardAsTheBox();
  const std::vector<std::string> warnings = CardWarnings(card);
  sim::NandChip &chip = host::NandFlash();
  if (!dryRunImage.empty()) std::memcpy(chip.Raw(), dryRunImage.data(), dryRunImage.size());
  {
    dumpreader::Options before;
    before.part = part.geometry;
    pictures.BeforeRun(chip.Raw(), chip.RawSize(), before, config.panel.lcdPresent);
  }
  // A power cut on the Linux box ends the process inside the box's flash
  // operation: what the box showed up to there, and the flash it left, are
  // reported from there before it ends (status 99).
  const RunParts parts{request, box, card, warnings, view, pictures, trace.get(), config.panel.lcdPresent};
  g_cutParts = &parts;
  WineRun wine;
  try {
    wine = RunTheUpdate(request, args, box, wineSession.get(), trace.get(), &view, &pictures);
  } catch (const WineDidNotStart &) {
    // A flash file this run made for a box that never started goes again.
    view.Stop();
    wineSession.reset();
    if (!request.flashExists) unlink(request.flashPath.c_str());
    throw;
  }
  wineSession.reset();
  g_cutParts = nullptr;
  // Under Wine the program ends at a cut and its record says so.
  const int status = ReportTheRun(parts, wine, wine.powerCut);
  host::ShutdownBox();
  if (trace) {
    try {
      trace->Commit();
    } catch (const Failure &f) {
      std::fprintf(stderr, "qfu run: %s\n", f.what());
      return kExitFailed;
    }
  }
  return status;
}

}  // namespace qfu
