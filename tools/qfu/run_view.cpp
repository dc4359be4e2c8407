/*
 * Shows a run of the box to the person at the terminal and sums up how it ended. Listener
 * callbacks for the dialog, panel, display, LCD and trace update one shared picture under mu_. In
 * line mode they print a timestamped line for each change worth telling. In live mode a drawer
 * thread, started by Start and ended by Stop, redraws the whole picture in place. Times come from
 * the box's clock once SetBoxTimeMs has given it, and from the host clock until then;
 * RunSummaryText and RunSummaryJson turn a finished run's summary into text and JSON.
 */
#include "tools/qfu/version.h"
#include "tools/qfu/run_view.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>

#include "host/box.h"
#include "host/debug_output.h"
#include "host/panel.h"
#include "host/windows.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/flash_report.h"
#include "tools/qfu/json.h"
#include "tools/qfu/safe_io.h"

namespace qfu {

namespace {

// Control ids in the update dialog; OnDialogChange reads the dialog's texts and its progress by
// them.
constexpr int kIdcMessage = 1001;
constexpr int kIdcProgress = 1002;
constexpr int kIdcImage = 1003;
constexpr int kIdcVersion = 1004;
// The columns between the two | of each framed row.
constexpr int kFrameWidth = 58;  // inside the dialog's frame

// Milliseconds as seconds with three decimals: 7500 gives "7.500 s".
std::string Seconds(uint64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(ms) / 1000.0);
  return buf;
}


// The first `columns` characters of UTF-8 text (one column each).
std::string FitColumns(const std::string &text, size_t columns) {
  // Characters are counted by their lead bytes, so a cut never splits a UTF-8 sequence: "héllo"
  // with columns 2 gives "hé".
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars++ == columns) return text.substr(0, i);
  }
  return text;
}

// Cuts the text to `width` bytes, then pads both sides with the odd space on the right: width 58
// and 11 bytes give 23 spaces on the left and 24 on the right.
std::string Centre(const std::string &text, int width) {
  std::string t = text.size() > static_cast<size_t>(width) ? text.substr(0, width) : text;
  const int left = (width - static_cast<int>(t.size())) / 2;
  return std::string(left, ' ') + t + std::string(width - left - t.size(), ' ');
}

// Splits at each newline and drops carriage returns. The result always has at least one line, and
// a trailing newline yields an empty last line.
std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

// The messages the dialog shows at the end of a run; the third matches on its 30-byte prefix,
// whatever follows it.
bool IsOutcome(const std::string &message) {
  return message == "SW Update finished!" || message == "ERROR in flashing config" ||
         message.compare(0, 30, "ERROR writing updated software") == 0;
}

uint64_t RunView::NowMs() const {
  // A negative value means no box time has been given yet.
  const int64_t given = boxMs_.load();
  return given >= 0 ? static_cast<uint64_t>(given) : host::Clock().NowMs();
}

void RunView::SetBoxTimeMs(uint64_t ms) {
  boxMs_.store(static_cast<int64_t>(ms));
}

void RunView::PrintLine(const std::string &text) {
  // errno is cleared first so that a failed write records its own error rather than an old one.
  errno = 0;
  if (std::fprintf(out_, "[%s] %s\n", Seconds(NowMs()).c_str(), text.c_str()) < 0) writeError_ = errno;
  Flush();
}

void RunView::OnDialogChange() {
  const host::DialogState d = host::Dialog();
  Picture now;
  if (const host::ControlState *c = d.Control(kIdcVersion)) now.version = host::DebugOutput::ToUtf8(c->text);
  if (const host::ControlState *c = d.Control(kIdcMessage)) now.message = host::DebugOutput::ToUtf8(c->text);
  if (const host::ControlState *c = d.Control(kIdcImage)) now.image = host::DebugOutput::ToUtf8(c->text);
  if (const host::ControlState *c = d.Control(kIdcProgress)) {
    // Scaled to a percentage with integer division: a range of 0 to 200 at pos 50 gives 25, and an
    // empty or reversed range gives 0.
    const int span = c->rangeMax - c->rangeMin;
    now.progress = span > 0 ? (c->pos - c->rangeMin) * 100 / span : 0;
  }
  // The dialog counts as shown only while it exists and is visible.
  now.dialogAlive = d.alive && d.visible;
  ApplyDialog(now.version, now.message, now.image, now.progress, now.dialogAlive, d.created);
}

