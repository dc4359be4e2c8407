// One run of the updater on a box in a child process (see sweep/box.h).
#include "tools/qfu/sweep/box.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <utility>

#include "host/nand_bus.h"
#include "host/program.h"
#include "host/windows.h"
#include "sim/nand_faults.h"
#include "tools/qfu/rerun_record.h"
#include "tools/qfu/sweep/process.h"

namespace qfu::sweeper {

namespace {

// Set in a box child: at a power cut, the blocks the run touched, erased and
// made claims in go to the report pipe (stderr) before the process ends.
void ReportBlocksAtCut() {
  const struct {
    const char *key;
    BlockSet which;
  } sets[] = {
      {"touched ", BlockSet::kTouched}, {"claims ", BlockSet::kClaims}, {"erased ", BlockSet::kErased}};
  for (const auto &set : sets) {
    char buf[4096];
    size_t at = 0;
    PutText(buf, sizeof buf, &at, set.key);
    at += PutBlocks(host::NandFlash(), set.which, buf + at, sizeof buf - at - 1);
    buf[at++] = '\n';
    if (write(2, buf, at) < 0) _exit(4);
  }
}

}  // namespace

std::string RerunOutcome(bool finishedMessage, size_t protocolFaults) {
  return std::string(finishedMessage ? "1 " : "0 ") + std::to_string(protocolFaults);
}

// The child reports in lines ("ops N", "faults N", "touched RANGES",
// "message TEXT", "error TEXT"; at a cut the chip's "simulated power cut
// during WHAT" and "touched", "claims" and "erased" RANGES); with `record`, a finished run sends its
// RerunRecord after them, then a newline and a last line "record LENGTH".
BoxRun RunBox(host::BoxConfig box, bool record) {
  box.nand.recordTouches = record;
  BoxRun result;
  PipedChild c;
  try {
    c = ForkPiped();
  } catch (const std::exception &e) {
    result.detail = e.what();
    return result;
  }
  if (c.pid == 0) {
    // The chip names a power cut on stderr: it goes to the parent too.
    close(c.in);
    dup2(c.out, 2);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    std::ostringstream out;
    sim::NandChip::SetPowerCutHook(&ReportBlocksAtCut);
    try {
      host::BootBox(box);
    } catch (const std::exception &e) {
      out << "error " << OneLine(e.what()) << "\n";
      ReportAndExit(c.out, out.str(), 3);
    }
    host::RunUpdaterProgram();
    out << "ops " << host::NandFlash().TotalPrograms() + host::NandFlash().TotalErases() << "\n";
    out << "faults " << host::NandProtocolFaultCount() << "\n";
    out << "reads " << host::NandFlash().TotalReads() << "\n";
    for (const auto &set :
         {std::make_pair("touched ", BlockSet::kTouched), std::make_pair("claims ", BlockSet::kClaims)}) {
      char blocks[4096];
      out << set.first << std::string(blocks, PutBlocks(host::NandFlash(), set.second, blocks, sizeof blocks))
          << "\n";
    }
    if (box.nand.recordOps) {
      for (const auto &log : {std::make_pair("oplog", &host::NandFlash().OpLog()),
                              std::make_pair("readlog", &host::NandFlash().ReadLog())}) {
        out << log.first;
        for (uint32_t v : *log.second) out << ' ' << v;
        out << "\n";
      }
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
    ReportAndExit(c.out, out.str(), 0);
  }
  close(c.out);
  int status = 0;
  std::string data = CollectReport(c.in, c.pid, &status);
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
    } else if (key == "reads") {
      result.reads = std::stoull(value);
    } else if (key == "oplog" || key == "readlog") {
      std::vector<uint32_t> &log = key == "oplog" ? result.opLog : result.readLog;
      std::istringstream values(value);
      for (uint32_t v; values >> v;) log.push_back(v);
    } else if (key == "faults") {
      result.protocolFaults = std::stoull(value);
    } else if (key == "message") {
      result.finishedMessage = value == "SW Update finished!";
    } else if (key == "error") {
      result.detail = value;
    } else if (key == "claims") {
      result.claims.AddText(value);
    } else if (key == "erased") {
      result.erased.AddText(value);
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

}  // namespace qfu::sweeper
