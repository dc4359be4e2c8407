// Checking one cut: the flash the cut left is inspected with the independent
// dump reader (no header page and no InfoBlock entry may claim an image that
// is not whole), the box is powered up again on the same card (or its
// recorded rerun replayed), and the card's images must then be in the flash
// byte for byte.
#ifndef TOOLS_QFU_SWEEP_CHECK_H
#define TOOLS_QFU_SWEEP_CHECK_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "tools/dumpreader/dump_reader.h"
#include "tools/qfu/rerun_record.h"
#include "tools/qfu/sweep/flash.h"
#include "tools/qfu/sweep/setup.h"
#include "tools/qfu/sweep/sweep.h"

namespace qfu::sweeper {

// A worker's replays: its last recorded recovery run, and how many cuts
// could replay it.
struct Replays {
  std::optional<RerunRecord> last;
  uint64_t count = 0;
};

// The claims a cut run made (`claims`, BlockSet::kClaims) that still stand:
// in a block whose erase the cut tore (`cutWhat` as the chip named the cut
// operation, torn unless `clean`) what is left is an earlier claim.
Touched StandingClaims(const Touched &claims, const std::string &cutWhat, bool clean);

// The flash right after a cut: "" when no header page and no InfoBlock entry
// claims an image that is not whole, else the first false claim. `known` holds
// the image bytes (+ header word, WithParam) each tag may hold whole; a claim
// over data that fails its ECC is false when its block is in `claims` (made by
// the cut run), else an earlier claim a torn erase damaged, counted in
// r->earlierClaimsDamaged and named in r->damaged.
std::string FalseComplete(const std::map<uint32_t, std::set<std::string>> &known,
                          const dumpreader::Dump &dump, const Touched &claims, CutResult *r);

// Names an operation as the chip reported it ("program of page 1234"), by
// the layout of the uncut update: "program of page 0x... (WCE2 data page)".
std::string DescribeOp(const Setup &s, const std::string &cutWhat);

// The card's images in the flash, byte for byte, as qfu flash verify checks
// them, and the InfoBlock agreeing with the sessions: "" when they are, else
// what differs.
std::string CardDiffers(const Setup &s, const dumpreader::Dump &dump, uint32_t ramMB);

// One cut, whose flash is in `copy` already (`cutWhat` as the chip named the
// cut operation; `claims` the blocks whose first page the cut run programmed,
// BlockSet::kClaims): inspects it, runs the recovery and classifies the cut.
// The blocks the runs touch are added to *touched.
// `m` maps the copy, writable: it shows what the box runs write (the same
// shared file pages). `replays` (null: no replay) holds the last recovery
// run recorded in this worker: a cut that could replay it is run for real all
// the same when it is the 1st, (N+1)th, ... such cut of the worker
// (N = o.checkReplays, 0: never), and the real run must leave what the replay
// would have left.
CutResult CheckCut(const SweepOptions &o, const Setup &s, const std::string &copy, const MappedFlash &m,
                   uint32_t op, bool clean, const std::string &cutWhat, const Touched &claims,
                   Touched *touched, Replays *replays);

}  // namespace qfu::sweeper

#endif  // TOOLS_QFU_SWEEP_CHECK_H
