// The box's front drawn from model states: what each picture element shows
// is derived from the models (the display's segment bits, the LCD
// controller's display RAM and character generator, the window manager's
// dialog state), never from a stored picture.
#include "tools/pictures/front.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "app/resource.h"
#include "host/box.h"
#include "host/program.h"
#include "sim/clock.h"
#include "sim/hd44780.h"
#include "sim/seven_segment.h"
#include "tests/pictures/xml_tree.h"
#include "tools/pictures/svg.h"

namespace {

using pictures::Front;
using pictures::FrontLayout;
using xmltest::Node;

std::unique_ptr<Node> Svg(const Front &f, const pictures::Icon *icon = nullptr) {
  auto doc = xmltest::Parse(pictures::FrontSvg(f, icon));
  EXPECT_NE(doc, nullptr) << "not well-formed XML";
  return doc;
}

// ---- the four-digit display ----------------------------------------------------

// The polygon's centre, to tell where a segment sits in its digit.
std::pair<double, double> Centre(const Node &n) {
  std::istringstream in(n.Attr("points"));
  double sx = 0, sy = 0;
  int count = 0;
  std::string pt;
  while (in >> pt) {
    const size_t comma = pt.find(',');
    sx += std::stod(pt.substr(0, comma));
    sy += std::stod(pt.substr(comma + 1));
    ++count;
  }
  return {sx / count, sy / count};
}

// The bit of each segment in the pattern byte, as the display model takes it.
const std::pair<const char *, int> kSegmentBits[] = {{"b", 0}, {"c", 1}, {"d", 2}, {"e", 3},
                                                      {"f", 4}, {"a", 5}, {"g", 6}, {"dp", 7}};

TEST(FrontDigits, EachSegmentLitExactlyWhenItsBitIsSetAndTheDigitsReadAsTheModelReadsThem) {
  const sim::SevenSegmentDisplay::Patterns cases[] = {
      {0xFF, 0xFF, 0xFF, 0xFF},  // every segment and point
      {0x00, 0x03, 0x3F, 0x3F},  // " 100"
      {0x7C, 0x48, 0xC8, 0x67},  // "Err.3"
      {0x00, 0x00, 0x00, 0x00},  // dark
  };
  for (const auto &patterns : cases) {
    sim::SevenSegmentDisplay display;
    display.Show(patterns);
    Front f;
    f.panel.segments = display.patterns();
    auto doc = Svg(f);
    auto digits = doc->All("g", "class", "digit");
    ASSERT_EQ(digits.size(), 4u);
    sim::SevenSegmentDisplay::Patterns drawn{};
    for (size_t i = 0; i < 4; ++i) {
      for (const auto &sb : kSegmentBits) {
        auto seg = digits[i]->All(std::string(sb.first) == "dp" ? "circle" : "polygon", "data-seg", sb.first);
        ASSERT_EQ(seg.size(), 1u) << "digit " << i << " segment " << sb.first;
        const bool lit = seg[0]->Attr("class") == "on";
        EXPECT_EQ(lit, ((display.patterns()[i] >> sb.second) & 1) != 0) << "digit " << i << " segment " << sb.first;
        if (lit) drawn[i] = static_cast<uint8_t>(drawn[i] | (1u << sb.second));
      }
    }
    // What a person reads off the picture is what the model shows.
    EXPECT_EQ(sim::SevenSegmentDisplay::Read(drawn), display.Text());
  }
}

TEST(FrontDigits, SegmentsSitWhereTheirNamesSay) {
  Front f;
  f.panel.segments = {0xFF, 0xFF, 0xFF, 0xFF};
  auto doc = Svg(f);
  const Node *digit = doc->First("g", "class", "digit");
  ASSERT_NE(digit, nullptr);
  auto at = [&](const char *name) { return Centre(*digit->First("polygon", "data-seg", name)); };
  // a top, g middle, d bottom; f and e left, b and c right; b and f upper, c and e lower.
  EXPECT_LT(at("a").second, at("g").second);
  EXPECT_LT(at("g").second, at("d").second);
  EXPECT_LT(at("f").first, at("b").first);
  EXPECT_LT(at("e").first, at("c").first);
  EXPECT_LT(at("b").second, at("c").second);
  EXPECT_LT(at("f").second, at("e").second);
  // The four digits from left to right in the model's order.
  auto digits = doc->All("g", "class", "digit");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(digits[i]->Attr("data-i"), std::to_string(i));
}

// ---- the character LCD --------------------------------------------------------------

// A working controller, initialised as the updater does.
struct Lcd {
  sim::VirtualClock clock;
  sim::Hd44780 lcd{&clock, sim::LcdKind::kHd44780, 20};
  void Instr(uint8_t b) {
    clock.AdvanceNs(2000000);
    lcd.WriteInstruction(b);
  }
  void Data(uint8_t b) {
    clock.AdvanceNs(2000000);
    lcd.WriteData(b);
  }
  Lcd() {
    for (uint8_t b : {0x30, 0x30, 0x0C, 0x01, 0x06}) Instr(b);
  }
  Front Snapshot() const {
    Front f;
    f.panel.lcdWorking = lcd.Working();
    f.panel.lcdDisplayOn = lcd.DisplayOn();
    f.panel.lcdRam.assign(reinterpret_cast<const char *>(lcd.DdramBytes()), sim::Hd44780::kDdramSize);
    f.panel.lcdCgram.assign(reinterpret_cast<const char *>(lcd.CgramBytes()), 64);
    f.panel.lcdCursorOn = lcd.CursorOn();
    f.panel.lcdBlinkOn = lcd.BlinkOn();
    f.panel.lcdAddress = lcd.AddressCounter();
    f.panel.lcdVisibleChars = lcd.VisibleChars();
    return f;
  }
};

// The dots of each visible cell as drawn: the definition its <use> names,
// placed at the cell's position.
struct DrawnCell {
  uint8_t code;
  int x, y;
  std::set<std::pair<int, int>> dots;  // (column, row)
};
std::vector<DrawnCell> DrawnCells(const Node &doc) {
  std::vector<DrawnCell> out;
  for (const Node *cell : doc.All("g", "class", "cell")) {
    DrawnCell c;
    c.code = static_cast<uint8_t>(std::stoi(cell->Attr("data-code"), nullptr, 16));
    const Node *use = cell->First("use");
    if (use == nullptr) {
      c.x = c.y = -1;
      out.push_back(c);
      continue;
    }
    c.x = std::stoi(use->Attr("x"));
    c.y = std::stoi(use->Attr("y"));
    const std::string id = use->Attr("href").substr(1);
    const Node *def = doc.First("g", "id", id);
    EXPECT_NE(def, nullptr) << id;
    if (def)
      for (const Node *r : def->All("rect"))
        c.dots.insert({std::stoi(r->Attr("x")) / FrontLayout::kDotPitch, std::stoi(r->Attr("y")) / FrontLayout::kDotPitch});
    out.push_back(c);
  }
  return out;
}

std::set<std::pair<int, int>> ModelDots(uint8_t code, const uint8_t *cgram) {
  uint8_t rows[8];
  std::set<std::pair<int, int>> dots;
  EXPECT_TRUE(sim::Hd44780::CharacterPattern(code, cgram, rows)) << int(code);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 5; ++c)
      if (rows[r] & (0x10 >> c)) dots.insert({c, r});
  return dots;
}