void RunView::OnDialogState(const std::string &version, const std::string &message, const std::string &image,
                            int progress) {
  {
    // Each state reported is news: the dialog was made before the first.
    std::lock_guard<std::mutex> lock(mu_);
    // Set before ApplyDialog, so this state can already be printed in line mode.
    dialogSeen_ = true;
  }
  ApplyDialog(version, message, image, progress, true, true);
}

void RunView::ApplyDialog(const std::string &version, const std::string &message, const std::string &image,
                          int progress, bool alive, bool created) {
  Picture now;
  now.version = version;
  now.message = message;
  now.image = image;
  now.progress = progress;
  now.dialogAlive = alive;
  std::lock_guard<std::mutex> lock(mu_);
  // Only the first outcome message sets the time, so a later repeat of it keeps the moment it
  // first appeared.
  if (IsOutcome(now.message) && outcomeAtMs_.load() < 0) {
    outcomeAtMs_.store(static_cast<int64_t>(NowMs()));
  }
  // Lines are printed only for a dialog that was seen before this change. The change that first
  // reports it created only fills the picture, because dialogSeen_ is updated afterwards;
  // PrintLine runs with mu_ held.
  if (mode_ == kLines && dialogSeen_) {
    // Newlines become spaces so that each event stays on one line; an empty message prints
    // nothing.
    if (now.message != pic_.message && !now.message.empty()) {
      std::string oneLine = now.message;
      for (char &c : oneLine) {
        if (c == '\n') c = ' ';
      }
      PrintLine("dialog: " + oneLine);
    }
    if (now.progress != pic_.progress) PrintLine("progress: " + std::to_string(now.progress) + "%");
  }
  dialogSeen_ = dialogSeen_ || created;
  pic_.version = now.version;
  pic_.message = now.message;
  pic_.image = now.image;
  pic_.progress = now.progress;
  pic_.dialogAlive = now.dialogAlive;
  dirty_ = true;
}

void RunView::OnDisplay(const std::string &text, const std::string &art) {
  std::lock_guard<std::mutex> lock(mu_);
  // In line mode, only a new display text that starts with "Err" is printed.
  if (mode_ == kLines && text != pic_.display && text.compare(0, 3, "Err") == 0) PrintLine("panel: " + text);
  pic_.display = text;
  pic_.displayArt = art;
  dirty_ = true;
}

void RunView::OnLcd(const std::string &text, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  pic_.lcd = text;
  pic_.lcdOn = on;
  dirty_ = true;
}

void RunView::OnPanelChange() {
  const host::PanelSnapshot p = host::Panel();
  std::lock_guard<std::mutex> lock(mu_);
  // The same rule as in OnDisplay. It is checked against the old text before the picture takes the
  // new one.
  if (mode_ == kLines && p.displayText != pic_.display && p.displayText.compare(0, 3, "Err") == 0) {
    PrintLine("panel: " + p.displayText);
  }
  pic_.lcd = p.lcdText;
  pic_.lcdOn = p.lcdDisplayOn;
  pic_.display = p.displayText;
  pic_.displayArt = p.displayArt;
  dirty_ = true;
}

void RunView::OnTraceLine(const std::string &line) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty line keeps the last trace shown.
  if (!line.empty()) pic_.lastTrace = line;
  // Line mode reports each flash session as it opens, matched by its 17-byte prefix.
  if (mode_ == kLines && line.compare(0, 17, "Opening session '") == 0) PrintLine("flash: " + line);
}

void RunView::Start() {
  // Only live mode draws from a thread; line mode prints from the callbacks themselves.
  if (mode_ != kLive) return;
  drawer_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      // Redraws when something changed, then waits up to 100 ms or until Stop notifies. wait_for
      // releases mu_ meanwhile, so the callbacks can update the picture.
      if (dirty_) Draw();
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    // One final frame after stopping, so the terminal is left showing the last state.
    Draw();
  });
}

void RunView::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that the drawer, which checks it with mu_ held, cannot miss it between its
    // check and its wait.
    stop_ = true;
  }
  cv_.notify_all();
  // In line mode no thread was started, so there is nothing to join.
  if (drawer_.joinable()) drawer_.join();
}

