// The reference run: one box process runs the uncut update on a private
// in-memory copy of the initial flash. At every operation to cut, the chip
// forks it: the child leaves the flash that cut leaves (the same tear as the
// power-cut fault of that operation) in a free slot's copy, writing only the
// blocks touched since boot (the rest of a free slot equals the initial flash),
// reports "cut JOB SLOT WHAT WHERE\tTOUCHED\tCLAIMS" (see
// BlockSet) on the report pipe and ends; the
// reference goes on with the operation and waits only when no slot is free.
// Slots are handed to it as 32-bit numbers on the free pipe. At its end it
// reports "end OPS FINISHED"; a snapshot child that failed is reported as
// "lost JOB SLOT", a box that cannot boot as "error TEXT".
#ifndef TOOLS_QFU_SWEEP_REFERENCE_H
#define TOOLS_QFU_SWEEP_REFERENCE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/nand_faults.h"
#include "tools/qfu/sweep/setup.h"

namespace qfu::sweeper {

struct ReferenceProcess {
  pid_t pid = -1;
  int reportFd = -1;  // read
  int freeFd = -1;    // write
};

// Starts the reference over the slots' copies (each equal to the initial
// flash) and hands it every slot. closeInChild: descriptors of this process
// that the reference must not hold.
ReferenceProcess StartReference(const Setup &s, const std::vector<std::string> &slots,
                                const std::vector<sim::NandFault> &cuts,
                                const std::vector<int> &closeInChild);

// A line of the reference's report.
struct ReferenceLine {
  enum Kind { kCut, kLost, kEnd, kError, kOther } kind = kOther;
  uint32_t job = 0, slot = 0;
  std::string what;  // kCut: "program of page 1234"; kError: the error
  std::string touched;
  std::string claims;
  uint64_t ops = 0;
  bool finished = false;
};

ReferenceLine ParseReferenceLine(const std::string &line);

}  // namespace qfu::sweeper

#endif  // TOOLS_QFU_SWEEP_REFERENCE_H