TEST(FrontLcd, EveryPrintableCodeIsDrawnFromTheCharacterGeneratorAtItsCell) {
  for (unsigned first = 0x20; first < 0x80; first += 20) {
    Lcd lcd;
    std::vector<uint8_t> codes;
    for (unsigned c = first; c < first + 20; ++c) codes.push_back(static_cast<uint8_t>(c < 0x80 ? c : 0x20));
    for (uint8_t c : codes) lcd.Data(c);
    const Front f = lcd.Snapshot();
    auto doc = Svg(f);
    const Node *panel = doc->First("g", "class", "lcd");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->Attr("data-on"), "1");
    const std::vector<DrawnCell> cells = DrawnCells(*doc);
    ASSERT_EQ(cells.size(), 20u);
    for (size_t i = 0; i < cells.size(); ++i) {
      EXPECT_EQ(cells[i].code, codes[i]);
      EXPECT_EQ(cells[i].dots, ModelDots(codes[i], lcd.lcd.CgramBytes())) << "code " << int(codes[i]);
      if (i > 0) {
        EXPECT_EQ(cells[i].x - cells[i - 1].x, FrontLayout::kCellW) << "cells side by side in RAM order";
        EXPECT_EQ(cells[i].y, cells[0].y);
      }
    }
  }
}

TEST(FrontLcd, TheCharacterGeneratorDrawsTheLettersPeopleKnow) {
  // A few characters written out dot by dot, independent of the ROM table.
  const std::pair<uint8_t, const char *> glyphs[] = {
      {'H', "#...#"
            "#...#"
            "#...#"
            "#####"
            "#...#"
            "#...#"
            "#...#"
            "....."},
      {'%', "##..."
            "##..#"
            "...#."
            "..#.."
            ".#..."
            "#..##"
            "...##"
            "....."},
      {'7', "#####"
            "....#"
            "...#."
            "..#.."
            ".#..."
            ".#..."
            ".#..."
            "....."},
  };
  const uint8_t cgram[64] = {};
  for (const auto &g : glyphs) {
    uint8_t rows[8];
    ASSERT_TRUE(sim::Hd44780::CharacterPattern(g.first, cgram, rows));
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 5; ++c)
        EXPECT_EQ((rows[r] & (0x10 >> c)) != 0, g.second[r * 5 + c] == '#')
            << "'" << g.first << "' row " << r << " column " << c;
  }
}

