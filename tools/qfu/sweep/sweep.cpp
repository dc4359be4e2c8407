// qfu sweep: the worker processes that check the cuts, and the sweep that
// drives them and the reference run (see sweep.h).
#include "tools/qfu/sweep/sweep.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>

#include "tools/qfu/cli.h"
#include "tools/qfu/rerun_record.h"
#include "tools/qfu/sweep/check.h"
#include "tools/qfu/sweep/cuts.h"
#include "tools/qfu/sweep/flash.h"
#include "tools/qfu/sweep/process.h"
#include "tools/qfu/sweep/reference.h"
#include "tools/qfu/sweep/setup.h"
#include "tools/qfu/sweep/shard.h"

namespace qfu {

namespace {

using namespace sweeper;

// A result on a worker's pipe: one line of tab-separated fields.
std::string Encode(const CutResult &r) {
  // Writes the fields in the order Decode reads them. OneLine is applied to the free-text fields
  // before they are joined with tabs. The two replay flags share the last field as bits: replayed
  // adds 1 and replayChecked adds 2, so a replayed and checked cut sends 3.
  std::ostringstream out;
  out << r.op << '\t' << (r.clean ? 1 : 0) << '\t' << static_cast<int>(r.cls) << '\t' << OneLine(r.what)
      << '\t' << OneLine(r.detail) << '\t' << r.earlierClaimsDamaged << '\t' << OneLine(r.damaged) << '\t'
      << (r.replayed ? 1 : 0) + (r.replayChecked ? 2 : 0) << '\n';
  return out.str();
}

bool Decode(const std::string &line, CutResult *r) {
  const std::vector<std::string> f = SplitTabs(line);
  // A line is accepted only with exactly eight fields, the count Encode writes.
  if (f.size() != 8) return false;
  r->op = static_cast<uint32_t>(std::stoul(f[0]));
  r->clean = f[1] == "1";
  r->cls = static_cast<CutResult::Class>(std::stoi(f[2]));
  r->what = f[3];
  r->detail = f[4];
  r->earlierClaimsDamaged = static_cast<uint32_t>(std::stoul(f[5]));
  r->damaged = f[6];
  // The bits are split back out of the last field: 3 sets both flags, 2 sets only replayChecked,
  // and 0 sets neither.
  const int replay = std::stoi(f[7]);
  r->replayed = (replay & 1) != 0;
  r->replayChecked = (replay & 2) != 0;
  return true;
}

}  // namespace

SweepReport RunSweep(const SweepOptions &o) {
  Setup s = Prepare(o);
  SweepReport report;
  try {
    // The operation count has to come first, because both the stride check and the cut list depend
    // on it. With 4 operations, --stride 4 or 5 is rejected, while a stride of 0 or 1 always
    // passes.
    report.operations = CountOperations(&s);
    if (o.stride > 1 && o.stride >= report.operations) {
      throw UsageError("--stride " + std::to_string(o.stride) + " is not below the update's " +
                       std::to_string(report.operations) +
                       " flash operations: it would cut only operation 1");
    }
    report.earlierUpdate = s.earlierUpdate;
    // The digest is computed only when --shard is given (shardCount nonzero), so parts can be
    // matched at merge time.
    if (o.shardCount) report.digest = SweepDigest(o, s);
    const std::vector<Job> jobs = CutList(o, report.operations);

    // One slot (a private copy of the initial flash) per parallel cut.
    const unsigned slots = o.jobs ? o.jobs : 1;
    std::vector<std::string> copies(slots);
    for (unsigned i = 0; i < slots; ++i) {
      copies[i] = s.workDir + "/copy" + std::to_string(i) + ".bin";
      CopyFlash(s.base, copies[i]);
    }
    // The faults are built in job order, so index j of cuts is the fault for jobs[j] that the
    // reference is given.
    std::vector<sim::NandFault> cuts;
    for (const Job &j : jobs) {
      cuts.push_back(sim::PowerCutAt(j.op, j.clean));
    }
    IgnorePipe ignorePipe;
    // A worker process per slot, forked from this (single-threaded) process
    // and kept for the whole sweep, checks each cut the reference leaves in
    // its slot ("JOB\tWHAT\tTOUCHED" in; out an encoded result led by "1 "
    // when it restored the copy, "0 " when it could not) with one mapping of
    // its copy throughout: the copy's page tables are built once, not per cut.
    struct Worker {
      pid_t pid = -1;
      int in = -1;   // write: jobs
      int out = -1;  // read: results
      std::string pending;
      long job = -1;  // the job it checks; -1 idle
    };
    std::vector<Worker> workers(slots);
    ReferenceProcess ref;
    // Runs in the forked child. It exits 0 when its job pipe reaches end of file or fails, and
    // exits 2 on a line that does not have four fields. An exception from CheckCut becomes a
    // default result carrying the message as detail. Replays are kept only with --replay-reruns
    // and no second cut. After each cut, the touched blocks are restored from the base, and the "1
    // "/"0 " prefix reports whether that worked.
    auto runWorker = [&](unsigned slot, int in, int out) {
      const MappedFlash m(copies[slot], true);
      Replays replays;
      Replays *replay = o.replayReruns && o.secondCut == 0 ? &replays : nullptr;
      std::string pending;
      char buf[8192];
      for (;;) {
        size_t eol;
        while ((eol = pending.find('\n')) == std::string::npos) {
          const ssize_t n = read(in, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) _exit(0);
          pending.append(buf, static_cast<size_t>(n));
        }
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        // JOB \t WHAT \t TOUCHED \t CLAIMS
        const std::vector<std::string> f = SplitTabs(line);
        if (f.size() != 4) _exit(2);
        const Job &job = jobs.at(std::stoul(f[0]));
        Touched touched, claims;
        touched.AddText(f[2]);
        claims.AddText(f[3]);
        CutResult r;
        try {
          r = CheckCut(o, s, copies[slot], m, job.op, job.clean, f[1], claims, &touched, replay);
        } catch (const std::exception &e) {
          r = CutResult();
          r.op = job.op;
          r.clean = job.clean;
          r.detail = e.what();
        }
        const bool restored = RestoreBlocks(s.base, copies[slot], touched);
        const std::string text = (restored ? "1 " : "0 ") + Encode(r);
        WriteLine(out, text.data(), text.size());
      }
    };
    // The descriptors of the reference and of every worker are passed to ForkPiped, including -1
    // for those not yet started. The ends are swapped by role: the parent writes jobs to c.out and
    // reads results from c.in.
    auto startWorker = [&](unsigned slot) {
      std::vector<int> others = {ref.reportFd, ref.freeFd};
      for (const Worker &w : workers) others.insert(others.end(), {w.in, w.out});
      const PipedChild c = ForkPiped(others);
      if (c.pid == 0) {
        runWorker(slot, c.in, c.out);
        _exit(0);
      }
      Worker &w = workers[slot];
      w.pid = c.pid;
      w.in = c.out;
      w.out = c.in;
      w.pending.clear();
      w.job = -1;
    };
    // The workers are forked before the reference, so at this point ref's descriptors are still
    // unset. The reference is then started with every worker's descriptors.
    for (unsigned i = 0; i < slots; ++i) startWorker(i);
    {
      std::vector<int> workerFds;
      for (const Worker &w : workers) workerFds.insert(workerFds.end(), {w.in, w.out});
      ref = StartReference(s, copies, cuts, workerFds);
    }

    // record ignores a job index that is out of range or already reported, so each job yields at
    // most one result. failed counts every result that is not kRecovered, and this count is passed
    // to progress.
    std::vector<bool> reported(jobs.size(), false);
    std::string refError, pending;
    bool refOpen = true;
    size_t failed = 0;
    auto record = [&](CutResult r, uint32_t job) {
      if (job >= jobs.size() || reported[job]) return;
      reported[job] = true;
      if (r.cls != CutResult::kRecovered) ++failed;
      report.cuts.push_back(std::move(r));
      if (o.progress) o.progress(report.cuts.size(), jobs.size(), failed);
    };
    // A copy the worker could not restore is rebuilt whole from the base. Only then is the slot
    // number written to the reference's free pipe, as its raw four bytes.
    auto freeSlot = [&](uint32_t slot, bool restored) {
      if (!restored) RestoreFlash(s.base, copies[slot]);
      WriteLine(ref.freeFd, reinterpret_cast<const char *>(&slot), sizeof slot);
    };
    auto failJob = [&](uint32_t job, const std::string &why) {
      CutResult r;
      r.op = jobs[job].op;
      r.clean = jobs[job].clean;
      r.detail = why;
      record(r, job);
    };
    auto busy = [&] {
      for (const Worker &w : workers)
        if (w.job >= 0) return true;
      return false;
    };

    // The loop runs until the reference's report pipe is closed and no worker holds a job. The
    // poll entries are the reference first (while it is open), then each busy worker. `at` walks
    // the entries in that same order, and polled maps each worker entry to its slot.
    while (refOpen || busy()) {
      std::vector<pollfd> polls;
      std::vector<unsigned> polled;  // the slot of each worker entry
      if (refOpen) polls.push_back({ref.reportFd, POLLIN, 0});
      for (unsigned i = 0; i < slots; ++i) {
        if (workers[i].job < 0) continue;
        polls.push_back({workers[i].out, POLLIN, 0});
        polled.push_back(i);
      }
      if (poll(polls.data(), polls.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw Failure(kExitFailed, "poll failed");
      }
      size_t at = 0;
      if (refOpen) {
        if (polls[at].revents != 0) {
          char buf[8192];
          // A read of 0, or an error other than EINTR, closes the report pipe. Lines already
          // buffered are still parsed below.
          const ssize_t n = read(ref.reportFd, buf, sizeof buf);
          if (n > 0) {
            pending.append(buf, static_cast<size_t>(n));
          } else if (n == 0 || errno != EINTR) {
            refOpen = false;
            close(ref.reportFd);
            ref.reportFd = -1;
          }
          size_t eol;
          while ((eol = pending.find('\n')) != std::string::npos) {
            const ReferenceLine line = ParseReferenceLine(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            // A cut for a known, idle slot is sent to that slot's worker. A lost snapshot, or a
            // cut for a busy slot, fails the job. The slot is freed only if its worker is idle, so
            // a busy worker keeps its slot. An error line is kept to explain any unreported jobs
            // at the end. Lines for an unknown job or slot are dropped.
            const bool known = line.job < jobs.size() && line.slot < slots;
            if (line.kind == ReferenceLine::kCut && known && workers[line.slot].job < 0) {
              Worker &w = workers[line.slot];
              w.job = line.job;
              const std::string text = std::to_string(line.job) + "\t" + line.what + "\t" + line.touched +
                                       "\t" + line.claims + "\n";
              WriteLine(w.in, text.data(), text.size());  // a worker that died shows at its result pipe
            } else if ((line.kind == ReferenceLine::kCut || line.kind == ReferenceLine::kLost) && known) {
              failJob(line.job, line.kind == ReferenceLine::kLost
                                    ? "the process that takes the cut's snapshot failed"
                                    : "the sweep got a cut for a slot that was not free");
              if (workers[line.slot].job < 0) freeSlot(line.slot, false);
            } else if (line.kind == ReferenceLine::kError) {
              refError = line.what;
            }
          }
        }
        ++at;
      }
      // Each read handles at most one result line. That is enough because a worker only gets a new
      // job after its result has been taken.
      for (size_t k = 0; k < polled.size(); ++k, ++at) {
        if (polls[at].revents == 0) continue;
        const unsigned slot = polled[k];
        Worker &w = workers[slot];
        char buf[8192];
        const ssize_t n = read(w.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          w.pending.append(buf, static_cast<size_t>(n));
          const size_t eol = w.pending.find('\n');
          if (eol == std::string::npos) continue;
          const std::string line = w.pending.substr(0, eol);
          w.pending.erase(0, eol + 1);
          CutResult r;
          // Every line starts with a two-character restore prefix. A line that is too short, or
          // fails to decode, is a tool failure for the worker's job.
          if (line.size() < 2 || !Decode(line.substr(2), &r)) {
            failJob(static_cast<uint32_t>(w.job), "the sweep's worker process sent no result");
          } else {
            record(r, static_cast<uint32_t>(w.job));
          }
          w.job = -1;
          // The slot counts as restored only if the line starts with "1 ". Otherwise freeSlot
          // rebuilds the copy from the base.
          freeSlot(slot, line.rfind("1 ", 0) == 0);
          continue;
        }
        // The worker ended: its cut is a tool failure; a new worker takes the
        // slot over once the copy is restored.
        close(w.in);
        close(w.out);
        w.in = w.out = -1;
        WaitFor(w.pid);
        failJob(static_cast<uint32_t>(w.job), "the sweep's worker process ended without a result");
        startWorker(slot);
        freeSlot(slot, false);
      }
    }
    // Closing the job pipes makes each worker's read return end of file, so runWorker exits 0
    // before it is waited for.
    close(ref.freeFd);
    ref.freeFd = -1;
    WaitFor(ref.pid);
    for (Worker &w : workers) {
      close(w.in);
      close(w.out);
      WaitFor(w.pid);
    }
    // Every job that never got a result fails here. It carries the reference's error if there was
    // one; otherwise it says the run ended before its operation, e.g. "the run ended before
    // operation 7".
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (reported[j]) continue;
      CutResult r;
      r.op = jobs[j].op;
      r.clean = jobs[j].clean;
      r.detail =
          !refError.empty() ? refError : "the run ended before operation " + std::to_string(jobs[j].op);
      record(r, static_cast<uint32_t>(j));
    }
  } catch (...) {
    // The work directory is removed on both the error path and the normal path.
    RemoveWorkDir(s.workDir);
    throw;
  }
  RemoveWorkDir(s.workDir);
  // Results arrive in completion order, so they are sorted before the report is returned.
  SortCuts(&report.cuts);
  return report;
}

void SortCuts(std::vector<CutResult> *cuts) {
  std::sort(cuts->begin(), cuts->end(), [](const CutResult &a, const CutResult &b) {
    // The sort is by operation, then torn before clean, since false sorts below true. For example:
    // op 3 torn, op 3 clean, op 4 torn.
    return a.op != b.op ? a.op < b.op : a.clean < b.clean;
  });
}

}  // namespace qfu