// Called with mu_ held.
void RunView::Draw() {
  // Cleared first, so any change made after this draw marks the picture dirty again.
  dirty_ = false;
  std::vector<std::string> rows;
  rows.push_back("box time " + Seconds(NowMs()));
  const std::string rule = "+" + std::string(kFrameWidth, '-') + "+";
  rows.push_back(rule);
  auto framed = [&rows](const std::string &text) { rows.push_back("|" + Centre(text, kFrameWidth) + "|"); };
  if (pic_.dialogAlive || !pic_.message.empty()) {
    framed(pic_.version);
    std::vector<std::string> msg = SplitLines(pic_.message);
    // Always two message rows: a longer message loses its extra lines, and a shorter one gets
    // empty rows.
    msg.resize(2);
    for (const std::string &m : msg) framed(m);
    framed(pic_.image);
    const int barWidth = kFrameWidth - 12;
    // The bar is 46 columns wide: 50% fills 23 with # and leaves 23 dots.
    const int filled = pic_.progress * barWidth / 100;
    framed("[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "] " +
           std::to_string(pic_.progress) + "%");
  } else {
    // Five rows, as with a dialog, so the frame keeps its height.
    for (int i = 0; i < 5; ++i) framed(i == 2 ? "(no dialog)" : "");
  }
  rows.push_back(rule);
  if (lcdPresent_) {
    // An LCD that is off shows as spaces of the same length, so the row keeps its width.
    rows.push_back("LCD     [" + (pic_.lcdOn ? pic_.lcd : std::string(pic_.lcd.size(), ' ')) + "]");
  } else {
    rows.push_back("LCD     (none fitted)");
  }
  std::vector<std::string> art = SplitLines(pic_.displayArt);
  while (!art.empty() && art.back().empty()) art.pop_back();
  // Trailing empty lines were dropped before padding to three, so the art sits at the top of its
  // rows.
  art.resize(3);
  rows.push_back("display " + art[0]);
  rows.push_back("        " + art[1] + "   " + pic_.display);
  rows.push_back("        " + art[2]);
  std::string trace = pic_.lastTrace.size() > 72 ? pic_.lastTrace.substr(0, 72) : pic_.lastTrace;
  rows.push_back("trace   " + trace);

  // Each row within the terminal's width: a wrapped row would take two lines
  // and the next redraw would climb back too few.
  struct winsize ws;
  // Falls back to 80 columns when the width cannot be read, as when the output is not a terminal.
  const size_t columns = ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  std::string frame;
  // Moves the cursor up over the last frame's rows. Each row then returns to its start and clears
  // the line before writing, so the new frame overwrites the old one in place.
  if (drawnLines_ > 0) frame += "\x1b[" + std::to_string(drawnLines_) + "A";
  // Each row is cut one column short of the width, so no row fills a whole line.
  for (const std::string &r : rows) frame += "\r\x1b[2K" + FitColumns(r, columns - 1) + "\n";
  // Kept so the next frame knows how many rows to climb back.
  drawnLines_ = static_cast<int>(rows.size());
  errno = 0;
  if (std::fputs(frame.c_str(), out_) == EOF) writeError_ = errno;
  Flush();
}

void RunView::Flush() {
  // Nobody reads the progress any more (a closed pipe): the run stops at
  // once, as for Ctrl-C, rather than go on unwatched.
  // (stderr is unbuffered: its write errors are seen by the write itself.)
  errno = 0;
  // A failed flush records its errno. EPIPE, whether from this flush or from an earlier write,
  // stops the run through StopNow.
  if (std::fflush(out_) != 0) writeError_ = errno;
  if (writeError_ == EPIPE) StopNow(kExitFailed, ": its output was closed (Broken pipe)");
}

const char *OutcomeName(int status) {
  switch (status) {
    case kExitDone:
      return "update finished";
    case kExitConfig:
      return "configuration failure";
    case 99:  // sim::kPowerCutExitStatus
      return "power cut";
    default:
      return "update failed";
  }
}