TEST(FrontLcd, CursorBlinkDisplayOffAndCustomCharactersAsTheControllerHoldsThem) {
  Lcd lcd;
  // A custom character 0: a frame with a dot in the middle.
  const uint8_t rows[8] = {0x1F, 0x11, 0x11, 0x15, 0x11, 0x11, 0x1F, 0x00};
  lcd.Instr(0x40);
  for (uint8_t r : rows) lcd.Data(r);
  lcd.Instr(0x80);  // back to the display RAM
  for (uint8_t c : {uint8_t{'O'}, uint8_t{'K'}, uint8_t{0x00}}) lcd.Data(c);
  lcd.Instr(0x0F);  // display on, cursor on, blinking
  auto doc = Svg(lcd.Snapshot());
  const std::vector<DrawnCell> cells = DrawnCells(*doc);
  ASSERT_EQ(cells.size(), 20u);
  EXPECT_EQ(cells[2].code, 0x00);
  std::set<std::pair<int, int>> written;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 5; ++c)
      if (rows[r] & (0x10 >> c)) written.insert({c, r});
  EXPECT_EQ(cells[2].dots, written) << "the custom character as it was written to the CGRAM";
  // The cursor and the blinking block sit at the address counter (cell 3).
  auto cursors = doc->All("rect", "class", "cursor");
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_EQ(cursors[0]->parent->Attr("data-i"), "3");
  auto blinks = doc->All("rect", "class", "blink");
  ASSERT_EQ(blinks.size(), 1u);
  EXPECT_EQ(blinks[0]->parent->Attr("data-i"), "3");

  lcd.Instr(0x0C);  // cursor and blinking off
  doc = Svg(lcd.Snapshot());
  EXPECT_TRUE(doc->All("rect", "class", "cursor").empty());
  EXPECT_TRUE(doc->All("rect", "class", "blink").empty());

  lcd.Instr(0x08);  // display off: the RAM is kept, nothing is lit
  doc = Svg(lcd.Snapshot());
  EXPECT_EQ(doc->First("g", "class", "lcd")->Attr("data-on"), "0");
  EXPECT_TRUE(doc->All("use").empty());
  EXPECT_EQ(pictures::LcdLine(lcd.Snapshot()), std::string(20, ' '));
}

TEST(FrontLcd, AnLcdThatIsNotThereShowsNoDots) {
  Lcd lcd;
  lcd.Data('X');
  Front f = lcd.Snapshot();
  f.lcdFitted = false;
  auto doc = Svg(f);
  EXPECT_EQ(doc->First("g", "class", "lcd")->Attr("data-fitted"), "0");
  EXPECT_TRUE(doc->All("g", "class", "cell").empty());
}

// ---- the dialog ----------------------------------------------------------------------------

LPCDLGTEMPLATEW Template() {
  host::LoadProgramModule();
  HRSRC res = FindResourceW(host::ProgramInstance(), MAKEINTRESOURCEW(IDD_UPDATE), RT_DIALOG);
  return static_cast<LPCDLGTEMPLATEW>(LoadResource(host::ProgramInstance(), res));
}

Front g_midRun;
std::thread g_worker;

// As the updater's dialog starts, then a worker that writes an image mid-run,
// hides the image line, and takes the front before ending the dialog.
BOOL MidRunDlgProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    HWND bar = GetDlgItem(hWnd, IDC_PROGRESS);
    PostMessageW(bar, PBM_SETPOS, 0, 0);
    PostMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    ShowWindow(hWnd, SW_SHOW);
    g_worker = std::thread([hWnd] {
      SetDlgItemTextW(hWnd, IDC_VERSION, L"Software Update V1.0.1.1");
      SetDlgItemTextW(hWnd, IDC_MESSAGE, L"\\SDMemory\\wince0.nb0");
      ShowWindow(GetDlgItem(hWnd, IDC_IMAGE), SW_HIDE);
      PostMessageW(GetDlgItem(hWnd, IDC_PROGRESS), PBM_SETPOS, 40, 0);
      // Posted: wait until the bar has taken it.
      while (host::Dialog().Control(IDC_PROGRESS)->pos != 40) std::this_thread::yield();
      g_midRun = pictures::CaptureFront(true);
      EndDialog(hWnd, IDOK);
    });
    return TRUE;
  }
  (void)wParam;
  return FALSE;
}

