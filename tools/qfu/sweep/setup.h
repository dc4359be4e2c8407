// What the sweep knows before the first cut: the card as the box reads it,
// the initial flash, the box to run, the images a header may claim whole;
// and the sweep's working folder.
#ifndef TOOLS_QFU_SWEEP_SETUP_H
#define TOOLS_QFU_SWEEP_SETUP_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/box.h"
#include "sim/flash_file.h"
#include "sim/nand_faults.h"
#include "tools/dumpreader/dump_reader.h"
#include "tools/qfu/card.h"
#include "tools/qfu/sweep/sweep.h"

namespace qfu::sweeper {

struct Setup {
  std::string workDir;
  sim::FlashFile flashLock;  // the user's FILE, shared-locked for the sweep
  std::string base;  // the initial flash (the user's file, or an erased one in workDir)
  std::vector<Volume> volumes;
  uint32_t mode = 0;                       // the card's mode word, as the box reads it
  std::map<uint32_t, std::string> images;  // plan flag -> the image as the box reads it
  host::BoxConfig box;                     // without flash file; with the faults before the cut
  sim::NandFaultPlan extraFaults;          // the faults after the cut
  bool earlierUpdate = false;              // the initial flash holds one (block 0, a session or an InfoBlock)
  dumpreader::Options dumpOptions;         // the part, and whether bad-block marks count
  // Image bytes (+ header word) each tag may hold whole: the card's and the
  // initial flash's.
  std::map<uint32_t, std::set<std::string>> known;
  // The layout of the uncut update, to name an operation.
  std::vector<dumpreader::Session> finalSessions;
  uint32_t finalInfoBlock = dumpreader::kNoAddress;
};

// An image's bytes followed by its header word, as Setup::known holds them.
std::string WithParam(const std::vector<uint8_t> &bytes, uint32_t param);

// Reads the card and the initial flash and makes the working folder. Throws
// Failure for bad input (having removed the folder).
Setup Prepare(const SweepOptions &o);

// The box of the sweep on `flash`, with the faults before the cut, `faults`
// (may be null) and, when
// cutOp is nonzero, a power cut at that operation.
host::BoxConfig BoxFor(const Setup &s, const std::string &flash, const sim::NandFaultPlan *faults,
                       uint32_t cutOp, bool clean);

// The card's files as they are now: each one's path, size, inode and times of
// change (a write to a file changes its change time, whatever it does to
// the others), through links to files and folders as the box follows them.
// Equal while the card is the same.
std::string CardIdentity(const Setup &s);

void RemoveWorkDir(const std::string &dir);

}  // namespace qfu::sweeper

#endif  // TOOLS_QFU_SWEEP_SETUP_H
