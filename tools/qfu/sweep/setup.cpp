// What the sweep knows before the first cut (see sweep/setup.h).
#include "tools/qfu/sweep/setup.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "sim/flash_file.h"
#include "sim/nand_chip.h"
#include "sim/temp_files.h"
#include "tools/qfu/box_card.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/flash_report.h"
#include "tools/qfu/sweep/box.h"
#include "tools/qfu/sweep/process.h"

namespace qfu::sweeper {

namespace {

// The card as the box reads it (the updater's own search and reader, through
// the box's file system), in a forked child: the mode word and the bytes of
// every image of its set.
void ReadCard(const SweepOptions &o, Setup *s) {
  const PipedChild c = ForkPiped();
  if (c.pid == 0) {
    close(c.in);
    std::string out;
    try {
      BootCardBox(s->volumes);
      const BoxCardView card = ReadCardAsTheBox();
      if (card.found && card.configRead) {
        out += "mode " + std::to_string(card.mode) + "\n";
        const uint32_t set = ExpandImageSet(card.mode);
        for (const PlanEntry &e : ImagePlan()) {
          std::string bytes, why;
          if ((set & e.flag) == 0 || !ReadImageAsTheBox(card.imageDir, FileName(e, o.ramMB),
                                                        o.part->geometry.deviceSize, &bytes, &why))
            continue;  // the update itself fails then: the counting run says so
          out += "image " + std::to_string(e.flag) + " " + std::to_string(bytes.size()) + "\n" + bytes;
        }
      }
    } catch (const std::exception &) {
    }
    ReportAndExit(c.out, out, 0);
  }
  close(c.out);
  int status = 0;
  const std::string data = CollectReport(c.in, c.pid, &status);
  size_t pos = 0;
  bool found = false;
  while (pos < data.size()) {
    const size_t eol = data.find('\n', pos);
    if (eol == std::string::npos) break;
    std::istringstream line(data.substr(pos, eol - pos));
    pos = eol + 1;
    std::string key;
    line >> key;
    if (key == "mode") {
      line >> s->mode;
      found = true;
    } else if (key == "image") {
      uint32_t flag = 0;
      size_t size = 0;
      line >> flag >> size;
      if (pos + size > data.size()) break;
      s->images[flag] = data.substr(pos, size);
      pos += size;
    }
  }
  if (!found) throw Failure(kExitConfig, "no media folder holds a \"flashing.txt\" the box can read");
}

// An uncut update of `card` on `flash`, as qfu run would make it: no fault.
void InstallEarlierCard(const SweepOptions &o, const std::string &card, const std::string &flash) {
  host::BoxConfig box;
  for (const Volume &v : VolumesFromFolders({card})) box.fs.entries.push_back({v.name, v.hostDir, true});
  box.ramSize = o.ramMB << 20;
  box.nand.present = true;
  box.nand.flashFile = flash;
  if (!sim::ParseNandPart(o.part->name, &box.nand.part))
    throw UsageError(std::string("part ") + o.part->name);
  const BoxRun run = RunBox(box);
  if (run.kind != BoxRun::kFinished || !run.finishedMessage)
    throw Failure(kExitFailed, "the earlier card '" + card + "' does not finish its update" +
                                   (run.detail.empty() ? std::string() : ": " + run.detail));
}

}  // namespace

std::string WithParam(const std::vector<uint8_t> &bytes, uint32_t param) {
  std::string s(bytes.begin(), bytes.end());
  s.append(reinterpret_cast<const char *>(&param), 4);
  return s;
}

Setup Prepare(const SweepOptions &o) {
  Setup s;
  if (o.part == nullptr) throw UsageError("no part");
  s.volumes = VolumesFromFolders(o.media);
  ReadCard(o, &s);
  s.dumpOptions.part = o.part->geometry;
  s.dumpOptions.ignoreBadBlockMarks = (s.mode & kModeNoBadBlockCheck) != 0;

  // The copies are rewritten for every cut and need never reach a disk:
  // memory-backed when the machine has it and TMPDIR does not say otherwise.
  const char *tmp = getenv("TMPDIR");
  std::string tmpDir = tmp && *tmp ? tmp : "/tmp";
  if (!(tmp && *tmp) && access("/dev/shm", W_OK) == 0) {
    // Room for every copy, the initial flash and the counting run's copy.
    struct statvfs fs;
    const uint64_t need = (uint64_t{o.jobs ? o.jobs : 1u} + 2) * o.part->geometry.DumpSize();
    if (statvfs("/dev/shm", &fs) == 0 && uint64_t{fs.f_bavail} * fs.f_frsize > need) tmpDir = "/dev/shm";
  }
  // A shared lock on FILE for the whole sweep: no run writes it meanwhile,
  // and a FILE a run is writing is refused.
  if (!o.flash.empty()) {
    try {
      s.flashLock = sim::FlashFile::Open(o.flash, sim::FlashLock::kShared);
    } catch (const sim::FlashFileFailure &e) {
      if (e.kind() != sim::FlashFileError::kNotFound) throw InputError(e.what());
    }
  }
  // Locked while the sweep (or a process it forked) lives, removed at every
  // way out, signals included, and by the next sweep here if it was killed.
  if (!sim::CreateTemporaryFolder(tmpDir, "qfu_sweep_", &s.workDir))
    throw Failure(kExitFailed, "cannot make a working folder in '" + tmpDir + "': " + std::strerror(errno));
  try {
    struct stat st;
    if (!o.flash.empty() && stat(o.flash.c_str(), &st) == 0) {
      if (!o.earlierCards.empty())
        throw UsageError("earlier cards are installed only on a new, erased flash");
      if (!S_ISREG(st.st_mode)) throw InputError("flash '" + o.flash + "' is not a file");
      if (static_cast<uint64_t>(st.st_size) != o.part->geometry.DumpSize())
        throw InputError("flash '" + o.flash + "' is " + std::to_string(st.st_size) + " bytes; a " +
                         o.part->name + " dump is " + std::to_string(o.part->geometry.DumpSize()) + " bytes");
      if (access(o.flash.c_str(), R_OK) != 0) throw InputError("flash '" + o.flash + "' cannot be read");
      s.base = o.flash;
    } else {
      s.base = s.workDir + "/initial.bin";
      try {
        CreateErasedDump(s.base, *o.part, o.badBlocks, false);
      } catch (const Failure &e) {
        // The sweep's own file in TMPDIR: a host limit, not bad input.
        throw Failure(kExitFailed, std::string("the sweep's erased flash: ") + e.what());
      }
      for (const std::string &card : o.earlierCards) InstallEarlierCard(o, card, s.base);
    }

    for (const Volume &v : s.volumes) s.box.fs.entries.push_back({v.name, v.hostDir, true});
    s.box.ramSize = o.ramMB << 20;
    s.box.nand.present = true;
    if (!sim::ParseNandPart(o.part->name, &s.box.nand.part))
      throw UsageError(std::string("part ") + o.part->name);
    for (const std::string &f : o.faults) {
      std::string error;
      if (!sim::ParseNandFaultList(f, &s.extraFaults, &error)) throw UsageError(error);
    }
    for (const std::string &f : o.faultsBeforeCut) {
      std::string error;
      if (!sim::ParseNandFaultList(f, &s.box.nand.faults, &error)) throw UsageError(error);
    }
    if (s.box.nand.faults.Has(sim::NandFaultKind::kPowerCut))
      throw UsageError("--fault-before-cut takes no power cut: the sweep makes those");

    // The images a header may claim whole: the card's, and the sessions the
    // initial flash holds.
    for (const PlanEntry &e : ImagePlan()) {
      auto it = s.images.find(e.flag);
      if (e.tag == 0 || it == s.images.end()) continue;
      std::string bytes = it->second;
      bytes.append(reinterpret_cast<const char *>(&e.imageParam), 4);
      s.known[e.tag].insert(bytes);
    }
    {
      MappedFlash m(s.base, false);
      std::string error;
      auto dump = dumpreader::Dump::View(m.data(), m.size(), s.dumpOptions, &error);
      if (!dump) throw InputError("flash '" + o.flash + "': " + error);
      // The sessions where the boot loader finds them (a header elsewhere
      // claims nothing whole, whatever its data).
      const FlashReport report = InspectFlash(*dump);
      s.earlierUpdate = !report.block0Erased || !report.chain.sessions.empty() || report.info.magicOk;
      for (uint32_t tag = dumpreader::kTagWce0; tag <= dumpreader::kTagWce0 + 3; ++tag) {
        const SlotLookup slot = FindSlot(report, tag);
        if (slot.session == nullptr) continue;
        const dumpreader::Extract e = dump->ExtractSession(*slot.session);
        if (e.ok) s.known[slot.session->tag].insert(WithParam(e.bytes, slot.session->headerWord));
      }
    }
  } catch (...) {
    RemoveWorkDir(s.workDir);
    throw;
  }
  return s;
}

host::BoxConfig BoxFor(const Setup &s, const std::string &flash, const sim::NandFaultPlan *faults,
                       uint32_t cutOp, bool clean) {
  host::BoxConfig box = s.box;
  box.nand.flashFile = flash;
  if (faults)
    for (const sim::NandFault &f : faults->faults) box.nand.faults.Add(f);
  if (cutOp) box.nand.faults.Add(sim::PowerCutAt(cutOp, clean));
  return box;
}

std::string CardIdentity(const Setup &s) {
  std::ostringstream out;
  for (const Volume &v : s.volumes) {
    std::error_code error;
    // Links followed, files and folders, as the box's file system follows them.
    for (auto it = std::filesystem::recursive_directory_iterator(
             v.hostDir, std::filesystem::directory_options::follow_directory_symlink, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      struct stat st;
      if (stat(it->path().c_str(), &st) != 0) continue;
      out << it->path().native() << '\0' << st.st_size << ' ' << st.st_ino << ' ' << st.st_mtim.tv_sec << '.'
          << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << '\n';
    }
    if (error) out << "unreadable " << v.hostDir << '\n';
  }
  return out.str();
}

void RemoveWorkDir(const std::string &dir) {
  if (dir.empty()) return;
  if (!sim::RemoveTemporaryFolder(dir)) std::fprintf(stderr, "qfu sweep: cannot remove %s\n", dir.c_str());
}

}  // namespace qfu::sweeper
