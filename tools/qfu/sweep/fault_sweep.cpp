// qfu sweep --inject: the sweep that runs the fault cases (see
// sweep/fault_sweep.h). Each case is a child process forked from this
// (single-threaded) one with a slot of its own (a private copy of the
// initial flash): it runs the box (more children), judges, restores the
// blocks the runs touched and sends its result as one line.
#include "tools/qfu/sweep/fault_sweep.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "tools/qfu/cli.h"
#include "tools/qfu/flash_report.h"
#include "tools/qfu/sweep/cuts.h"
#include "tools/qfu/sweep/judge.h"
#include "tools/qfu/sweep/process.h"
#include "tools/qfu/sweep/setup.h"
#include "tools/qfu/sweep/shard.h"

namespace qfu {

namespace {

using namespace sweeper;

// One tab-separated line of eight fields ending in a newline. Decode reads the same fields in the
// same order, so the two must change together.
std::string Encode(const FaultResult &r) {
  std::ostringstream out;
  out << r.kind << '\t' << r.at << '\t' << static_cast<int>(r.cls) << '\t' << OneLine(r.fault) << '\t'
      << OneLine(r.rerunFault) << '\t' << OneLine(r.what) << '\t' << OneLine(r.detail) << '\t'
      << r.earlierClaimsDamaged << '\n';
  return out.str();
}

// Rejects a line that does not have exactly eight fields, a class outside 0..kClasses-1 or a kind
// beyond InjectKinds(). finish calls it on the data after the two-character restore flag.
bool Decode(const std::string &line, FaultResult *r) {
  const std::vector<std::string> f = SplitTabs(line);
  if (f.size() != 8) return false;
  r->kind = static_cast<uint16_t>(std::stoul(f[0]));
  r->at = static_cast<uint32_t>(std::stoul(f[1]));
  const int cls = std::stoi(f[2]);
  if (cls < 0 || cls >= FaultResult::kClasses || r->kind >= InjectKinds().size()) return false;
  r->cls = static_cast<FaultResult::Class>(cls);
  r->fault = f[3];
  r->rerunFault = f[4];
  r->what = f[5];
  r->detail = f[6];
  r->earlierClaimsDamaged = static_cast<uint32_t>(std::stoul(f[7]));
  return true;
}

// The update without fault: its operations and page reads, and whether the
// initial flash's directory agreed with its sessions.
FaultAxes ListAxes(Setup *s) {
  // The run without a fault lists every operation and page read. If either log is shorter than its
  // count, the cases could not cover every place, so the sweep stops.
  const BoxRun count = CountingRun(s, true);
  FaultAxes axes;
  axes.ops = count.opLog;
  axes.reads = count.reads;
  axes.readPages = count.readLog;
  if (axes.ops.size() != count.ops || axes.readPages.size() != count.reads)
    throw Failure(kExitFailed, "the update's operations could not be listed");
  // Records whether the base flash's directory agreed with its sessions before the update; a case
  // can be judged boot lost only from an agreeing start.
  MappedFlash m(s->base, false);
  std::string error;
  auto dump = dumpreader::Dump::View(m.data(), m.size(), s->dumpOptions, &error);
  if (!dump) throw InputError("flash: " + error);
  axes.directoryAgreed = InspectFlash(*dump, false).info.agrees;
  return axes;
}

}  // namespace

// Lists the places, turns them into jobs, then runs up to o.jobs cases at once. Each case runs in
// a forked child on a slot's private copy of the base flash. The parent collects the children's
// result lines through pipes, and the cases are sorted once all are done.
FaultReport RunFaultSweep(const SweepOptions &o) {
  FaultReport report;
  report.kinds = ParseInjectKinds(o.inject);
  Setup s = Prepare(o);
  try {
    const FaultAxes axes = ListAxes(&s);
    report.operations = static_cast<uint32_t>(axes.ops.size());
    report.reads = axes.reads;
    // A read-log entry with the kReadOfErased bit set is a read of an erased page.
    for (uint32_t read : axes.readPages) report.erasedReads += (read & kReadOfErased) != 0;
    report.earlierUpdate = s.earlierUpdate;
    report.directoryAgreed = axes.directoryAgreed;
    if (o.shardCount) {
      std::string kinds;
      for (size_t k : report.kinds) kinds += std::string(",") + InjectKinds()[k].name;
      // The swept kinds are appended to the digest, so shards of sweeps with different --inject
      // lists do not match.
      report.digest = SweepDigest(o, s) + "-inject" + kinds;
    }
    const std::vector<FaultJob> jobs = FaultJobs(report.kinds, axes.ops, axes.readPages, o.stride,
                                                 o.erasedReadStride, o.shardIndex, o.shardCount);

    // Each slot has its own copy of the base flash. A case restores its copy before exiting, so
    // the next case in that slot starts from the initial flash.
    const unsigned slots = o.jobs ? o.jobs : 1;
    std::vector<std::string> copies(slots);
    for (unsigned i = 0; i < slots; ++i) {
      copies[i] = s.workDir + "/copy" + std::to_string(i) + ".bin";
      if (!CopyFile(s.base, copies[i])) throw Failure(kExitFailed, "cannot copy the flash to " + copies[i]);
    }
    const MappedFlash base(s.base, false);
    if (base.data() == nullptr) throw Failure(kExitFailed, "cannot map the flash " + s.base);
    IgnorePipe ignorePipe;

    // A slot's state: the child's pid, the read end of its pipe, the index of its job and the
    // bytes read so far. An fd of -1 marks a free slot.
    struct Running {
      pid_t pid = -1;
      int fd = -1;
      size_t job = 0;
      std::string data;
    };
    std::vector<Running> running(slots);
    size_t next = 0, failed = 0;
    // The child reads jobs[next] from its forked memory before the parent increments next. The "1
    // "/"0 " prefix tells the parent whether the child's block restore succeeded. On an exception
    // the child reports a tool failure and marks every block touched, so the whole copy is
    // restored.
    auto start = [&](unsigned slot) {
      std::vector<int> others;
      for (const Running &r : running) others.push_back(r.fd);
      const PipedChild c = ForkPiped(others);
      if (c.pid == 0) {
        close(c.in);
        FaultResult r;
        Touched touched;
        try {
          const MappedFlash m(copies[slot], true);
          if (m.data() == nullptr) throw std::runtime_error("cannot map " + copies[slot]);
          r = JudgeFault(o, s, axes, jobs[next], copies[slot], m, base, &touched);
        } catch (const std::exception &e) {
          r.kind = jobs[next].kind;
          r.at = jobs[next].at;
          r.cls = FaultResult::kToolFailure;
          r.detail = e.what();
          touched.all = true;
        }
        const bool restored = RestoreBlocks(s.base, copies[slot], touched);
        ReportAndExit(c.out, (restored ? "1 " : "0 ") + Encode(r), 0);
      }
      close(c.out);
      // The parent closes its write end, so the pipe reaches end of file once the child exits, and
      // that end of file triggers finish.
      running[slot] = Running{c.pid, c.in, next++, {}};
    };
    // If the line cannot be decoded, or the child did not report a successful restore, the parent
    // restores the whole copy itself. An undecodable line becomes a tool-failure result for that
    // job, since a default FaultResult has class kToolFailure.
    auto finish = [&](unsigned slot) {
      Running &w = running[slot];
      close(w.fd);
      w.fd = -1;
      WaitFor(w.pid);
      FaultResult r;
      const bool ok = w.data.size() > 2 && Decode(w.data.substr(2), &r);
      if (!ok || w.data.rfind("1 ", 0) != 0) RestoreFlash(s.base, copies[slot]);
      if (!ok) {
        r = FaultResult();
        r.kind = jobs[w.job].kind;
        r.at = jobs[w.job].at;
        r.fault = CaseFault(jobs[w.job], axes.ops);
        r.detail = "the sweep's process for the case ended without a result";
      }
      if (r.cls != FaultResult::kFinished && r.cls != FaultResult::kRefusedUntouched &&
          r.cls != FaultResult::kRecovers)
        ++failed;
      report.cases.push_back(std::move(r));
      if (o.progress) o.progress(report.cases.size(), jobs.size(), failed);
    };
    // Fills free slots, waits on the busy ones and reads what arrives. The loop ends when no slot
    // is busy, which happens only after every job has started.
    for (;;) {
      for (unsigned i = 0; i < slots && next < jobs.size(); ++i)
        if (running[i].fd < 0) start(i);
      std::vector<pollfd> polls;
      std::vector<unsigned> polled;
      for (unsigned i = 0; i < slots; ++i) {
        if (running[i].fd < 0) continue;
        polls.push_back({running[i].fd, POLLIN, 0});
        polled.push_back(i);
      }
      if (polls.empty()) break;
      if (poll(polls.data(), polls.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw Failure(kExitFailed, "poll failed");
      }
      for (size_t k = 0; k < polls.size(); ++k) {
        if (polls[k].revents == 0) continue;
        Running &w = running[polled[k]];
        char buf[8192];
        // A read of 0 bytes (end of file), or an error other than EINTR, ends the slot through
        // finish.
        const ssize_t n = read(w.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          w.data.append(buf, static_cast<size_t>(n));
          continue;
        }
        finish(polled[k]);
      }
    }
  } catch (...) {
    // The work directory is removed on any exception, and the exception is then passed on.
    RemoveWorkDir(s.workDir);
    throw;
  }
  RemoveWorkDir(s.workDir);
  // Results arrive in completion order; the stable sort orders them by kind, then by place.
  std::stable_sort(report.cases.begin(), report.cases.end(), [](const FaultResult &a, const FaultResult &b) {
    return a.kind != b.kind ? a.kind < b.kind : a.at < b.at;
  });
  return report;
}

}  // namespace qfu