TEST(FrontDialog, MidRunTheTemplateLaysOutTheWindowManagersTextsBarAndIcon) {
  host::BootBox({});
  DialogBoxIndirectParamW(host::ProgramInstance(), Template(), nullptr, MidRunDlgProc, 0);
  g_worker.join();
  const Front after = pictures::CaptureFront(true);
  host::ShutdownBox();

  pictures::Icon icon;
  ASSERT_TRUE(pictures::LoadIcon(host::ProgramInstance(), IDI_APP, 32, &icon));
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_EQ(icon.pixels[0] >> 24, 0u) << "the icon's corner is transparent";
  EXPECT_EQ(icon.pixels[16 * 32 + 16] >> 24, 0xFFu) << "its middle is not";

  const host::DialogState &d = g_midRun.dialog;
  ASSERT_TRUE(d.alive);
  auto doc = Svg(g_midRun, &icon);
  const Node *dialog = doc->First("g", "class", "dialog");
  ASSERT_NE(dialog, nullptr);
  const pictures::BaseUnits bu = pictures::DialogBaseUnits(d.fontFace, d.pointSize);
  EXPECT_EQ(bu.width, 10);
  EXPECT_EQ(bu.height, 23);
  EXPECT_EQ(dialog->Attr("data-w"), std::to_string(pictures::MulDiv(d.cx, bu.width, 4)));
  EXPECT_EQ(dialog->Attr("data-h"), std::to_string(pictures::MulDiv(d.cy, bu.height, 8)));

  auto controls = dialog->All("g", "class", "control");
  size_t visible = 0;
  for (const host::ControlState &c : d.controls) {
    const Node *drawn = nullptr;
    for (const Node *n : controls)
      if (n->Attr("data-id") == std::to_string(c.id) && n->Attr("data-x") == std::to_string(pictures::MulDiv(c.x, bu.width, 4)))
        drawn = n;
    if (!c.visible) {
      EXPECT_EQ(drawn, nullptr) << "hidden control " << c.id << " drawn";
      continue;
    }
    ++visible;
    ASSERT_NE(drawn, nullptr) << "control " << c.id << " at " << c.x << "," << c.y;
    EXPECT_EQ(drawn->Attr("data-y"), std::to_string(pictures::MulDiv(c.y, bu.height, 8)));
    // An icon's static is as large as its icon (32 by 32), not as the template says.
    EXPECT_EQ(drawn->Attr("data-w"), std::to_string(c.iconId >= 0 ? 32 : pictures::MulDiv(c.cx, bu.width, 4)));
    EXPECT_EQ(drawn->Attr("data-h"), std::to_string(c.iconId >= 0 ? 32 : pictures::MulDiv(c.cy, bu.height, 8)));
    if (c.id == IDC_PROGRESS) {
      const Node *fill = drawn->First("rect", "class", "bar-fill");
      ASSERT_NE(fill, nullptr);
      const int inner = pictures::MulDiv(c.cx, bu.width, 4) - 2;
      EXPECT_EQ(fill->Attr("width"), std::to_string(inner * (c.pos - c.rangeMin) / (c.rangeMax - c.rangeMin)));
      EXPECT_EQ(c.pos, 40);
    } else if (c.iconId >= 0) {
      const Node *use = drawn->First("use");
      ASSERT_NE(use, nullptr) << "the icon";
      const Node *def = doc->First("g", "id", use->Attr("href").substr(1));
      ASSERT_NE(def, nullptr);
      // Every opaque pixel of the resource's image is covered, no other.
      int covered = 0, opaque = 0;
      for (const Node *r : def->All("rect")) covered += std::stoi(r->Attr("width"));
      for (uint32_t px : icon.pixels) opaque += (px >> 24) != 0;
      EXPECT_EQ(covered, opaque);
    } else {
      EXPECT_EQ(drawn->First("text")->AllText(), pictures::Utf8(c.text)) << "control " << c.id;
    }
  }
  EXPECT_EQ(visible, controls.size());
  EXPECT_EQ(d.Control(IDC_IMAGE)->visible, false);
  EXPECT_NE(d.Control(IDC_MESSAGE)->text.find(L"wince0"), std::wstring::npos);

  // Once the dialog has ended, nothing of it is on the screen.
  auto gone = Svg(after, &icon);
  EXPECT_EQ(gone->First("g", "class", "dialog"), nullptr);
}

}  // namespace
