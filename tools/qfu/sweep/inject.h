// The fault sweep's list of cases: which chip faults (--inject KIND,...) it
// puts where. A program or erase fault goes at each operation of its kind
// (programs and erases counted together, as a power cut is), a stuck
// controller at every operation, a bit error at every page read; each case
// is one fault in one run of the update. The operations and reads are those
// of the update without fault: up to the fault the faulty run takes the same
// steps.
#ifndef TOOLS_QFU_SWEEP_INJECT_H
#define TOOLS_QFU_SWEEP_INJECT_H

#include <cstdint>
#include <string>
#include <vector>

namespace qfu {

struct InjectKind {
  enum Axis { kProgram, kErase, kOperation, kRead };
  const char *name;  // as --inject takes it
  Axis axis;         // where its cases go
  bool stays;        // the block stays bad: the rerun meets it too
  const char *what;  // for the help and the report
};

// Every kind, in the order of --inject all and of the report.
const std::vector<InjectKind> &InjectKinds();

// "program-fail,read-flip" or "all" (several options add up): the indices
// into InjectKinds(), in that order, each once. Throws UsageError naming an
// unknown kind.
std::vector<size_t> ParseInjectKinds(const std::vector<std::string> &texts);

// The operations of the update without fault, in order: a program's page, or
// an erase's block with kEraseBit set (as NandChip::OpLog keeps them).
constexpr uint32_t kEraseBit = 0x80000000u;

namespace sweeper {

struct FaultJob {
  uint16_t kind = 0;  // into InjectKinds()
  uint32_t at = 0;    // the operation (1-based, programs and erases together) or page read
};

// A page read of an erased page (as NandChip::ReadLog marks it).
constexpr uint32_t kReadOfErased = 0x80000000u;

// The cases of `kinds` over an update of `ops` (see kEraseBit) and the page
// reads `reads` (see kReadOfErased): every `stride`th place of each kind's
// axis (1, 1+N, ...), but of the reads of erased pages every
// `erasedReadStride`th; of a split sweep those of shard `index` of `count`
// (count 0: all), dealt by a hash of each case's identity.
std::vector<FaultJob> FaultJobs(const std::vector<size_t> &kinds, const std::vector<uint32_t> &ops,
                                const std::vector<uint32_t> &reads, uint32_t stride,
                                uint32_t erasedReadStride, uint32_t shardIndex, uint32_t shardCount);

// The fault of the case as qfu run --fault takes it ("program-fail:op=12",
// where 12 counts programs only, "grown-bad:op=57", "bitflip:read=301,bits=2").
std::string CaseFault(const FaultJob &job, const std::vector<uint32_t> &ops);
// The fault a box powered up again meets: for a block that stays bad,
// "program-fail:block=B;erase-fail:block=B"; else "".
std::string RerunFault(const FaultJob &job, const std::vector<uint32_t> &ops);

}  // namespace sweeper
}  // namespace qfu

#endif  // TOOLS_QFU_SWEEP_INJECT_H
