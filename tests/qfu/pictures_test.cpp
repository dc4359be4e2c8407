// qfu's pictures end to end: --snapshot, --snapshot-at, --report and
// qfu flash map on a real run, the output-file rules, and the report opened
// in a real browser (headless Chromium; skipped when it is not installed).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sim/seven_segment.h"
#include "tests/pictures/xml_tree.h"
#include "tests/qfu/qfu_harness.h"

namespace qfutest {
namespace {

using xmltest::Node;

// Each test gets its own scratch folder with a card named SDMemory. No flash.bin is made here.
class QfuPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDir();
    ASSERT_EQ(RunQfu({"media", "new", Path("SDMemory")}).status, 0);
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // Only builds the arguments of a qfu run on that card and flash.bin, with extra appended after
  // them; it does not run anything.
  std::vector<std::string> Run(const std::vector<std::string> &extra) const {
    std::vector<std::string> a = {"run", "--media", Path("SDMemory"), "--flash", Path("flash.bin")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string dir_;
};

// This uses EXPECT rather than ASSERT, so it can return nullptr, and each caller must ASSERT_NE
// before dereferencing.
std::unique_ptr<Node> ParseFile(const std::string &path) {
  auto doc = xmltest::Parse(ReadFile(path));
  EXPECT_NE(doc, nullptr) << path << " is not well-formed";
  return doc;
}

// The four digits' segment bits as the picture lights them.
sim::SevenSegmentDisplay::Patterns DrawnPatterns(const Node &doc) {
  // Maps each data-seg name to its bit in a digit's pattern byte. For example, lit "a" and "g"
  // give (1<<5)|(1<<6) = 0x60.
  static const std::pair<const char *, int> kBits[] = {{"b", 0}, {"c", 1}, {"d", 2}, {"e", 3},
                                                       {"f", 4}, {"a", 5}, {"g", 6}, {"dp", 7}};
  sim::SevenSegmentDisplay::Patterns p{};
  // Digits are taken in document order, and at most four are used. p is value-initialized, so a
  // digit that is not drawn stays 0.
  auto digits = doc.All("g", "class", "digit");
  for (size_t i = 0; i < digits.size() && i < 4; ++i)
    for (const auto &b : kBits) {
      std::vector<const Node *> seg;
      // Only the first element carrying that data-seg counts, and a segment is lit only when its
      // class is exactly "on".
      digits[i]->Find([&](const Node &n) { return n.Attr("data-seg") == b.first; }, &seg);
      if (!seg.empty() && seg[0]->Attr("class") == "on") p[i] = static_cast<uint8_t>(p[i] | (1u << b.second));
    }
  return p;
}

// A control that is not drawn gives "<not drawn>", so a comparison fails with a readable value
// instead of dereferencing null.
std::string ControlText(const Node &doc, int id) {
  const Node *c = doc.First("g", "data-id", std::to_string(id));
  return c ? c->Attr("data-text") : "<not drawn>";
}

TEST_F(QfuPictures, SnapshotShowsTheOutcomeByDefaultAndTheRunningUpdateAtAMoment) {
  // The summary on stdout and the picture come from one run, so they must agree.
  const Result r = RunQfu(Run({"--json", "--snapshot", Path("end.svg")}));
  ASSERT_EQ(r.status, 0) << r.err;
  bool ok = false;
  const Json summary = ParseJson(r.out, &ok);
  ASSERT_TRUE(ok);
  auto end = ParseFile(Path("end.svg"));
  ASSERT_NE(end, nullptr);
  // The picture says what the summary (read from the same box) says.
  EXPECT_EQ(ControlText(*end, 1001), summary["message"].s);
  EXPECT_EQ(end->First("g", "class", "lcd")->Attr("data-text"), summary["lcd"].s);
  EXPECT_EQ(sim::SevenSegmentDisplay::Read(DrawnPatterns(*end)), summary["display"].s);
  // At the outcome of a finished update, control 1002's data-pos reads 100.
  EXPECT_EQ(end->First("g", "data-id", "1002")->Attr("data-pos"), "100");

  // 7 s into the same update on a fresh flash: wince0 is being written
  // (the demo card's timing: the dialog names it at 5.995 s, done at 7.111 s).
  RemoveTree(Path("flash.bin"));
  // --snapshot-at is given in seconds, so 7 appears as 7 × 10^9 ns in data-time-ns.
  ASSERT_EQ(RunQfu(Run({"--snapshot", Path("mid.svg"), "--snapshot-at", "7"})).status, 0);
  auto mid = ParseFile(Path("mid.svg"));
  ASSERT_NE(mid, nullptr);
  EXPECT_EQ(ControlText(*mid, 1001), "\\SDMemory\\wince0.nb0");
  EXPECT_EQ(mid->First("svg")->Attr("data-time-ns"), "7000000000");
  const std::string lcd = mid->First("g", "class", "lcd")->Attr("data-text");
  // Three characters of digits or spaces, then "% finished", then seven spaces; for example " 42%
  // finished       ".
  EXPECT_TRUE(std::regex_match(lcd, std::regex("[ 0-9]{3}% finished {7}"))) << "'" << lcd << "'";
  // The display shows the percentage the LCD shows.
  EXPECT_EQ(sim::SevenSegmentDisplay::Read(DrawnPatterns(*mid)), " " + lcd.substr(0, 3));
}

// A run the power cut still shows what happened: the summary (exit 99), the
// front as the power failed, labelled so, and the report with the flash as
// the cut left it.
TEST_F(QfuPictures, ACutRunStillShowsWhatHappened) {
  const Result r =
      RunQfu(Run({"--fault", "powercut:op=300", "--json", "--snapshot", Path("cut.svg"), "--report", Path("cut.html")}));
  // 99 is the exit status of a run the power cut ended.
  ASSERT_EQ(r.status, 99) << r.err;
  bool ok = false;
  const Json summary = ParseJson(r.out, &ok);
  ASSERT_TRUE(ok) << r.out;
  EXPECT_EQ(summary["outcome"].s, "power cut");
  EXPECT_EQ(summary["exitStatus"].n, 99);
  EXPECT_EQ(summary["cut"].s.rfind("the power failed during flash operation 300 (--fault powercut:op=300) at ", 0), 0u)
      << summary["cut"].s;
  // Erases and programs add up to 300, so the operation the cut hit is counted among them.
  EXPECT_EQ(summary["flashOperations"]["erases"].n + summary["flashOperations"]["programs"].n, 300);
  auto cut = ParseFile(Path("cut.svg"));
  ASSERT_NE(cut, nullptr);
  // The front at the cut: wince0 being written, the time the box's clock read.
  EXPECT_EQ(ControlText(*cut, 1001), summary["message"].s);
  EXPECT_EQ(ControlText(*cut, 1001), "\\SDMemory\\wince0.nb0");
  // Nanoseconds divided by 10^6 give whole milliseconds, truncated; for example, 7111234567 ns
  // gives 7111.
  EXPECT_EQ(std::stoull(cut->First("svg")->Attr("data-time-ns")) / 1000000, summary["boxTimeMs"].n);
  const Node *label = cut->First("text", "class", "label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->AllText().rfind("power cut at ", 0), 0u) << label->AllText();
  const std::string report = ReadFile(Path("cut.html"));
  EXPECT_NE(report.find("Outcome: power cut (exit 99): the flash map after is the flash as the cut left it"),
            std::string::npos);
  EXPECT_NE(report.find("  cut:     the power failed during flash operation 300"), std::string::npos);
  // Run again without the fault: the box recovers.
  EXPECT_EQ(RunQfu(Run({"--quiet"})).status, 0);
}

TEST_F(QfuPictures, FlashMapDrawsTheSessionsTheRunWrote) {
  // Block 100 is marked factory bad, which the map must show.
  ASSERT_EQ(RunQfu(Run({"--bad-blocks", "100"})).status, 0);
  const Result info = RunQfu({"flash", "info", Path("flash.bin"), "--json"});
  bool ok = false;
  const Json j = ParseJson(info.out, &ok);
  ASSERT_TRUE(ok);
  const Result m = RunQfu({"flash", "map", Path("flash.bin"), "--svg", Path("map.svg")});
  ASSERT_EQ(m.status, 0) << m.err;
  auto doc = ParseFile(Path("map.svg"));
  ASSERT_NE(doc, nullptr);
  // There is one rect per block of 0x4000 bytes. A header at 0x00008000 is therefore cell 2.
  auto cells = doc->First("g", "class", "blocks")->All("rect");
  ASSERT_EQ(cells.size(), 4096u);
  EXPECT_EQ(cells[0]->Attr("data-role"), "flash reader");
  EXPECT_EQ(cells[100]->Attr("data-role"), "factory bad");
  for (const Json &s : j["sessions"].a) {
    const size_t block = static_cast<size_t>(s["header"].n) / 0x4000;
    EXPECT_EQ(cells[block]->Attr("data-role"), "session header");
    EXPECT_NE(cells[block]->First("title")->text.find(s["tag"].s + " header"), std::string::npos);
  }
  const size_t info_block = static_cast<size_t>(j["infoBlock"]["address"].n) / 0x4000;
  EXPECT_EQ(cells[info_block]->Attr("data-role"), "InfoBlock");
}

TEST_F(QfuPictures, OutputsThatAreInputsAreRefusedAndNothingIsTouched) {
  ASSERT_EQ(RunQfu({"flash", "new", Path("flash.bin")}).status, 0);
  const std::string before = ReadFile(Path("flash.bin"));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // 64 for a bad command line (an output that is an input, even spelled with "./"; two outputs on
  // one path; --snapshot-at without --snapshot or with a non-number; map without --svg), 65 for an
  // unreadable input, and 1 for an output that cannot be written.
  const Case cases[] = {
      {Run({"--snapshot", Path("flash.bin")}), 64},
      {Run({"--report", Path("./flash.bin")}), 64},
      {Run({"--snapshot", Path("a.svg"), "--report", Path("a.svg")}), 64},
      {Run({"--trace", Path("t.txt"), "--report", Path("t.txt")}), 64},
      {Run({"--snapshot-at", "3"}), 64},
      {Run({"--snapshot", Path("a.svg"), "--snapshot-at", "soon"}), 64},
      {{"flash", "map", Path("flash.bin"), "--svg", Path("flash.bin")}, 64},
      {{"flash", "map", Path("flash.bin")}, 64},
      {{"flash", "map", Path("missing.bin"), "--svg", Path("m.svg")}, 65},
      {{"flash", "map", Path("flash.bin"), "--svg", Path("no/such/dir/m.svg")}, 1},
  };
  for (const Case &c : cases) {
    const Result r = RunQfu(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  // After every refusal, the flash is byte for byte as before and no requested output exists.
  EXPECT_TRUE(ReadFile(Path("flash.bin")) == before) << "the flash file was changed";
  struct stat st;
  EXPECT_NE(stat(Path("a.svg").c_str(), &st), 0);
  EXPECT_NE(stat(Path("m.svg").c_str(), &st), 0);
  // No temporary file left behind either.
  DIR *d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  // Only the card and the flash may remain, so no partial output or temporary file survives.
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    EXPECT_TRUE(name == "." || name == ".." || name == "flash.bin" || name == "SDMemory") << name;
  }
  closedir(d);
}

// ---- the report in a browser ----------------------------------------------------------

std::string FindChromium() {
  // Each name is looked for in every PATH entry before the next name is tried. When PATH is unset,
  // "/usr/bin:/bin" is searched. The first executable found wins, and "" means none was found.
  for (const char *name : {"chromium", "chromium-browser"}) {
    const char *path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets an empty entry after a trailing ':' still be tried.
    while (start <= paths.size()) {
      const size_t colon = paths.find(':', start);
      const std::string dir = paths.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return "";
}

// Runs the browser headless, bounded in time; returns what it printed on stdout.
std::string Browser(const std::string &chromium, const std::string &args, int *status) {
  // timeout stops the browser after 120 s and kills it 5 s later. Each call gets a fresh profile
  // folder from mktemp, and stderr is discarded.
  const std::string cmd = "timeout -k 5 120 " + chromium +
                          " --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars "
                          "--user-data-dir=$(mktemp -d) " +
                          args + " 2>/dev/null";
  std::FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int w = pclose(p);
  *status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return out;
}

// name is used as part of a regex. An absent attribute and an empty one both give "", which the
// data-error check relies on.
std::string AttrIn(const std::string &tag, const std::string &name) {
  std::smatch m;
  if (std::regex_search(tag, m, std::regex(name + "=\"([^\"]*)\""))) return m[1];
  return "";
}

TEST_F(QfuPictures, ReportOpensInABrowserAndTheSliderChangesTheLcd) {
  const Result r = RunQfu(Run({"--report", Path("report.html")}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string html = ReadFile(Path("report.html"));
  // Self-contained: nothing is fetched.
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("http://"), html.find("http://www.w3.org/"));
  EXPECT_EQ(html.find("https://"), std::string::npos);
  // Two moments whose LCD reads differently.
  std::vector<std::pair<std::string, std::string>> frames;  // index, LCD text
  // Matches only svg tags whose class is exactly "frame", and pairs each one's data-i with its
  // data-lcd.
  const std::regex frameTag("<svg [^>]*class=\"frame\"[^>]*>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), frameTag); it != std::sregex_iterator(); ++it)
    frames.emplace_back(AttrIn(it->str(), "data-i"), AttrIn(it->str(), "data-lcd"));
  ASSERT_GE(frames.size(), 3u);
  size_t a = 0, b = 0;
  // a is the first frame showing a percentage and b is the last one showing "finished!". Index 0
  // stands for "not found", so neither can be frame 0.
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].second.find("% finished") != std::string::npos && a == 0) a = i;
    if (frames[i].second.find("finished!") != std::string::npos) b = i;
  }
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // The two frames must differ, or the LCD check below could not tell which frame the page shows.
  ASSERT_NE(frames[a].second, frames[b].second);

  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium installed (scripts/setup.sh installs it)";

  for (size_t k : {a, b}) {
    int status = 0;
    // The #frame= fragment chooses the frame, and --dump-dom prints the DOM after the page's
    // script has run.
    const std::string dom = Browser(chromium, "--dump-dom 'file://" + Path("report.html") + "#frame=" + frames[k].first + "'", &status);
    ASSERT_EQ(status, 0) << "chromium failed or timed out";
    std::smatch body;
    ASSERT_TRUE(std::regex_search(dom, body, std::regex("<body[^>]*>"))) << dom.substr(0, 500);
    EXPECT_EQ(AttrIn(body.str(), "data-ready"), "1") << "the page's script did not run to its end";
    EXPECT_EQ(AttrIn(body.str(), "data-error"), "") << "script error";
    EXPECT_EQ(AttrIn(body.str(), "data-frame"), frames[k].first);
    std::smatch lcd;
    ASSERT_TRUE(std::regex_search(dom, lcd, std::regex("<code id=\"lcd-now\">([^<]*)</code>")));
    EXPECT_EQ(lcd[1].str(), frames[k].second);
    // The frame on show is the one the slider points at, and only that one.
    std::smatch on;
    std::string rest = dom;
    int shown = 0;
    // Every svg marked "frame on" is counted, and each must be the chosen frame; exactly one may
    // be shown.
    while (std::regex_search(rest, on, std::regex("<svg [^>]*class=\"frame on\"[^>]*>"))) {
      ++shown;
      EXPECT_EQ(AttrIn(on.str(), "data-i"), frames[k].first);
      rest = on.suffix();
    }
    EXPECT_EQ(shown, 1);
  }

  // A screenshot of the report at its outcome, kept for people to look at.
  const std::string artifacts = QFU_ARTIFACT_DIR;
  mkdir(artifacts.c_str(), 0755);
  const std::string png = artifacts + "/report.png";
  // An old screenshot is removed first, so a stale file cannot pass the check below.
  std::remove(png.c_str());
  int status = 0;
  Browser(chromium, "--window-size=1100,1600 --screenshot=" + png + " 'file://" + Path("report.html") + "'", &status);
  EXPECT_EQ(status, 0);
  // The first eight bytes must be the PNG file signature.
  EXPECT_EQ(ReadFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(QfuPicturesHelp, FlashMapHasHelp) {
  const Result r = RunQfu({"flash", "map", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: qfu flash map", 0), 0u);
}

}  // namespace
}  // namespace qfutest