std::string RunSummaryText(const RunSummary &s) {
  std::string out;
  // Formatted lines go through this buffer, and snprintf cuts anything longer than 319 bytes.
  char line[320];
  std::string msg = s.message;
  for (char &c : msg) {
    if (c == '\n') c = ' ';
  }
  std::snprintf(line, sizeof line, "Outcome: %s (exit %d)%s\n", OutcomeName(s.status), s.status,
                s.dryRun ? "  [dry run: the flash file was not changed]" : "");
  out += line;
  out += "  dialog:  \"" + msg + "\"\n";
  out += "  LCD:     " + (s.lcdPresent ? "\"" + s.lcd + "\"" : std::string("(none fitted)")) + "\n";
  // The error digit is shown only when it is non-negative.
  out += "  display: \"" + s.display + "\"" +
         (s.panelDigit >= 0 ? "  (error digit " + std::to_string(s.panelDigit) + ")" : "") + "\n";
  if (!s.cut.empty()) out += "  cut:     " + s.cut + "\n";
  if (s.errorCode >= 0) {
    // The error code is printed as eight upper-case hex digits, zero-padded.
    std::snprintf(line, sizeof line, "  error:   0x%08llX %s\n", static_cast<unsigned long long>(s.errorCode),
                  s.errorText.c_str());
    out += line;
  }
  if (!s.card.empty()) {
    std::snprintf(line, sizeof line, "Card: volume '%s', mode 0x%llX\n", s.card.c_str(),
                  static_cast<unsigned long long>(s.mode));
    out += line;
  }
  for (const std::string &n : s.cardNotes) out += "Note: " + n + "\n";
  for (const std::string &w : s.warnings) out += "WARNING: " + w + "\n";
  for (const std::string &n : s.faultsNotMet) out += "Note: " + n + "\n";
  // A negative request leaves out the whole images line.
  if (s.requested >= 0) {
    std::snprintf(line, sizeof line, "Images: requested 0x%04llX (%s), written 0x%04llX\n",
                  static_cast<unsigned long long>(s.requested),
                  DescribeSet(static_cast<uint32_t>(s.requested)).c_str(),
                  static_cast<unsigned long long>(s.written));
    out += line;
  }
  for (const RunSummary::Image &img : s.images) {
    // Three forms of line. An image with no header address shows only its tag and note. Tag 0 is
    // the headerless image in block 0. Any other image shows its length, its good blocks and where
    // it ends.
    if (img.header == dumpreader::kNoAddress) {
      std::snprintf(line, sizeof line, "  %-20s %-4s %s\n", img.file.c_str(), TagName(img.entry->tag).c_str(),
                    img.note.c_str());
    } else if (img.entry->tag == 0) {
      std::snprintf(line, sizeof line, "  %-20s %-4s at %s  %9u bytes  (block 0, no header)%s%s\n",
                    img.file.c_str(), "-", Hex32(img.header).c_str(), img.length,
                    img.note.empty() ? "" : "; ", img.note.c_str());
    } else {
      std::snprintf(line, sizeof line, "  %-20s %-4s at %s  %9u bytes  %4u blocks, ends at %s%s%s\n",
                    img.file.c_str(), TagName(img.entry->tag).c_str(), Hex32(img.header).c_str(), img.length,
                    img.goodBlocks, Hex32(img.end).c_str(), img.note.empty() ? "" : "; ", img.note.c_str());
    }
    out += line;
  }
  if (!s.notWritten.empty()) out += "  not written: " + s.notWritten + "\n";
  // The last error in the trace is shown only for a run that did not finish.
  if (!s.lastError.empty() && s.status != kExitDone)
    out += "  last error in the trace: " + s.lastError + "\n";
  if (s.haveInfo) {
    out += "InfoBlock";
    // Three cases: no good block to hold the InfoBlock, a block without a valid magic, or the
    // decoded words together with whether they agree with the sessions.
    if (!s.info.found) {
      out += ": no good block to hold it\n";
    } else if (!s.info.magicOk) {
      out += " at " + Hex32(s.info.address) + ": none (erased or unreadable)\n";
    } else {
      out += " at " + Hex32(s.info.address) + ": " + DescribeInfoWords(s.info.words) +
             (s.info.agrees ? " (agrees with the sessions)\n" : " (does NOT agree with the sessions)\n");
    }
  }
  out += "Time on the box: " + Seconds(s.totalMs);
  // The held time is the total minus the moment the outcome appeared: an outcome at 7500 ms of a
  // 9000 ms run gives held 1.500 s.
  if (s.outcomeAtMs >= 0) {
    out += " (outcome shown at " + Seconds(static_cast<uint64_t>(s.outcomeAtMs)) + ", then held " +
           Seconds(s.totalMs - static_cast<uint64_t>(s.outcomeAtMs)) + ")";
  }
  out += "\n";
  std::snprintf(line, sizeof line, "Flash operations: %llu erases, %llu page programs, %llu page reads\n",
                static_cast<unsigned long long>(s.erases), static_cast<unsigned long long>(s.programs),
                static_cast<unsigned long long>(s.reads));
  out += line;
  out += "Bad blocks met: ";
  if (s.badBlocksMet.empty()) out += "none";
  for (size_t i = 0; i < s.badBlocksMet.size(); ++i) {
    // Each bad block is given by its number and by its byte address, the number times kBlockSize.
    out += (i ? ", " : "") + std::to_string(s.badBlocksMet[i]) + " (" +
           Hex32(s.badBlocksMet[i] * dumpreader::kBlockSize) + ")";
  }
  out += "\n";
  return out;
}

