// The reference run and its cut snapshots (see sweep/reference.h).
#include "tools/qfu/sweep/reference.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "host/nand_bus.h"
#include "host/program.h"
#include "host/windows.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/sweep/flash.h"
#include "tools/qfu/sweep/process.h"

namespace qfu {
namespace sweeper {

namespace {

// The reference's state, reached by the chip's snapshot hooks through `context`: the cut list, one
// write descriptor per slot, the slots it may hand to the next child, the two pipe ends, and the
// snapshot children not yet reaped.
struct Reference {
  sim::NandChip::CutSnapshots snapshots;
  std::vector<int> slotFds;  // the slots' copies, open for writing
  // Slots the sweep has handed back and no child holds; a slot leaves this list only after a fork
  // succeeds.
  std::vector<uint32_t> freeSlots;
  int freeFd = -1;    // read: freed slots
  int reportFd = -1;  // write: report lines
  // A forked snapshot child, kept until ReapSnapshots collects it, so that a failed one can be
  // reported with its job and slot.
  struct Child {
    pid_t pid;
    uint32_t job;
    uint32_t slot;
  };
  std::vector<Child> children;
  // In a snapshot child: its job and slot.
  uint32_t job = 0;
  uint32_t slot = 0;
};

// Builds "lost JOB SLOT\n" with the fork-safe helpers; 64 bytes hold the word and two 32-bit
// numbers of at most ten digits each.
void ReportLost(Reference *ref, const Reference::Child &c) {
  char line[64];
  size_t at = 0;
  PutText(line, sizeof line, &at, "lost ");
  PutUnsigned(line, sizeof line, &at, c.job);
  PutText(line, sizeof line, &at, " ");
  PutUnsigned(line, sizeof line, &at, c.slot);
  PutText(line, sizeof line, &at, "\n");
  WriteLine(ref->reportFd, line, at);
}

// Reaps the snapshot children that ended (all of them with `wait`).
void ReapSnapshots(Reference *ref, bool wait) {
  // The index advances only past a child still running; a reaped child is erased in place, so `i`
  // then names the next one.
  for (size_t i = 0; i < ref->children.size();) {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(ref->children[i].pid, &status, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    // 0 comes only with WNOHANG: this child has not ended yet.
    if (got == 0) {
      ++i;
      continue;
    }
    // A child that waitpid cannot report on, that was killed, or that exited nonzero
    // (FinishSnapshot's _exit(2)) is reported as lost, and the sweep then restores its slot whole.
    if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ReportLost(ref, ref->children[i]);
    ref->children.erase(ref->children.begin() + static_cast<long>(i));
  }
}

// The chip's fork hook. It returns true only in the new child, which goes on to leave the cut's
// flash and call FinishSnapshot; it returns false in the reference, which carries on with the
// operation, and also when no snapshot is taken.
bool ForkSnapshot(void *context, const sim::NandFault &cut) {
  Reference *ref = static_cast<Reference *>(context);
  // Reaping first turns children that already ended into lost lines and keeps `children` short.
  ReapSnapshots(ref, false);
  // Blocks on the free pipe until the sweep hands back a slot; each read takes one native 32-bit
  // number, as StartReference and SnapshotCuts write them.
  while (ref->freeSlots.empty()) {
    uint32_t slot = 0;
    const ssize_t n = read(ref->freeFd, &slot, sizeof slot);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof slot) || slot >= ref->slotFds.size())
      return false;  // the sweep is gone
    ref->freeSlots.push_back(slot);
  }
  // The job is the cut's index in the cut list, so `cut` must be an element of
  // ref->snapshots.cuts: a pointer to cuts[5] gives job 5.
  const uint32_t job = static_cast<uint32_t>(&cut - ref->snapshots.cuts.data());
  const uint32_t slot = ref->freeSlots.back();
  const pid_t pid = fork();
  if (pid == 0) {
    ref->job = job;
    ref->slot = slot;
    return true;
  }
  // A failed fork is reported as lost at once, and the slot stays free for the next cut.
  if (pid < 0) {
    ReportLost(ref, {pid, job, slot});
    return false;
  }
  // The slot is taken only now, and it comes back into use only through the free pipe.
  ref->freeSlots.pop_back();
  ref->children.push_back({pid, job, slot});
  return false;
}

// In the snapshot child: no allocation, no locks.
void FinishSnapshot(void *context, const sim::NandChip &chip, const char *what, uint32_t where) {
  Reference *ref = static_cast<Reference *>(context);
  const int fd = ref->slotFds[ref->slot];
  const uint8_t *raw = chip.Raw();
  // Only blocks with a counted program or erase are written; every other block of the slot already
  // equals the initial flash, because the sweep restores what each snapshot changed.
  for (uint32_t b = 0; b < chip.Blocks(); ++b) {
    const sim::NandChip::BlockCounters &c = chip.Counters(b);
    if (c.programs == 0 && c.erases == 0) continue;
    const off_t at = static_cast<off_t>(b) * static_cast<off_t>(kRawBlock);
    // A failed write ends the child with status 2, which ReapSnapshots reports as lost.
    if (!WriteAll(fd, raw + at, kRawBlock, at)) _exit(2);
  }
  char line[4000];
  size_t at = 0;
  bool ok = PutText(line, sizeof line, &at, "cut ") && PutUnsigned(line, sizeof line, &at, ref->job) &&
            PutText(line, sizeof line, &at, " ") && PutUnsigned(line, sizeof line, &at, ref->slot) &&
            PutText(line, sizeof line, &at, " ") && PutText(line, sizeof line, &at, what) &&
            PutText(line, sizeof line, &at, " ") && PutUnsigned(line, sizeof line, &at, where) &&
            PutText(line, sizeof line, &at, "\t");
  if (!ok) _exit(2);
  // Keeps 1002 bytes back from the touched list: one for the tab, at least 1000 for the claims and
  // one for the newline, so the appends below stay inside `line`.
  at += PutBlocks(chip, BlockSet::kTouched, line + at, sizeof line - at - 1002);
  line[at++] = '\t';
  at += PutBlocks(chip, BlockSet::kClaims, line + at, sizeof line - at - 1);
  line[at++] = '\n';
  // One write of less than PIPE_BUF bytes: lines of several children never mix.
  if (write(ref->reportFd, line, at) != static_cast<ssize_t>(at)) _exit(2);
  // _exit skips the atexit handlers and destructors of the state the child shares with the
  // reference.
  _exit(0);
}

// The reference process: runs the update and ends.
[[noreturn]] void RunReference(const Setup &s, const std::vector<std::string> &slots,
                               const std::vector<sim::NandFault> &cuts, int freeFd, int reportFd) {
  // The box's own output goes to /dev/null so that it stays out of the sweep's output; if
  // /dev/null cannot be opened, output is left as it is.
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
  Reference ref;
  ref.freeFd = freeFd;
  ref.reportFd = reportFd;
  ref.snapshots.cuts = cuts;
  ref.snapshots.context = &ref;
  ref.snapshots.fork = &ForkSnapshot;
  ref.snapshots.done = &FinishSnapshot;
  std::string error;
  // Every slot is opened even after one fails; the error then names the last slot that could not
  // be opened.
  for (const std::string &slot : slots) {
    ref.slotFds.push_back(open(slot.c_str(), O_WRONLY));
    if (ref.slotFds.back() < 0) error = "cannot open " + slot;
  }
  if (error.empty()) {
    try {
      host::BoxConfig box = s.box;  // flash in private memory, no fault
      host::BootBox(box);
      sim::NandChip &chip = host::NandFlash();
      const int in = open(s.base.c_str(), O_RDONLY);
      // The initial flash is read over the chip's raw image after boot; a short read is an error,
      // like a missing file.
      if (in < 0 || !ReadAll(in, chip.Raw(), chip.RawSize(), 0)) error = "cannot read " + s.base;
      if (in >= 0) close(in);
    } catch (const std::exception &e) {
      error = e.what();
    }
  }
  // Any setup error ends the reference with a single "error" line and status 3, before any
  // snapshot child exists.
  if (!error.empty()) {
    const std::string line = "error " + OneLine(error) + "\n";
    WriteLine(reportFd, line.data(), line.size());
    _exit(3);
  }
  host::NandFlash().SetCutSnapshots(&ref.snapshots);
  host::RunUpdaterProgram();
  host::NandFlash().SetCutSnapshots(nullptr);
  // Waiting for every child before the "end" line puts every "lost" line ahead of it.
  ReapSnapshots(&ref, true);
  bool finished = false;
  const host::DialogState d = host::Dialog();
  if (const host::ControlState *m = d.Control(1001))
    finished = host::DebugOutput::ToUtf8(m->text) == "SW Update finished!";
  // OPS is the chip's programs plus erases over the whole run: 900 programs and 40 erases give
  // "end 940 1" when the update finished.
  const std::string line =
      "end " + std::to_string(host::NandFlash().TotalPrograms() + host::NandFlash().TotalErases()) + " " +
      (finished ? "1" : "0") + "\n";
  WriteLine(reportFd, line.data(), line.size());
  _exit(0);
}

}  // namespace

ReferenceProcess StartReference(const Setup &s, const std::vector<std::string> &slots,
                                const std::vector<sim::NandFault> &cuts,
                                const std::vector<int> &closeInChild) {
  // In this process, `in` reads the reference's reports and `out` writes its free slots.
  const PipedChild c = ForkPiped(closeInChild);
  if (c.pid == 0) RunReference(s, slots, cuts, c.in, c.out);
  ReferenceProcess p;
  p.pid = c.pid;
  p.reportFd = c.in;
  p.freeFd = c.out;
  // Each slot number from 0 to size-1 is written once as a native 32-bit word, so the reference
  // starts with every slot free.
  for (uint32_t slot = 0; slot < slots.size(); ++slot)
    WriteLine(p.freeFd, reinterpret_cast<const char *>(&slot), sizeof slot);
  return p;
}

ReferenceLine ParseReferenceLine(const std::string &line) {
  ReferenceLine r;
  std::istringstream in(line);
  std::string key;
  in >> key;
  if (key == "cut") {
    in >> r.job >> r.slot;
    // Skips the single space after SLOT; WHAT runs to the first tab and may itself hold spaces.
    in.get();
    std::getline(in, r.what, '\t');
    std::getline(in, r.touched, '\t');
    std::getline(in, r.claims);
    // An empty CLAIMS at the end of the line makes getline fail, so the line still counts as a cut
    // unless WHAT is empty too.
    r.kind = in.fail() && r.what.empty() ? ReferenceLine::kOther : ReferenceLine::kCut;
  } else if (key == "lost") {
    in >> r.job >> r.slot;
    r.kind = in.fail() ? ReferenceLine::kOther : ReferenceLine::kLost;
  } else if (key == "end") {
    int finished = 0;
    in >> r.ops >> finished;
    r.finished = finished != 0;
    // kEnd even when the numbers do not parse; a failed parse leaves ops 0 and finished false.
    r.kind = ReferenceLine::kEnd;
  } else if (key == "error") {
    in.get();
    std::getline(in, r.what);
    r.kind = ReferenceLine::kError;
  }
  // Any other key leaves kOther, which SnapshotCuts skips.
  return r;
}

}  // namespace sweeper

