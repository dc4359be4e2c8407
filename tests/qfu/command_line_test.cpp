// qfu's command line as one description: 'qfu help CMD' is 'qfu CMD
// --help', the manual page has a section with every option of each command,
// the completion scripts complete what --help lists, and under --json an
// error is a JSON object on stdout too.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/qfu/qfu_harness.h"

namespace qfutest {
namespace {

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

const std::vector<std::vector<std::string>> kCommands = {
    {"run"},          {"sweep"},         {"sweep", "merge"}, {"media", "new"}, {"flash", "new"},
    {"flash", "info"}, {"flash", "verify"}, {"flash", "extract"}, {"flash", "dump"}, {"flash", "map"},
    {"flash", "diff"},
    {"help"},         {"completion"}, {"version"}};

// The option names a --help text lists ("  --media DIR ...", "  -o, --output").
std::vector<std::string> OptionsOf(const std::string &help) {
  std::vector<std::string> out;
  for (size_t at = help.find("\n  -"); at != std::string::npos; at = help.find("\n  -", at + 1)) {
    size_t start = help.find("--", at);
    const size_t end = help.find_first_of(" \n", start);
    out.push_back(help.substr(start, end - start));
  }
  return out;
}

TEST(QfuCommandLineTable, HelpCommandAndManPageSayWhatHelpSays) {
  const Result man = RunQfu({"help", "--man"});
  ASSERT_EQ(man.status, 0) << man.err;
  EXPECT_EQ(man.out.rfind(".\\\"", 0), 0u) << "a roff page";
  EXPECT_TRUE(Has(man.out, ".TH QFU 1")) << man.out.substr(0, 200);
  EXPECT_EQ(RunQfu({"help"}).out, RunQfu({"--help"}).out);
  EXPECT_EQ(RunQfu({"help", "flash"}).out, RunQfu({"flash", "--help"}).out);
  for (const std::vector<std::string> &words : kCommands) {
    std::string name;
    for (const std::string &w : words) name += (name.empty() ? "" : " ") + w;
    SCOPED_TRACE(name);
    std::vector<std::string> help = words, asked = {"help"};
    help.push_back("--help");
    asked.insert(asked.end(), words.begin(), words.end());
    const Result h = RunQfu(help), a = RunQfu(asked);
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, h.out);
    // Its section of the manual page lists every option --help lists.
    std::string upper = "QFU " + name;
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const size_t section = man.out.find(".SH \"" + upper + "\"\n");
    ASSERT_NE(section, std::string::npos);
    const std::string text = man.out.substr(section, man.out.find("\n.SH ", section + 1) - section);
    for (const std::string &option : OptionsOf(h.out)) {
      std::string roff;
      for (const char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_TRUE(Has(text, "\\fB" + roff + "\\fR")) << option;
    }
  }
}

// Completes `words` (as bash splits them: '=' and ':' are words of their
// own) with the script of 'qfu completion bash'.
std::string BashCompletes(const std::string &script, const std::vector<std::string> &words) {
  std::string line = "source '" + script + "'; COMP_WORDS=(";
  for (const std::string &w : words) line += " '" + w + "'";
  line += " ); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _qfu 2>/dev/null; echo \"${COMPREPLY[*]}\"";
  FILE *p = popen(("bash -c \"$(cat <<'EOF'\n" + line + "\nEOF\n)\"").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p != nullptr) pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QfuCommandLineTable, BashCompletesCommandsOptionsPartsAndFaults) {
  const std::string dir = MakeScratchDir(), script = dir + "/qfu.bash";
  const Result r = RunQfu({"completion", "bash"});
  ASSERT_EQ(r.status, 0) << r.err;
  WriteFile(script, r.out);
  WriteFile(dir + "/card.txt", "");
  struct Case {
    std::vector<std::string> words;
    std::string completes;
  };
  const Case cases[] = {
      {{"qfu", ""}, "run sweep media flash help version completion"},
      {{"qfu", "fl"}, "flash"},
      {{"qfu", "flash", "ve"}, "verify"},
      {{"qfu", "sweep", "me"}, "merge"},
      {{"qfu", "run", "--dry"}, "--dry-run"},
      {{"qfu", "flash", "extract", "--"}, "--help --tag --flashreader --output --part"},
      {{"qfu", "run", "--part", ""}, "k9f5616 nand512 hynix unknown"},
      {{"qfu", "flash", "info", "--part", "=", "k9"}, "k9f5616"},
      {{"qfu", "sweep", "--fault-before-cut", "power"}, "powercut: powercut-clean:"},
      {{"qfu", "run", "--fault", "powercut", ":", ""}, ""},
      {{"qfu", "run", "--box", ""}, "linux wine"},
      {{"qfu", "completion", ""}, "bash zsh"},
      {{"qfu", "run", "--flash", dir + "/car"}, dir + "/card.txt"},
      {{"qfu", "run", "--media", dir + "/car"}, ""},  // a folder, and card.txt is not one
  };
  for (const Case &c : cases) {
    std::string typed;
    for (const std::string &w : c.words) typed += w + " ";
    EXPECT_EQ(BashCompletes(script, c.words), c.completes) << typed;
  }
  RemoveTree(dir);
}

// zsh's completion functions replaced by ones that print what they are
// given: the script hands each command's options and values to them.
TEST(QfuCommandLineTable, ZshScriptHandsEachCommandItsOptions) {
  if (system("command -v zsh >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zsh here";
  const std::string dir = MakeScratchDir(), script = dir + "/_qfu";
  const Result r = RunQfu({"completion", "zsh"});
  ASSERT_EQ(r.status, 0) << r.err;
  WriteFile(script, r.out);
  struct Case {
    std::string words;  // as typed, the last word being completed
    std::vector<const char *> says;
  };
  const Case cases[] = {
      {"qfu ''", {"_describe", "flash:commands: new, info, verify, extract, dump, map, diff help:"}},
      {"qfu flash ''", {"_describe", " verify:check that a card's images are in a dump byte for byte extract:"}},
      {"qfu flash info ''", {"_arguments", "--part=[k9f5616]:NAME:(k9f5616 nand512 hynix unknown)", "*:FILE:_files"}},
      {"qfu run --fault ''", {"*--fault=[a fault of the simulated NAND]:FAULT:_qfu_faults", "--box=["}},
      {"qfu sweep merge ''", {"_arguments", "--json[print the result as JSON]", "*:FILE:_files"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.words);
    const std::string line = "source '" + script +
                             "' >/dev/null; _describe() { print -r -- _describe \"${(@P)4}\"; }; _arguments() { print "
                             "-r -- _arguments \"${(@)@}\"; }; words=(" +
                             c.words + "); CURRENT=${#words}; _qfu";
    FILE *p = popen(("zsh -f -c \"$(cat <<'EOF'\n" + line + "\nEOF\n)\"").c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p != nullptr) pclose(p);
    for (const char *s : c.says) EXPECT_TRUE(Has(out, s)) << s << "\n" << out;
  }
  RemoveTree(dir);
}

TEST(QfuCommandLineTable, JsonErrorsAndHelpThatCannotBeWritten) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *error;  // in the JSON object on stdout, and on stderr
  };
  const Case cases[] = {
      {{"run", "--json", "--media", "/tmp", "--flash", "f.bin", "--part", "nand521"},
       64,
       "unknown part 'nand521' (known: k9f5616, nand512, hynix, unknown); did you mean 'nand512'?"},
      {{"flash", "info", "/nonexistent/f.bin", "--json"}, 65, "cannot read dump '/nonexistent/f.bin': no such file"},
      {{"sweep", "merge", "--json", "--bogus"}, 64, "unknown option '--bogus'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    const Result r = RunQfu(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(r.err, c.error)) << r.err;
    bool ok = false;
    const Json j = ParseJson(r.out, &ok);
    ASSERT_TRUE(ok) << r.out;
    EXPECT_EQ(j["error"].s, c.error);
    EXPECT_EQ(j["exitStatus"].n, c.status);
    EXPECT_EQ(j["command"].s.rfind("qfu ", 0), 0u);
  }
  // Without --json, stdout stays empty.
  EXPECT_EQ(RunQfu({"flash", "info", "/nonexistent/f.bin"}).out, "");

  // Help that cannot be written is an error, as any output.
  RunOptions closed;
  closed.closed = {1};
  Result r = RunQfuWith({"--help"}, closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "qfu: cannot write the output: stdout is closed")) << r.err;
  // A full disk says so, whatever the command prints (its first write's
  // reason, not a later one's "Input/output error").
  RunOptions full;
  full.stdoutPath = "/dev/full";
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"run", "--help"}, {"help", "--man"}, {"completion", "zsh"}}) {
    r = RunQfuWith(args, full);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(Has(r.err, "cannot write the output: No space left on device")) << r.err;
  }
}

