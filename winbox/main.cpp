// The box program's Windows build: sets up the box's side (winbox/layer.h)
// from its command line, then starts the program as the box's runtime does
// (WinMain with its four arguments). Run by `qfu run --box wine`, which
// gives it Windows paths:
//   qfu_box.exe --flash FILE --part NAME --ram MB --root FOLDER --card FILE
//               [--no-lcd] [--fault LIST]...
//               --trace FILE --record FILE [--live FILE]
//               [--escape-at TEXT] [--capture-dir FOLDER --capture-at TEXT]
// The flash file must exist with the part's size. The trace is the debug
// output as the program emitted it (UTF-8, line ends untouched); the record
// is what the dialog and the front panel showed (winbox/box_record.h), also
// written at a simulated power cut, after which the program ends with the
// power cut's status as on Linux. The card is the view qfu made of the
// volumes (winbox/card_view.h), its files linked in the root folder. Status 2: the command line or the flash
// file cannot be used.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "winbox/layer.h"
#include "winbox/live.h"

namespace winbox {
namespace {

std::wstring g_recordPath;

void WriteRecord() {
  Box &b = TheBox();
  EnterCriticalSection(&b.panelLock);
  b.record.lcd = b.lcd->VisibleText();
  b.record.display = b.display.Text();
  LeaveCriticalSection(&b.panelLock);
  const sim::NandChip &chip = b.nand.Chip();
  b.record.reads = chip.TotalReads();
  b.record.programs = chip.TotalPrograms();
  b.record.erases = chip.TotalErases();
  EnterCriticalSection(&b.recordLock);
  b.record.clockMs = Clock().NowMs();
  const std::string text = boxrecord::Format(b.record);
  LeaveCriticalSection(&b.recordLock);
  HANDLE h = CreateFileW(g_recordPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

void RecordAtPowerCut() {
  SettleDialog();
  WriteRecord();
}

bool ReadCardView(const std::wstring &path, cardview::View *view) {
  FILE *f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return false;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  std::fclose(f);
  return cardview::Parse(text, view);
}

[[noreturn]] void Usage(const std::string &why) {
  std::fprintf(stderr, "qfu_box: %s\n", why.c_str());
  std::exit(2);
}

}  // namespace
}  // namespace winbox

int wmain(int argc, wchar_t **argv) {
  // Its messages (a power cut's, its own errors) end in LF, as on Linux: the
  // C library's text mode would make each CR LF.
  _setmode(_fileno(stderr), _O_BINARY);
  using winbox::Utf8;
  winbox::Box &b = winbox::TheBox();
  InitializeCriticalSection(&b.panelLock);
  InitializeCriticalSection(&b.recordLock);
  sim::NandConfig nand;
  nand.present = true;
  std::wstring flash, tracePath;
  winbox::DialogOptions dialog;
  bool lcdPresent = true, havePart = false, haveCard = false;
  for (int i = 1; i < argc; ++i) {
    const std::wstring opt = argv[i];
    if (opt == L"--no-lcd") {
      lcdPresent = false;
      continue;
    }
    if (i + 1 >= argc) winbox::Usage("option " + Utf8(opt) + " needs a value");
    const std::wstring value = argv[++i];
    if (opt == L"--flash") {
      flash = value;
    } else if (opt == L"--part") {
      havePart = sim::ParseNandPart(Utf8(value), &nand.part);
      if (!havePart) winbox::Usage("unknown part " + Utf8(value));
    } else if (opt == L"--ram") {
      b.ramSize = static_cast<uint32_t>(std::wcstoul(value.c_str(), nullptr, 10)) << 20;
    } else if (opt == L"--root") {
      b.root = value;
    } else if (opt == L"--card") {
      if (!winbox::ReadCardView(value, &b.card)) winbox::Usage("cannot read the card's view " + Utf8(value));
      haveCard = true;
    } else if (opt == L"--fault") {
      std::string error;
      if (!sim::ParseNandFaultList(Utf8(value), &nand.faults, &error)) winbox::Usage(error);
    } else if (opt == L"--trace") {
      tracePath = value;
    } else if (opt == L"--record") {
      winbox::g_recordPath = value;
    } else if (opt == L"--live") {
      winbox::OpenLive(value);
    } else if (opt == L"--escape-at") {
      dialog.escapeAt = value;
    } else if (opt == L"--capture-dir") {
      dialog.captureDir = value;
    } else if (opt == L"--capture-at") {
      dialog.captureAt = value;
    } else {
      winbox::Usage("unknown option " + Utf8(opt));
    }
  }
  if (flash.empty() || !havePart || b.root.empty() || !haveCard || tracePath.empty() ||
      winbox::g_recordPath.empty())
    winbox::Usage("--flash, --part, --root, --card, --trace and --record are needed");
  b.trace = CreateFileW(tracePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (b.trace == INVALID_HANDLE_VALUE) winbox::Usage("cannot create the trace file " + Utf8(tracePath));
  nand.flashFile = Utf8(flash);
  b.phys.Reset(b.ramSize);
  try {
    b.nand.Boot(nand, &b.clock, &b.phys, &b.protocol);
  } catch (const std::exception &e) {
    winbox::Usage(e.what());
  }
  b.lcd = new sim::Hd44780(&b.clock, lcdPresent ? sim::LcdKind::kHd44780 : sim::LcdKind::kAlwaysBusy, 20);
  winbox::SetDialogOptions(dialog);
  sim::NandChip::SetPowerCutHook(&winbox::RecordAtPowerCut);

  wchar_t commandLine[1] = {L'\0'};
  const int status = CeWinMain(GetModuleHandleW(nullptr), nullptr, commandLine, SW_SHOW);

  winbox::WriteRecord();
  if (b.protocol.Count() != 0)
    std::fprintf(stderr, "qfu_box: accesses out of the NAND controller's protocol:\n%s",
                 b.protocol.Text().c_str());
  b.nand.Shutdown();
  CloseHandle(b.trace);
  return status;
}