// Runs the reference over a single slot and calls `check` for each cut snapshot in turn, with the
// job, WHAT and the slot's path; it returns the number checked.
size_t SnapshotCuts(const SweepOptions &o, const std::vector<sim::NandFault> &cuts,
                    const std::function<void(size_t, const std::string &, const std::string &)> &check) {
  using namespace sweeper;
  Setup s = Prepare(o);
  size_t taken = 0;
  try {
    const std::vector<std::string> slot = {s.workDir + "/snapshot.bin"};
    CopyFlash(s.base, slot[0]);
    IgnorePipe ignorePipe;
    ReferenceProcess ref = StartReference(s, slot, cuts, {});
    std::string pending;
    char buf[8192];
    ssize_t n;
    // End of file comes only when the reference and every snapshot child have closed the report
    // pipe; EINTR retries the read.
    while ((n = read(ref.reportFd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      // Reports may arrive split or several to a read, so only whole lines are parsed and the rest
      // waits in `pending`.
      while ((eol = pending.find('\n')) != std::string::npos) {
        const ReferenceLine line = ParseReferenceLine(pending.substr(0, eol));
        pending.erase(0, eol + 1);
        if (line.kind == ReferenceLine::kError) throw Failure(kExitFailed, line.what);
        if (line.kind != ReferenceLine::kCut && line.kind != ReferenceLine::kLost) continue;
        Touched touched;
        touched.AddText(line.touched);
        if (line.kind == ReferenceLine::kCut && line.job < cuts.size()) {
          check(line.job, line.what, slot[0]);
          ++taken;
        } else {
          // A lost child may have written part of the slot before it failed, so the whole copy is
          // restored.
          touched.all = true;
        }
        // Restoring before handing the slot back keeps every free slot equal to the initial flash.
        if (!RestoreBlocks(s.base, slot[0], touched)) throw Failure(kExitFailed, "cannot restore " + slot[0]);
        // With one slot, the slot handed back is always 0.
        const uint32_t free = 0;
        WriteLine(ref.freeFd, reinterpret_cast<const char *>(&free), sizeof free);
      }
    }
    close(ref.reportFd);
    close(ref.freeFd);
    WaitFor(ref.pid);
  } catch (...) {
    RemoveWorkDir(s.workDir);
    throw;
  }
  RemoveWorkDir(s.workDir);
  return taken;
}

}  // namespace qfu
