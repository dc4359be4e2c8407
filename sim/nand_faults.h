// The fault plan of the simulated NAND hardware: data, not code. One table of
// faults serves unit tests, scenarios and the command line.
//
// Text form: "kind" or "kind:key=value,key=value"; a list separates faults
// with ';'. Numbers are decimal or 0x-hex; `op` counts are 1-based.
//
//   bad:block=N              factory bad block N (marked when the flash is created)
//   program-fail:block=N     every program in block N fails (grown bad block)
//   program-fail:op=N        the Nth program of the run fails
//   erase-fail:block=N       every erase of block N fails
//   erase-fail:op=N          the Nth erase of the run fails
//   bitflip:page=P,bit=B     every read of page P returns bit B (0..4223 of the
//                            528-byte page, main then spare) inverted
//   bitflip:read=N[,bit=B][,bits=K]
//                            the Nth page read of the run (1-based, every load
//                            of a page into the page register) returns the K
//                            bits (default 1) from bit B (default 0) inverted,
//                            once: K=1 is an error the page's ECC corrects, K=2
//                            in one ECC unit one it only detects
//   bitflip:rate=R[,seed=S]  each page read returns one random bit inverted with
//                            probability R (0..1); S seeds the generator (default 1)
//   stuck:ack | stuck:xio | stuck:dma
//                            the controller's ack-done, xio-ack or DMA-complete
//                            bit never becomes set
//   stuck:busy               the chip's status never reads ready again once a
//                            program or erase has started (the controller still
//                            sets ack-done and xio-ack)
//   stuck:...,op=N[,count=K] the same from the start of the Nth program or erase
//                            of the run on (both counted together, as for
//                            powercut), for K of them (default: for ever): a
//                            DMA stuck from op N fails every transfer until op
//                            N+K starts, the reads between operations included
//   erase-noop:block=N[,count=K][,pages=P]
//                            an erase of block N reports success but erases only
//                            the block's first P pages (default 0: it changes
//                            nothing); the first K erases of the block since
//                            power-on (default: every one)
//   erase-noop:op=N[,pages=P]
//                            the same for the Nth program or erase of the run
//                            (counted together, as for powercut), when it is an
//                            erase; once
//   weak-program:page=P,bit=B[,bits=N]
//                            every program of page P leaves the N bits (default
//                            1) from bit B (0..4223, main then spare) as they
//                            were and reports success: a cell that no longer
//                            takes a charge
//   weak-program:op=N[,bits=K]
//                            the Nth program or erase of the run (counted
//                            together), when it is a program, leaves the first
//                            K bits (default 1) it should clear as they were and
//                            reports success; once
//   grown-bad:op=N           the block of the Nth program or erase of the run
//                            (counted together) goes bad for good: that
//                            operation and every later program and erase of the
//                            block fail as program-fail and erase-fail do. A
//                            later power-on meets the same block as
//                            "program-fail:block=B;erase-fail:block=B"
//   late-ready:reads=N       after each program or erase the chip's status reads
//                            busy N times more after the controller's ack, then
//                            ready
//   status-fail:read=N       the Nth status byte read of the run (1-based) shows the
//                            fail bit, whatever the last operation did
//   wp                       the device is write-protected (programs and erases do
//                            nothing, the status byte has bit 7 clear)
//   powercut:op=N[,seed=S]   the power fails during the Nth program or erase (both
//                            counted together): the operation is torn and the
//                            process ends at once with kPowerCutExitStatus. How a
//                            torn program or erase tears is drawn from a generator
//                            seeded by N and S (default 1), so each cut tears
//                            its own way and the same fault tears the same way
//   powercut-clean:op=N      the power fails just before the Nth program or erase:
//                            the operation does not happen at all, and the
//                            process ends as above
//
// A failed program clears only some of the bits it should have cleared; a
// failed or torn erase moves every cell of the block part of the way: each
// programmed bit becomes 1 with one chance for the whole block, set by how far
// the erase got (from a few flipped bits to a block almost erased), so an old
// page may survive intact, survive with errors its ECC corrects, or become
// unreadable. A failed program or erase sets the fail bit of the status byte.
#ifndef SIM_NAND_FAULTS_H
#define SIM_NAND_FAULTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Exit status of a process whose power was cut by the fault plan.
constexpr int kPowerCutExitStatus = 99;

enum class NandFaultKind {
  kFactoryBad,
  kProgramFail,
  kEraseFail,
  kBitFlip,
  kRandomBitFlips,
  kStuckAck,
  kStuckXio,
  kStuckDma,
  kStuckBusy,
  kLateReady,
  kStatusFail,
  kWriteProtect,
  kPowerCut,
  kEraseNoop,
  kWeakProgram,
  kGrownBad,
};

struct NandFault {
  static constexpr uint32_t kAny = 0xFFFFFFFFu;
  NandFaultKind kind = NandFaultKind::kFactoryBad;
  uint32_t block = kAny;  // kFactoryBad, kProgramFail, kEraseFail, kEraseNoop
  // kProgramFail, kEraseFail (the Nth program, the Nth erase); kPowerCut,
  // kStuck*, kEraseNoop, kWeakProgram, kGrownBad (the Nth program or erase,
  // counted together): 1-based, 0 none
  uint32_t op = 0;
  uint32_t page = 0;   // kBitFlip, kWeakProgram (op 0)
  uint32_t bit = 0;    // kBitFlip, kWeakProgram (op 0): 0..4223
  double rate = 0;     // kRandomBitFlips
  uint32_t seed = 1;   // kRandomBitFlips, kPowerCut (torn)
  uint32_t reads = 0;  // kLateReady: status reads that still show busy after the ack
  uint32_t read = 0;  // kStatusFail: the Nth status read; kBitFlip: the Nth page read (1-based, 0 every read)
  bool clean = false;  // kPowerCut: the operation does not happen at all
  uint32_t count = 0;  // kEraseNoop, kStuck*: operations affected (0: every one)
  uint32_t pages = 0;  // kEraseNoop: pages at the start of the block that are erased
  uint32_t bits = 1;   // kWeakProgram: bits left unprogrammed; kBitFlip (read N): bits inverted
};

// The power cut at the Nth operation (1-based): torn, as "powercut:op=N", or
// clean, as "powercut-clean:op=N".
inline NandFault PowerCutAt(uint32_t op, bool clean) {
  NandFault f;
  f.kind = NandFaultKind::kPowerCut;
  f.op = op;
  f.clean = clean;
  return f;
}

struct NandFaultPlan {
  std::vector<NandFault> faults;

  void Add(const NandFault &fault) { faults.push_back(fault); }
  void AddFactoryBad(uint32_t block);
  std::vector<uint32_t> FactoryBadBlocks() const;
  bool Has(NandFaultKind kind) const;
};

// The kinds of the text form, in the order people are told them ("bad",
// "program-fail", ...).
const std::vector<std::string> &NandFaultKindNames();
// Parses one fault ("program-fail:block=12"). On failure returns false and
// puts a readable reason into *error.
bool ParseNandFault(const std::string &text, NandFault *fault, std::string *error);
// Parses a ';'-separated list and appends its faults to *plan (empty text: none).
bool ParseNandFaultList(const std::string &text, NandFaultPlan *plan, std::string *error);
// Checks every fault against a part of `blocks` blocks (32 pages each): a
// block or page beyond the part is refused with a reason in *error.
bool CheckNandFaultsFit(const NandFaultPlan &plan, uint32_t blocks, std::string *error);
// The text form of a fault (parses back to the same fault).
std::string FormatNandFault(const NandFault &fault);

}  // namespace sim

#endif  // SIM_NAND_FAULTS_H