// Mistakes a new user makes, each told what to do about it.
TEST(QfuCommandLineTable, MessagesSayWhatToDo) {
  const std::string dir = MakeScratchDir();
  auto path = [&dir](const std::string &name) { return dir + "/" + name; };
  ASSERT_EQ(RunQfu({"flash", "new", path("32.bin"), "--part", "k9f5616"}).status, 0);
  ASSERT_EQ(RunQfu({"flash", "new", path("64.bin")}).status, 0);
  // A card whose "flashing.txt" has a hidden extension, and another copy of
  // it one folder down.
  ASSERT_EQ(RunQfu({"media", "new", path("SD"), "--sizes", "16k"}).status, 0);
  ASSERT_EQ(rename(path("SD/flashing.txt").c_str(), path("SD/FLASHING.TXT.txt").c_str()), 0);
  ASSERT_EQ(mkdir(path("SD/update").c_str(), 0755), 0);
  WriteFile(path("SD/update/flashing.txt"), "mode 7\r\n");
  ASSERT_EQ(RunQfu({"media", "new", path("empty"), "--mode", "0x8", "--sizes", "16k"}).status, 0);
  ASSERT_EQ(unlink(path("empty/flashing.txt").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;  // on stdout or stderr
  };
  const Case cases[] = {
      {{"run", "--media", path("SD"), "--flash", path("f.bin"), "--dry-run"},
       2,
       "Note: no volume holds \"flashing.txt\" at its top; volumes seen: 'SD' ('" + path("SD") +
           "'); near misses: '" + path("SD") + "/FLASHING.TXT.txt' (the name runs on past \"flashing.txt\": a "
           "hidden extension?), '" + path("SD") + "/update/flashing.txt' (in a subfolder: the box reads "
           "\"flashing.txt\" only at a volume's top)\n"},
      {{"run", "--media", path("empty"), "--flash", path("f.bin"), "--dry-run"},
       2,
       "volumes seen: 'empty' ('" + path("empty") + "'); no name there comes close\n"},
      {{"flash", "verify", path("64.bin"), "--media", path("SD")}, 2, "near misses: '" + path("SD") + "/FLASHING.TXT.txt'"},
      {{"flash", "info", path("32.bin")}, 65, "a nand512 dump is 69206016 bytes; it looks like k9f5616: add --part k9f5616\n"},
      {{"flash", "dump", path("64.bin"), "--part", "k9f5616"},
       65,
       "it looks like nand512: add --part nand512 (or hynix, unknown)\n"},
      {{"run", "--media", path("SD"), "--flash", path("32.bin")}, 65, "add --part k9f5616\n"},
      {{"run", "--media", path("SD"), "--flash", path("f.bin"), "--snapshot", path("front.png")},
       64,
       "--snapshot '" + path("front.png") + "': qfu draws SVG only; name it " + path("front") + ".svg"},
      {{"flash", "map", path("64.bin"), "--svg", path("map.PNG")}, 64, "qfu draws SVG only"},
      {{"media", "new", path("bigreader"), "--sizes", "flashreader=64k"},
       0,
       "note: the box takes a flash reader of 16384 bytes only (one block); it refuses this one of 65536 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    const Result r = RunQfu(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Has(r.out + r.err, c.says)) << r.out << r.err;
  }
  EXPECT_FALSE(Has(RunQfu({"run", "--media", path("SD"), "--flash", path("f.bin"), "--dry-run", "--json"}).out,
                   "\"cardNotes\": []"));
  // A plain size is every image's but the flash reader's, which stays one
  // block: the card the help's example makes is one the box takes.
  const Result made = RunQfu({"media", "new", path("card"), "--sizes", "64k,wince0=100k"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  EXPECT_EQ(ReadFile(path("card/flashreader.nb0")).size(), 16384u);
  EXPECT_EQ(ReadFile(path("card/wince1.nb0")).size(), 65536u);
  EXPECT_EQ(ReadFile(path("card/wince0.nb0")).size(), 102400u);
  EXPECT_EQ(RunQfu({"run", "--media", path("card"), "--flash", path("card.bin"), "--dry-run"}).status, 0);
  RemoveTree(dir);
}

}  // namespace
}  // namespace qfutest
