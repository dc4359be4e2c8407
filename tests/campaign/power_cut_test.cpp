// Power loss at every write: an update is cut at a scheduled program or erase
// (the operation is torn and the process ends, as when the box loses power),
// then the same update runs again in a new process on the same flash file, as
// after a power cycle. Property, for every cut point:
//  - right after the cut, every session header the independent reader finds
//    in the flash (the header page is the session's commit record, written
//    after its data) claims an image whose data is whole: an image of the card
//    or of the update before it, byte for byte; or data that fails its ECC
//    ("claimed but unreadable", left by an erase cut short under an old
//    header, counted and reported), never data that reads but is wrong;
//  - the rerun finishes with "SW Update finished!", raises no protocol fault on
//    the controller, and leaves every image of the card in the flash byte for
//    byte with an InfoBlock that agrees with the sessions.
//
// The full-update cases go through the machinery of `qfu sweep`
// (tools/qfu/sweep/sweep.h), which also sorts every cut into recovered, false
// complete, not recovered or tool failure; the mode 2 case checks each cut
// with the sweep's own false-complete check, and a property of its own (the
// kept WCE1 session is never touched) with the same kind of runs. Each run is a forked child (the test process itself stays
// single-threaded); the flash is a file in the raw dump format, read back with
// the dump reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/box.h"
#include "host/debug_output.h"
#include "host/nand_bus.h"
#include "host/program.h"
#include "host/windows.h"
#include "sim/nand_faults.h"
#include "tools/dumpreader/dump_reader.h"
#include "tools/qfu/rerun_record.h"
#include "tools/qfu/sweep/sweep.h"
#include "tools/qfu/sweep/box.h"
#include "tools/qfu/sweep/check.h"

namespace {

using dumpreader::kTagWce0;
using dumpreader::kTagWce1;
using dumpreader::kTagWce2;
using dumpreader::kTagWce3;

constexpr const char *kCard = "Storage Card";
constexpr uint32_t kBlock = 0x4000;
constexpr uint32_t kPage = 0x200;

// The six images in plan order: file, session tag (0: block 0, no header),
// header word 3, image flag.
struct PlanImage {
  const char *file;
  uint32_t tag;
  uint32_t param;
  uint32_t flag;
};
const PlanImage kPlan[] = {
    {"flashreader.nb0", 0, 0, 0x04},
    {"wince0.nb0", kTagWce0, 0x100000, 0x02},
    {"wince1.nb0", kTagWce1, 0x100000, 0x01},
    {"eboot.nb0", kTagWce1, 0x3F80000, 0x08},
    {"Zarnith_256M_0_t.mi", kTagWce2, 0, 0x10},
    {"Zarnith_256M_1_t.mi", kTagWce3, 0, 0x20},
};

std::string Pattern(uint32_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 0x9E37u;
  for (char &c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 8);
  }
  return bytes;
}