std::string RunSummaryJson(const RunSummary &s) {
  JsonWriter j;
  // A negative value means absent. The key is still written, with null, so these keys appear in
  // every summary.
  auto optional = [&j](const char *key, int64_t v) {
    j.Key(key);
    if (v < 0)
      j.Null();
    else
      j.Int(v);
  };
  j.BeginObject();
  WriteVersionField(&j);
  j.Field("outcome", OutcomeName(s.status)).Field("exitStatus", s.status).Field("message", s.message);
  j.Key("lcd");
  // null when no LCD is fitted, unlike an empty string for a fitted LCD showing nothing.
  if (s.lcdPresent)
    j.String(s.lcd);
  else
    j.Null();
  j.Field("display", s.display);
  optional("panelDigit", s.panelDigit);
  optional("errorCode", s.errorCode);
  j.Field("errorText", s.errorText);
  // An empty card, notWritten or cut becomes null rather than an empty string.
  j.Key("card");
  if (s.card.empty())
    j.Null();
  else
    j.String(s.card);
  optional("mode", s.mode);
  optional("requested", s.requested);
  optional("written", s.written);
  j.Key("images").BeginArray();
  for (const RunSummary::Image &img : s.images) {
    j.BeginObject()
        .Field("image", img.entry->key)
        .Field("file", img.file)
        .Field("tag", TagName(img.entry->tag));
    j.Key("header");
    // kNoAddress becomes null, for both header and end.
    if (img.header == dumpreader::kNoAddress)
      j.Null();
    else
      j.UInt(img.header);
    j.Field("length", img.length).Field("goodBlocks", img.goodBlocks);
    j.Key("end");
    if (img.end == dumpreader::kNoAddress)
      j.Null();
    else
      j.UInt(img.end);
    j.Field("note", img.note).EndObject();
  }
  j.EndArray();
  j.Key("notWritten");
  if (s.notWritten.empty())
    j.Null();
  else
    j.String(s.notWritten);
  j.Field("lastError", s.lastError);
  j.Key("infoBlock");
  if (s.haveInfo)
    WriteInfoBlockJson(j, s.info);
  else
    j.Null();
  j.Field("boxTimeMs", s.totalMs);
  optional("outcomeAtMs", s.outcomeAtMs);
  j.Key("flashOperations").BeginObject().Field("erases", s.erases).Field("programs", s.programs);
  j.Field("reads", s.reads).EndObject();
  j.Key("warnings").BeginArray();
  for (const std::string &w : s.warnings) j.String(w);
  j.EndArray();
  j.Key("cut");
  if (s.cut.empty())
    j.Null();
  else
    j.String(s.cut);
  j.Key("cardNotes").BeginArray();
  for (const std::string &n : s.cardNotes) j.String(n);
  j.EndArray();
  j.Key("faultsNotMet").BeginArray();
  for (const std::string &n : s.faultsNotMet) j.String(n);
  j.EndArray();
  j.Key("badBlocksMet").BeginArray();
  for (uint32_t b : s.badBlocksMet) j.UInt(b);
  j.EndArray();
  j.Field("flash", s.flash).Field("part", s.part).Field("ramMB", s.ramMB).Field("dryRun", s.dryRun);
  j.EndObject();
  return j.str();
}

}  // namespace qfu