void WriteBytes(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// What a child reports about one run of the program.
struct RunResult {
  enum Kind { kFinished, kPowerCut, kDied } kind = kDied;
  int status = -1;
  int exitCode = -1;
  uint64_t flashOps = 0;  // programs + erases of the run
  size_t protocolFaults = 0;
  std::string protocolText;
  std::string endLine;  // the "UpdateFlash() ..." trace line
  std::string message;  // the dialog's message line at the end
  std::string traceTail;
};

std::string OneLine(std::string s) {
  for (char &c : s)
    if (c == '\n' || c == '\r') c = '|';
  return s;
}

// Runs `body` in a forked child and returns what it returned, as the parent
// read it from a pipe; *status is the child's wait status (-1: no child).
std::string InChild(const std::function<std::string()> &body, int *status) {
  *status = -1;
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    const std::string s = body();
    for (size_t done = 0; done < s.size();) {
      const ssize_t n = write(fds[1], s.data() + done, s.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) data.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return data;
}

// Runs the updater program once on a box booted in a forked child. cutAt > 0
// cuts the power during that program/erase of the run (torn, or clean: the
// operation does not happen).
RunResult RunProgram(host::BoxConfig box, uint32_t cutAt, bool clean = false) {
  RunResult result;
  int status = -1;
  const std::string data = InChild(
      [&] {
        if (cutAt) {
          box.nand.faults.Add(sim::PowerCutAt(cutAt, clean));
          // The chip names the cut on stderr; hundreds of them are noise here.
          int devnull = open("/dev/null", O_WRONLY);
          if (devnull >= 0) dup2(devnull, 2);
        }
        host::BootBox(box);
        int code = host::RunUpdaterProgram();
        std::ostringstream out;
        out << "exit " << code << "\n";
        out << "ops " << host::NandFlash().TotalPrograms() + host::NandFlash().TotalErases() << "\n";
        out << "faults " << host::NandProtocolFaultCount() << "\n";
        out << "faulttext " << OneLine(host::NandProtocolFaults().Text()) << "\n";
        const std::vector<std::string> &lines = host::Debug().Lines();
        for (const std::string &l : lines)
          if (l.rfind("UpdateFlash() ", 0) == 0) out << "end " << OneLine(l) << "\n";
        size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
        for (size_t i = from; i < lines.size(); ++i) out << "trace " << OneLine(lines[i]) << "\n";
        host::DialogState d = host::Dialog();
        if (const host::ControlState *m = d.Control(1001))
          if (!m->texts.empty())
            out << "message " << OneLine(host::DebugOutput::ToUtf8(m->texts.back())) << "\n";
        return out.str();
      },
      &status);
  result.status = status;
  if (status == -1) return result;
  if (WIFEXITED(status) && WEXITSTATUS(status) == sim::kPowerCutExitStatus) {
    result.kind = RunResult::kPowerCut;
    return result;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return result;
  result.kind = RunResult::kFinished;
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "exit")
      result.exitCode = std::stoi(value);
    else if (key == "ops")
      result.flashOps = std::stoull(value);
    else if (key == "faults")
      result.protocolFaults = std::stoull(value);
    else if (key == "faulttext")
      result.protocolText = value;
    else if (key == "end")
      result.endLine = value;
    else if (key == "message")
      result.message = value;
    else if (key == "trace")
      result.traceTail += value + "\n";
  }
  return result;
}

std::string EndLine(uint32_t flags) {
  char text[128];
  std::snprintf(text, sizeof text,
                "UpdateFlash() pUpdateInfo->dwFlags=0x%04X  pUpdateInfo->dwFlagsSuccessful=0x%04X", flags,
                flags);
  return text;
}

// Image sizes and seeds of one card, per plan entry.
struct CardImages {
  uint32_t sizes[6];
  uint32_t seed;
};
// The update under test: a few blocks per image, so a whole run is some
// hundreds of programs and erases.
const CardImages kNewCard = {{0x4000, 20000, 17000, 24000, 16384, 30000}, 100};
// The update the flash held before: other contents, other lengths, so the
// new chain is laid over the old one at other block boundaries.
const CardImages kOldCard = {{0x4000, 40000, 16384, 16384, 50000, 16384}, 200};

struct CampaignCase {
  const char *name;
  sim::NandPart part;
  uint32_t badBlock;   // a factory bad block inside the chain
  bool earlierUpdate;  // the flash holds an earlier update; else it starts erased
  uint32_t stride;     // cut every Nth operation
  bool clean;          // clean cuts too (every fourth operation), not only torn ones
};

std::ostream &operator<<(std::ostream &os, const CampaignCase &c) {
  return os << c.name;
}

// A scratch folder with the card, the flash file and the flash left by the
// earlier update.
class PowerCutCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when the machine has it: the flash files are rewritten
    // for every cut point and need never reach a disk.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/qfu_campaign_XXXXXX";
    const char *dir = mkdtemp(tmpl.data());
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    ASSERT_EQ(mkdir((root_ + "/card").c_str(), 0755), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root_.c_str());
  }

  std::string FlashPath() const { return root_ + "/flash.bin"; }
  std::string BasePath() const { return root_ + "/base.bin"; }

  host::BoxConfig Box(const std::string &flashFile) const {
    host::BoxConfig box;
    host::RootEntry card;
    card.name = kCard;
    card.hostDir = root_ + "/card";
    box.fs.entries.push_back(card);
    box.nand.present = true;
    box.nand.part = part_;
    box.nand.flashFile = flashFile;
    for (uint32_t b : badBlocks_) box.nand.faults.AddFactoryBad(b);
    return box;
  }
  void UsePart(sim::NandPart part) {
    part_ = part;
    readerPart_ = part == sim::NandPart::kK9F5616 ? dumpreader::kPart16Bit32MB : dumpreader::kPart8Bit64MB;
  }

  // Writes the card: "flashing.txt" with mode, and the images of the set.
  // Every image written is remembered as a possible content of its session.
  void WriteCard(uint32_t mode, const CardImages &images, uint32_t set) {
    char config[64];
    std::snprintf(config, sizeof config, "mode 0x%X\n", mode);
    WriteBytes(root_ + "/card/flashing.txt", config);
    for (size_t i = 0; i < 6; ++i) {
      if (!(set & kPlan[i].flag)) continue;
      std::string bytes = Pattern(images.sizes[i], images.seed + static_cast<uint32_t>(i));
      WriteBytes(root_ + "/card/" + kPlan[i].file, bytes);
      card_[kPlan[i].file] = bytes;
      known_[kPlan[i].tag].insert(bytes + std::string(reinterpret_cast<const char *>(&kPlan[i].param), 4));
    }
  }

  // Runs the card's update to its end on a flash file.
  void CleanRun(const std::string &flashFile, uint32_t flags, RunResult *result) {
    *result = RunProgram(Box(flashFile), 0);
    ExpectFinished(*result, flags);
  }

  // Writes every image of the old card and runs it to its end on the base
  // flash: the box then holds a whole earlier update.
  void InstallEarlierUpdate() {
    WriteCard(0x3F, kOldCard, 0x3F);
    RunResult old;
    CleanRun(BasePath(), 0x3F, &old);
  }

  void ExpectFinished(const RunResult &r, uint32_t flags) {
    ASSERT_EQ(r.kind, RunResult::kFinished) << "status " << r.status;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.endLine, EndLine(flags)) << r.traceTail;
    EXPECT_EQ(r.message, "SW Update finished!") << r.traceTail;
    EXPECT_EQ(r.protocolFaults, 0u) << r.protocolText;
  }

  // The flash file as the independent reader sees it (mapped, not copied).
  std::optional<dumpreader::Dump> Flash() {
    mapped_ = std::make_unique<qfu::MappedFlash>(FlashPath(), true);
    std::string error;
    auto dump = dumpreader::Dump::View(mapped_->data(), mapped_->size(),
                                       dumpreader::Options{readerPart_, false}, &error);
    EXPECT_TRUE(dump.has_value()) << error;
    return dump;
  }

  // The flash holds the card's images: flash reader in block 0, then each
  // session of the chain with the image expected for its tag.
  void ExpectFlashHolds(const std::map<uint32_t, std::pair<std::string, uint32_t>> &sessions,
                        const std::string &flashReader, const std::string &context) {
    auto dump = Flash();
    ASSERT_TRUE(dump.has_value());
    const dumpreader::Extract reader = dump->ExtractFlashReader(static_cast<uint32_t>(flashReader.size()));
    EXPECT_TRUE(reader.ok && std::string(reader.bytes.begin(), reader.bytes.end()) == flashReader)
        << context << ": flash reader " << reader.error;
    const dumpreader::Chain chain = dump->Sessions();
    for (const auto &[tag, image] : sessions) {
      const dumpreader::Session *found = nullptr;
      for (const auto &s : chain.sessions)
        if (s.exact && s.tag == tag) {
          found = &s;
          break;
        }
      ASSERT_NE(found, nullptr) << context << ": no session " << dumpreader::TagText(tag);
      EXPECT_EQ(found->headerWord, image.second) << context << " " << dumpreader::TagText(tag);
      const dumpreader::Extract e = dump->ExtractSession(*found);
      EXPECT_TRUE(e.ok) << context << " " << dumpreader::TagText(tag) << ": " << e.error;
      EXPECT_TRUE(std::string(e.bytes.begin(), e.bytes.end()) == image.first)
          << context << ": " << dumpreader::TagText(tag) << " differs from its image";
    }
    const dumpreader::InfoBlock info = dump->ReadInfoBlock();
    EXPECT_TRUE(info.magicOk && info.agrees) << context << ": InfoBlock does not agree with the sessions";
  }

  // The chain the full update (mode 0x3F) leaves: eboot ends up in the WCE1
  // slot, since it is written after wince1 under the same tag.
  std::map<uint32_t, std::pair<std::string, uint32_t>> FullChain() {
    return {{kTagWce0, {card_["wince0.nb0"], 0x100000}},
            {kTagWce1, {card_["eboot.nb0"], 0x3F80000}},
            {kTagWce2, {card_["Zarnith_256M_0_t.mi"], 0}},
            {kTagWce3, {card_["Zarnith_256M_1_t.mi"], 0}}};
  }

  // The flash for a run: the earlier update's flash, or an erased one (the
  // simulated chip creates a missing file erased, with its factory marks).
  void FreshFlash() {
    mapped_.reset();
    if (access(FlashPath().c_str(), F_OK) == 0) {
      ASSERT_TRUE(qfu::RestoreFlash(BasePath(), FlashPath()));
    } else {
      std::string cmd = "cp '" + BasePath() + "' '" + FlashPath() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  // The erased flash of the box's part with its factory bad blocks, as the
  // simulated chip creates a missing flash file.
  void MakeErasedFlash(const std::string &path) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      host::BootBox(Box(path));
      host::ShutdownBox();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::string root_;
  std::unique_ptr<qfu::MappedFlash> mapped_;  // the flash under the reader's last view
  sim::NandPart part_ = sim::NandPart::kK9F5616;
  dumpreader::Part readerPart_ = dumpreader::kPart16Bit32MB;
  std::vector<uint32_t> badBlocks_;
  std::map<std::string, std::string> card_;
  std::map<uint32_t, std::set<std::string>> known_;  // tag -> image bytes + header word
  size_t claimedButUnreadable_ = 0;                  // headers over data that fails its ECC, after the cuts
};

// Every operation of the card's update cut, torn and clean, through the
// machinery of `qfu sweep` (tools/qfu/sweep/sweep.h), so that this campaign and the
// command can never disagree: after each cut no header or InfoBlock claims an
// image that is not whole, and the rerun finishes with the card's images in
// the flash byte for byte.
#ifndef QFU_CAMPAIGN_STRIDE_SCALE
#define QFU_CAMPAIGN_STRIDE_SCALE 1
#endif
// Every operation in the normal build; under a sanitizer every 8th.
constexpr uint32_t kStrideScale = QFU_CAMPAIGN_STRIDE_SCALE;

class FullUpdateCampaign : public PowerCutCampaign, public ::testing::WithParamInterface<CampaignCase> {
 protected:
  qfu::SweepOptions Options() {
    qfu::SweepOptions o;
    o.media = {root_ + "/card"};
    o.flash = BasePath();
    o.part = &qfu::PartByName(part_ == sim::NandPart::kK9F5616 ? "k9f5616" : "nand512");
    o.badBlocks = badBlocks_;
    o.jobs = 2;
    return o;
  }
  static std::string Failures(const qfu::SweepOptions &o, const qfu::SweepReport &report) {
    std::string text;
    for (const qfu::CutResult &r : report.cuts)
      if (r.cls != qfu::CutResult::kRecovered)
        text += "op " + std::to_string(r.op) + (r.clean ? " clean: " : " torn: ") + qfu::ClassName(r.cls) +
                ": " + r.what + ": " + r.detail + "\n  " + qfu::ReproduceCommand(o, r) + "\n";
    return text;
  }
};

TEST_P(FullUpdateCampaign, EveryCutLeavesOnlyWholeImagesAndTheRerunFinishesTheUpdate) {
  const CampaignCase &c = GetParam();
  UsePart(c.part);
  badBlocks_ = {c.badBlock};
  const auto started = std::chrono::steady_clock::now();
  if (c.earlierUpdate) {
    InstallEarlierUpdate();
    ASSERT_FALSE(HasFatalFailure());
  }
  WriteCard(0x3F, kNewCard, 0x3F);

  qfu::SweepOptions o = Options();
  o.stride = c.stride * kStrideScale;
  qfu::SweepReport report = qfu::RunSweep(o);
  ASSERT_GT(report.operations, 300u);
  EXPECT_EQ(report.cuts.size(), (report.operations - 1) / o.stride + 1);
  EXPECT_TRUE(report.AllRecovered()) << Failures(o, report);
  size_t cuts = report.cuts.size();
  if (c.clean) {
    o.torn = false;
    o.clean = true;
    o.stride = 4 * kStrideScale;
    report = qfu::RunSweep(o);
    EXPECT_EQ(report.cuts.size(), (report.operations - 1) / o.stride + 1);
    EXPECT_TRUE(report.AllRecovered()) << Failures(o, report);
    cuts += report.cuts.size();
  }
  EXPECT_EQ(access(BasePath().c_str(), F_OK) == 0, c.earlierUpdate)
      << "the sweep never writes its flash file";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  size_t unreadable = 0;
  for (const qfu::CutResult &r : report.cuts) unreadable += r.earlierClaimsDamaged;
  RecordProperty("cut_points", static_cast<int>(cuts));
  RecordProperty("flash_ops", static_cast<int>(report.operations));
  std::printf(
      "[ campaign ] %s: %u flash operations, %zu cuts, %zu earlier claims damaged (last sweep), %.2f s\n",
      c.name, report.operations, cuts, unreadable, seconds);
}

// The sweep must be able to fail. A header page in a block the update never
// reaches claims an image that is not whole: every cut is false complete (the
// initial flash holds it too: the sweep reports what the flash claims after
// each cut, whoever wrote it; only the images in the chain of the initial
// flash count as whole besides the card's). A block of the chain that no longer programs after the cut: no
// rerun can finish, every cut is not recovered.
TEST_F(FullUpdateCampaign, SweepReportsCutsThatDoNotRecover) {
  UsePart(sim::NandPart::kNand512W3A);
  const CardImages small = {{0x4000, 0x4000, 0x4000, 0x4000, 0x4000, 0x4000}, 7};
  WriteCard(0x4, small, 0x4);  // the flash reader alone: a few dozen operations
  MakeErasedFlash(BasePath());
  ASSERT_FALSE(HasFatalFailure());
  {
    // A WCE2 header (both tag words, 0x1000 bytes) in block 3000, outside the
    // chain where the boot loader looks, over readable pages that hold no
    // image of the card: a header that claims an image that is not whole.
    qfu::MappedFlash flash(BasePath(), true);
    ASSERT_NE(flash.data(), nullptr);
    uint8_t *page = flash.data() + size_t{3000} * dumpreader::kPagesPerBlock * dumpreader::kRawPageSize;
    const uint32_t words[4] = {kTagWce2, 0x1000, kTagWce2, 0};
    std::memcpy(page, words, sizeof words);
    std::memset(page + 16, 0, 512 - 16);
    for (int i = 1; i <= 8; ++i)
      std::memset(page + i * dumpreader::kRawPageSize, 0x5A, 512);  // no ECC marker
  }
  qfu::SweepOptions o = Options();
  o.stride = 5;
  qfu::SweepReport report = qfu::RunSweep(o);
  ASSERT_FALSE(report.cuts.empty());
  EXPECT_EQ(report.Count(qfu::CutResult::kFalseComplete), report.cuts.size()) << Failures(o, report);
  EXPECT_NE(report.cuts[0].detail.find("header WCE2 at 0x02EE0000"), std::string::npos)
      << report.cuts[0].detail;
  EXPECT_FALSE(report.AllRecovered());

  // Without the stray header, the same sweep recovers every cut; with block 0
  // failing every program after the cut, none does.
  ASSERT_EQ(unlink(BasePath().c_str()), 0);
  MakeErasedFlash(BasePath());
  report = qfu::RunSweep(o);
  EXPECT_TRUE(report.AllRecovered()) << Failures(o, report);
  o.faults = {"program-fail:block=0"};
  report = qfu::RunSweep(o);
  EXPECT_EQ(report.Count(qfu::CutResult::kRecovered), 0u);
  EXPECT_EQ(report.Count(qfu::CutResult::kNotRecovered), report.cuts.size()) << Failures(o, report);
  EXPECT_NE(qfu::ReproduceCommand(o, report.cuts[0]).find("--fault powercut:op=1; qfu run"),
            std::string::npos)
      << qfu::ReproduceCommand(o, report.cuts[0]);
}

// The sweep does not run every cut from the start: it takes each as a
// snapshot of one reference run of the update (the chip forks at the
// operation). A snapshot must be, byte for byte, the flash of a plain run with
// the same power-cut fault, or the sweep's reproduce command lines would not
// reproduce anything: held against plain runs for the first erases, data page
// programs, header page programs and the InfoBlock's erase and programs, torn
// and clean, over an earlier update (so that torn erases tear real data).
TEST_F(FullUpdateCampaign, ACutSnapshotIsTheFlashOfAPlainRunCutThere) {
  UsePart(sim::NandPart::kK9F5616);
  badBlocks_ = {5};
  InstallEarlierUpdate();
  ASSERT_FALSE(HasFatalFailure());
  WriteCard(0x3F, kNewCard, 0x3F);

  // The layout the update leaves: its header pages and the InfoBlock.
  FreshFlash();
  RunResult full;
  CleanRun(FlashPath(), 0x3F, &full);
  ASSERT_FALSE(HasFatalFailure());
  std::set<uint32_t> headerPages;
  uint32_t infoBlock = 0;
  {
    auto dump = Flash();
    ASSERT_TRUE(dump.has_value());
    for (const dumpreader::Session &ses : dump->Sessions().sessions)
      headerPages.insert(ses.headerAddress / kPage);
    infoBlock = dump->ReadInfoBlock().address / kBlock;
  }
  mapped_.reset();

  std::vector<sim::NandFault> cuts;
  for (uint32_t op = 1; op <= full.flashOps; ++op) {
    for (bool clean : {false, true}) {
      cuts.push_back(sim::PowerCutAt(op, clean));
    }
  }
  std::map<std::string, int> compared;
  const size_t taken =
      qfu::SnapshotCuts(Options(), cuts, [&](size_t i, const std::string &what, const std::string &snapshot) {
        const sim::NandFault &cut = cuts[i];
        const bool erase = what.rfind("erase of block ", 0) == 0;
        ASSERT_TRUE(erase || what.rfind("program of page ", 0) == 0) << what;
        const uint32_t where = static_cast<uint32_t>(std::stoul(what.substr(what.rfind(' ') + 1)));
        std::string kind = erase                     ? (where == infoBlock ? "InfoBlock erase" : "erase")
                           : where / 32 == infoBlock ? "InfoBlock program"
                           : headerPages.count(where) != 0 ? "header page program"
                                                           : "data page program";
        kind += cut.clean ? ", clean" : ", torn";
        if (compared[kind]++ >= 2 && cut.op != full.flashOps) return;
        FreshFlash();
        const RunResult plain = RunProgram(Box(FlashPath()), cut.op, cut.clean);
        ASSERT_EQ(plain.kind, RunResult::kPowerCut) << "op " << cut.op;
        EXPECT_TRUE(ReadFile(snapshot) == ReadFile(FlashPath()))
            << "op " << cut.op << " (" << kind << ", " << what
            << "): the snapshot differs from the plain run";
      });
  EXPECT_EQ(taken, cuts.size());
  for (const char *kind :
       {"erase", "data page program", "header page program", "InfoBlock erase", "InfoBlock program"})
    for (const char *how : {", torn", ", clean"})
      EXPECT_GE(compared[std::string(kind) + how], 1) << kind << how;
}

// Every cut starts from the initial flash, also when the slot's copy holds
// the whole update after the rerun of the cut before it: a stray header over
// pages that fail their ECC in the block where the last session begins
// (erased only late in the update) is listed as an earlier claim (this run
// did not program it) by each early cut, one after the other in one slot,
// and each still recovers.
TEST_F(FullUpdateCampaign, EveryCutStartsFromTheInitialFlash) {
  UsePart(sim::NandPart::kNand512W3A);
  WriteCard(0x3F, kNewCard, 0x3F);
  MakeErasedFlash(BasePath());
  ASSERT_FALSE(HasFatalFailure());
  FreshFlash();
  RunResult full;
  CleanRun(FlashPath(), 0x3F, &full);
  ASSERT_FALSE(HasFatalFailure());
  uint32_t last = 0;
  {
    auto dump = Flash();
    ASSERT_TRUE(dump.has_value());
    last = dump->Sessions().sessions.back().headerAddress;
  }
  mapped_.reset();
  {
    qfu::MappedFlash flash(BasePath(), true);
    ASSERT_NE(flash.data(), nullptr);
    uint8_t *page = flash.data() + size_t{last / kPage} * dumpreader::kRawPageSize;
    const uint32_t words[4] = {kTagWce2, 0x1000, kTagWce2, 0};
    std::memcpy(page, words, sizeof words);
    std::memset(page + 16, 0, 512 - 16);
    for (int i = 1; i <= 8; ++i) {
      uint8_t *data = page + i * dumpreader::kRawPageSize;
      std::memset(data, 0x5A, 512);
      std::memset(data + 512, 0x00, 15);  // ECC bytes that do not match
      data[512 + 15] = 0xFE;              // the ECC marker
    }
  }
  qfu::SweepOptions o = Options();
  o.jobs = 1;
  o.stride = 20;
  const qfu::SweepReport report = qfu::RunSweep(o);
  ASSERT_GE(report.cuts.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const qfu::CutResult &r = report.cuts[i];
    EXPECT_EQ(r.cls, qfu::CutResult::kRecovered) << "op " << r.op << ": " << r.detail;
    EXPECT_EQ(r.earlierClaimsDamaged, 1u) << "op " << r.op;
    EXPECT_NE(r.damaged.find("header WCE2 at"), std::string::npos) << r.damaged;
  }
}

// Most recovery runs are replays of a recorded run (the cut flash differs
// from the recorded one only where that run did not look): a sweep with
// replays classifies every cut as the same sweep that runs the box every time,
// with the same words, also where every rerun fails (block 0 no longer
// programs after the cut).
TEST_F(FullUpdateCampaign, ReplayedRerunsAgreeWithRealOnes) {
  UsePart(sim::NandPart::kK9F5616);
  badBlocks_ = {3};
  WriteCard(0x3F, kNewCard, 0x3F);
  qfu::SweepOptions o = Options();
  o.stride = 3 * kStrideScale;
  o.clean = true;
  for (const char *fault : {"", "program-fail:block=0"}) {
    o.faults.clear();
    if (*fault) o.faults.push_back(fault);
    o.replayReruns = true;
    o.checkReplays = 0;  // replays only: each is held against the real run below
    const qfu::SweepReport replayed = qfu::RunSweep(o);
    o.replayReruns = false;
    const qfu::SweepReport real = qfu::RunSweep(o);
    ASSERT_EQ(replayed.cuts.size(), real.cuts.size());
    // Enough replays that the comparison means something (about half of
    // the cuts where block 0 stops programming, most of them otherwise).
    EXPECT_GE(replayed.Replayed() * 3, replayed.cuts.size()) << fault;
    EXPECT_EQ(real.Replayed(), 0u);
    for (size_t i = 0; i < real.cuts.size(); ++i) {
      const qfu::CutResult &a = replayed.cuts[i], &b = real.cuts[i];
      EXPECT_TRUE(a.op == b.op && a.clean == b.clean && a.cls == b.cls && a.what == b.what &&
                  a.detail == b.detail && a.earlierClaimsDamaged == b.earlierClaimsDamaged)
          << fault << " op " << b.op << (b.clean ? " clean" : " torn") << ": replayed "
          << qfu::ClassName(a.cls) << " \"" << a.detail << "\", real " << qfu::ClassName(b.cls) << " \""
          << b.detail << "\"";
    }
    if (*fault) {
      EXPECT_EQ(real.Count(qfu::CutResult::kNotRecovered), real.cuts.size());
    }
  }
}

// A recorded rerun stands for runs on the same card only: once the card
// changes under a running sweep, no later cut replays the run recorded on the
// old card to a "recovered"; each meets the new bytes, which are not the
// images the sweep read at its start.
TEST_F(FullUpdateCampaign, ACardChangedDuringTheSweepIsNotReplayed) {
  UsePart(sim::NandPart::kK9F5616);
  WriteCard(0x3F, kNewCard, 0x3F);
  qfu::SweepOptions o = Options();
  o.jobs = 1;  // one slot: a cut starts only after the one before is reported
  o.stride = 25;  // in every build: the case needs cuts after the change
  o.checkReplays = 0;
  const std::string image = root_ + "/card/wince0.nb0";
  o.progress = [&](size_t done, size_t, size_t) {
    if (done != 3) return;
    std::string bytes = ReadFile(image);
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    WriteBytes(image, bytes);
  };
  const qfu::SweepReport report = qfu::RunSweep(o);
  ASSERT_GT(report.cuts.size(), 6u);
  EXPECT_GT(report.Replayed(), 0u) << "cuts before the change replay";
  for (size_t i = 3; i < report.cuts.size(); ++i)
    EXPECT_NE(report.cuts[i].cls, qfu::CutResult::kRecovered) << "op " << report.cuts[i].op;
}

// A recorded run tells whether a run from another flash would repeat it:
// from a flash that differs only in a page the run erased before looking at
// it, the replay leaves byte for byte what running the box leaves; a flash
// that differs in a page the run read is not replayed.
TEST_F(FullUpdateCampaign, ARerunRecordIsReplayedOnlyWhereTheRunWouldRepeat) {
  UsePart(sim::NandPart::kK9F5616);
  WriteCard(0x3F, kNewCard, 0x3F);
  MakeErasedFlash(BasePath());
  ASSERT_FALSE(HasFatalFailure());
  // Page 33 (block 1, after its first page) gets bytes the update never reads:
  // it erases block 1 before it looks at anything but the first page.
  std::string other = ReadFile(BasePath());
  std::memset(&other[size_t{33} * dumpreader::kRawPageSize], 0x00, 512);
  WriteBytes(FlashPath(), ReadFile(BasePath()));
  ASSERT_FALSE(HasFatalFailure());

  int status = -1;
  const std::string bytes = InChild(
      [&] {
        host::BoxConfig box = Box(FlashPath());
        box.nand.recordTouches = true;
        host::BootBox(box);
        host::RunUpdaterProgram();
        return qfu::EncodeRerunRecord(qfu::RecordRerun(host::NandFlash(), "done"));
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  qfu::RerunRecord record;
  ASSERT_TRUE(qfu::DecodeRerunRecord(bytes, &record));
  EXPECT_EQ(record.outcome, "done");
  const std::vector<uint32_t> &depended = record.touches.dependedOn;
  ASSERT_TRUE(std::find(depended.begin(), depended.end(), 33u) == depended.end());
  ASSERT_FALSE(depended.empty());

  auto raw = [](std::string &flash) { return reinterpret_cast<uint8_t *>(&flash[0]); };
  std::string replayed = other;
  ASSERT_TRUE(qfu::RerunWouldRepeat(record, raw(replayed), replayed.size()));
  qfu::ApplyRerun(record, raw(replayed), replayed.size());
  WriteBytes(FlashPath(), other);
  RunResult run;
  CleanRun(FlashPath(), 0x3F, &run);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(replayed == ReadFile(FlashPath())) << "the replay leaves another flash than the run";

  for (uint32_t page : {depended.front(), depended.back()}) {
    std::string read = other;
    read[size_t{page} * dumpreader::kRawPageSize + 7] ^= 0x10;
    EXPECT_FALSE(qfu::RerunWouldRepeat(record, raw(read), read.size())) << "page " << page << " was read";
  }
}

// A second power cut during the recovery run (at several points of its own)
// and then a third, uncut run: the box still ends with the whole update.
TEST_F(FullUpdateCampaign, SecondCutDuringTheRecoveryRunStillRecovers) {
  UsePart(sim::NandPart::kK9F5616);
  badBlocks_ = {4};
  WriteCard(0x3F, kNewCard, 0x3F);
  qfu::SweepOptions o = Options();
  o.stride = 97;
  o.clean = true;
  for (uint32_t second : {1u, 2u, 40u, 201u, 333u}) {
    o.secondCut = second;
    const qfu::SweepReport report = qfu::RunSweep(o);
    EXPECT_TRUE(report.AllRecovered()) << "second cut at op " << second << "\n" << Failures(o, report);
  }
}

// "mode 2" on a box that holds a whole earlier update: the new kernel image
// (as many blocks as the old one) is written over WCE0, the WCE1 session is
// kept, both root applications are written behind it. Cuts fall in the WCE0
// rewrite, where the kept session lies right behind the blocks being written.
TEST_F(PowerCutCampaign, ModeTwoCutDuringWince0RewriteKeepsTheWince1Session) {
  UsePart(sim::NandPart::kK9F5616);
  badBlocks_ = {9};
  InstallEarlierUpdate();
  ASSERT_FALSE(HasFatalFailure());
  const std::string keptFlashReader = card_["flashreader.nb0"];
  const std::string keptEboot = card_["eboot.nb0"];

  const CardImages update = {{0, 36000, 0, 0, 20000, 17000}, 300};
  ASSERT_EQ((update.sizes[1] + kPage + kBlock - 1) / kBlock,
            (kOldCard.sizes[1] + kPage + kBlock - 1) / kBlock)
      << "the new WCE0 takes as many blocks as the old one";
  WriteCard(0x2, update, 0x32);
  const std::map<uint32_t, std::pair<std::string, uint32_t>> expected = {
      {kTagWce0, {card_["wince0.nb0"], 0x100000}},
      {kTagWce1, {keptEboot, 0x3F80000}},
      {kTagWce2, {card_["Zarnith_256M_0_t.mi"], 0}},
      {kTagWce3, {card_["Zarnith_256M_1_t.mi"], 0}}};

  // Where the kept session lies, by the reader.
  uint32_t keptStart = 0, keptEnd = 0;
  {
    qfu::MappedFlash base(BasePath(), true);
    std::string error;
    auto dump =
        dumpreader::Dump::View(base.data(), base.size(), dumpreader::Options{readerPart_, false}, &error);
    ASSERT_TRUE(dump.has_value()) << error;
    for (const auto &session : dump->Sessions().sessions)
      if (session.exact && session.tag == kTagWce1) {
        keptStart = session.headerAddress;
        keptEnd = session.endAddress;
      }
    ASSERT_GT(keptEnd, keptStart);
  }

  FreshFlash();
  RunResult clean;
  CleanRun(FlashPath(), 0x32, &clean);
  ASSERT_FALSE(HasFatalFailure());
  ExpectFlashHolds(expected, keptFlashReader, "clean run");

  // Operation 1 erases the InfoBlock; then the WCE0 session: an erase per
  // block, a main-area and a spare-area program per data page and for the
  // header page, which comes last.
  const uint32_t pages = (update.sizes[1] + kPage - 1) / kPage;
  const uint32_t blocks = (update.sizes[1] + kPage + kBlock - 1) / kBlock;
  const uint32_t wce0Last = 1 + blocks + 2 * (pages + 1);
  ASSERT_LT(wce0Last, clean.flashOps);
  // Each cut: (operation, clean). Besides the WCE0 rewrite, cuts that leave
  // an InfoBlock for the check to read: the first erase not done (the old
  // InfoBlock over the old chain) and the new InfoBlock's two programs torn.
  std::vector<std::pair<uint32_t, bool>> cuts = {{1, true}};
  for (uint32_t op = 1; op < wce0Last - 1; op += 7) cuts.push_back({op, false});
  cuts.push_back({wce0Last - 1, false});  // the header page's main area
  cuts.push_back({wce0Last, false});      // its spare area
  cuts.push_back({static_cast<uint32_t>(clean.flashOps) - 1, false});
  cuts.push_back({static_cast<uint32_t>(clean.flashOps), false});

  const size_t rawBlock = size_t{dumpreader::kRawPageSize} * dumpreader::kPagesPerBlock;
  for (const auto &[cutAt, cleanCut] : cuts) {
    FreshFlash();
    host::BoxConfig box = Box(FlashPath());
    box.nand.faults.Add(sim::PowerCutAt(cutAt, cleanCut));
    const qfu::sweeper::BoxRun cut = qfu::sweeper::RunBox(box);
    ASSERT_EQ(cut.kind, qfu::sweeper::BoxRun::kCut) << "cut at op " << cutAt << ": " << cut.detail;
    {
      // No header page and no InfoBlock entry claims an image that is not
      // whole, by the sweep's own check.
      auto dump = Flash();
      ASSERT_TRUE(dump.has_value());
      qfu::CutResult r;
      const qfu::sweeper::Touched claims = qfu::sweeper::StandingClaims(cut.claims, cut.cutWhat, cleanCut);
      EXPECT_EQ(qfu::sweeper::FalseComplete(known_, *dump, claims, &r), "") << "cut at op " << cutAt;
      claimedButUnreadable_ += r.earlierClaimsDamaged;
      qfu::MappedFlash base(BasePath(), true);
      const size_t from = keptStart / kBlock * rawBlock, to = keptEnd / kBlock * rawBlock;
      EXPECT_EQ(std::memcmp(base.data() + from, mapped_->data() + from, to - from), 0)
          << "cut at op " << cutAt << ": the WCE0 rewrite touched the kept WCE1 session";
    }
    RunResult rerun = RunProgram(Box(FlashPath()), 0);
    SCOPED_TRACE("cut at op " + std::to_string(cutAt));
    ExpectFinished(rerun, 0x32);
    ExpectFlashHolds(expected, keptFlashReader, "rerun after cut at op " + std::to_string(cutAt));
    if (HasFailure()) break;
  }
  std::printf(
      "[ campaign ] mode 2: %llu flash operations, %zu cut points (WCE0 rewrite: ops 1..%u), %zu claimed "
      "but unreadable\n",
      static_cast<unsigned long long>(clean.flashOps), cuts.size(), wce0Last, claimedButUnreadable_);
}

// Every operation torn (and every fourth one clean too) on an erased flash of
// each bus width; on a flash holding an earlier update, a stride of torn cuts.
const CampaignCase kCases[] = {
    {"K9F5616_16bit_erased_bad3", sim::NandPart::kK9F5616, 3, false, 1, true},
    {"K9F5616_16bit_earlier_update_bad5", sim::NandPart::kK9F5616, 5, true, 7, false},
    {"NAND512_8bit_erased_bad6", sim::NandPart::kNand512W3A, 6, false, 1, true},
    {"NAND512_8bit_earlier_update_bad2", sim::NandPart::kNand512W3A, 2, true, 5, false},
};
INSTANTIATE_TEST_SUITE_P(BothBuses, FullUpdateCampaign, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CampaignCase> &p) { return p.param.name; });

}  // namespace
