// The fault sweep's list of cases (see sweep/inject.h).
#include "tools/qfu/sweep/inject.h"

#include <algorithm>

#include "tools/qfu/cli.h"

namespace qfu {

// Built once on first call and returned by reference. Its order is the order of the indices that
// ParseInjectKinds returns and that FaultJob::kind holds, so inserting a kind shifts the index of
// every kind after it.
const std::vector<InjectKind> &InjectKinds() {
  static const std::vector<InjectKind> kKinds = {
      {"program-fail", InjectKind::kProgram, false, "a program fails, once"},
      {"erase-fail", InjectKind::kErase, false, "an erase fails, once"},
      {"program-bad", InjectKind::kProgram, true, "a program fails and its block stays bad"},
      {"erase-bad", InjectKind::kErase, true, "an erase fails and its block stays bad"},
      {"erase-noop", InjectKind::kErase, false, "an erase reports success and erases nothing"},
      {"erase-partial", InjectKind::kErase, false,
       "an erase reports success and erases only its first 16 pages"},
      {"weak-program", InjectKind::kProgram, false, "a program reports success with one bit not programmed"},
      {"weak-program-2", InjectKind::kProgram, false,
       "a program reports success with two bits not programmed"},
      {"stuck-ack", InjectKind::kOperation, false, "the controller's ack-done never comes for one operation"},
      {"stuck-xio", InjectKind::kOperation, false, "the controller's xio-ack never comes for one operation"},
      {"stuck-dma", InjectKind::kOperation, false, "the DMA never completes for one operation"},
      {"stuck-busy", InjectKind::kOperation, false, "the chip stays busy for one operation"},
      {"read-flip", InjectKind::kRead, false, "one page read returns one bit wrong (correctable)"},
      {"read-flip-2", InjectKind::kRead, false, "one page read returns two bits wrong (uncorrectable)"},
  };
  return kKinds;
}

std::vector<size_t> ParseInjectKinds(const std::vector<std::string> &texts) {
  const std::vector<InjectKind> &kinds = InjectKinds();
  // One flag per kind, so a kind named twice, or named and also covered by "all", comes out once.
  // The result follows table order whatever order the names came in.
  std::vector<bool> chosen(kinds.size(), false);
  for (const std::string &text : texts) {
    size_t pos = 0;
    while (true) {
      const size_t comma = text.find(',', pos);
      // Each text is split on commas. "a,,b", a trailing comma or an empty text all give an empty
      // name, which matches no kind and throws.
      const std::string name = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      if (name == "all") {
        chosen.assign(kinds.size(), true);
      } else {
        auto it =
            std::find_if(kinds.begin(), kinds.end(), [&](const InjectKind &k) { return name == k.name; });
        if (it == kinds.end()) {
          std::string known;
          // The message lists every known name, comma-separated, then "all".
          for (const InjectKind &k : kinds) known += std::string(known.empty() ? "" : ", ") + k.name;
          throw UsageError("--inject: unknown fault kind '" + name + "' (known: " + known + ", all)");
        }
        chosen[static_cast<size_t>(it - kinds.begin())] = true;
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < chosen.size(); ++i)
    if (chosen[i]) out.push_back(i);
  return out;
}

namespace sweeper {

namespace {

// Scrambles every bit of x into the result, so inputs that differ in one bit give unrelated
// values; CaseKey chains it.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t CaseKey(const FaultJob &job) {
  uint64_t h = 0;
  // Folds each byte of the kind's name into h, then the place. The key depends only on the name
  // and at, not on the index or on which kinds were chosen, so every shard's process computes the
  // same key for a case.
  for (const char *c = InjectKinds()[job.kind].name; *c; ++c) h = Mix(h ^ static_cast<unsigned char>(*c));
  return Mix(h ^ job.at);
}

// Only the program and erase axes filter here; the operation axis takes every op, and the read
// axis never comes here because FaultJobs walks the reads for it.
bool OnAxis(InjectKind::Axis axis, uint32_t op) {
  switch (axis) {
    case InjectKind::kProgram:
      return (op & kEraseBit) == 0;
    case InjectKind::kErase:
      return (op & kEraseBit) != 0;
    default:
      return true;
  }
}

// How many operations of the kind of operation `at` (1-based) lead up to it,
// itself included: the count program-fail:op= and erase-fail:op= take.
uint32_t CountOfItsKind(const std::vector<uint32_t> &ops, uint32_t at) {
  // Example: ops are page 5, page 6, erase of block 1, page 32, and at = 4. The 4th op is a
  // program, and three of the first four are programs, so the result is 3. ops.at throws for an at
  // beyond ops, and for 0.
  const bool erase = (ops.at(at - 1) & kEraseBit) != 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < at; ++i) n += ((ops[i] & kEraseBit) != 0) == erase;
  return n;
}

}  // namespace

std::vector<FaultJob> FaultJobs(const std::vector<size_t> &kinds, const std::vector<uint32_t> &ops,
                                const std::vector<uint32_t> &reads, uint32_t stride,
                                uint32_t erasedReadStride, uint32_t shardIndex, uint32_t shardCount) {
  std::vector<FaultJob> jobs;
  // A stride of 0 is taken as 1, that is, every place.
  if (stride == 0) stride = 1;
  if (erasedReadStride == 0) erasedReadStride = 1;
  for (size_t k : kinds) {
    const InjectKind::Axis axis = InjectKinds()[k].axis;
    // Every stride-th place of the kind's own axis; reads of erased pages
    // (the scans for bad blocks, free space and stale directories) apart.
    uint64_t seen = 0, seenErased = 0;
    const size_t places = axis == InjectKind::kRead ? reads.size() : ops.size();
    for (size_t at = 1; at <= places; ++at) {
      if (axis == InjectKind::kRead) {
        const bool erased = (reads[at - 1] & kReadOfErased) != 0;
        // Reads of erased pages and other reads keep separate counters, so each stride counts only
        // within its own group.
        if ((erased ? seenErased++ % erasedReadStride : seen++ % stride) != 0) continue;
      } else {
        // seen grows only for places on the axis, since || stops before seen++. Example: stride 2
        // on the erase axis over P,E,P,E,E picks places 2 and 5, the 1st and 3rd erases.
        if (!OnAxis(axis, ops[at - 1]) || seen++ % stride != 0) continue;
      }
      jobs.push_back({static_cast<uint16_t>(k), static_cast<uint32_t>(at)});
    }
  }
  // Unsplit, jobs come grouped by the order of `kinds` as given, then by place.
  if (shardCount == 0) return jobs;
  std::vector<std::pair<uint64_t, FaultJob>> keyed;
  for (const FaultJob &j : jobs) keyed.push_back({CaseKey(j), j});
  // Ties on the key are broken by kind, then by at, so the order is total. Every shard derives the
  // same order from the same inputs, and dealing every shardCount-th entry from shardIndex puts
  // each job in exactly one shard.
  std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
    return a.first != b.first               ? a.first < b.first
           : a.second.kind != b.second.kind ? a.second.kind < b.second.kind
                                            : a.second.at < b.second.at;
  });
  std::vector<FaultJob> mine;
  for (size_t i = shardIndex; i < keyed.size(); i += shardCount) mine.push_back(keyed[i].second);
  // A shard's jobs go back into kind-index order, then place order.
  std::sort(mine.begin(), mine.end(), [](const FaultJob &a, const FaultJob &b) {
    return a.kind != b.kind ? a.kind < b.kind : a.at < b.at;
  });
  return mine;
}

std::string CaseFault(const FaultJob &job, const std::vector<uint32_t> &ops) {
  const std::string name = InjectKinds()[job.kind].name;
  const std::string at = std::to_string(job.at);
  // Only the two -fail kinds count within their own kind, through CountOfItsKind. Every other kind
  // passes at as it is counted over programs and erases together, or over reads.
  if (name == "program-fail") return "program-fail:op=" + std::to_string(CountOfItsKind(ops, job.at));
  if (name == "erase-fail") return "erase-fail:op=" + std::to_string(CountOfItsKind(ops, job.at));
  if (name == "program-bad" || name == "erase-bad") return "grown-bad:op=" + at;
  if (name == "erase-noop") return "erase-noop:op=" + at;
  if (name == "erase-partial") return "erase-noop:op=" + at + ",pages=16";
  if (name == "weak-program") return "weak-program:op=" + at;
  if (name == "weak-program-2") return "weak-program:op=" + at + ",bits=2";
  // For example "stuck-ack" at 7 gives "stuck:ack,op=7,count=1".
  if (name.rfind("stuck-", 0) == 0) return "stuck:" + name.substr(6) + ",op=" + at + ",count=1";
  if (name == "read-flip") return "bitflip:read=" + at;
  // Reached by read-flip-2 and by any name not matched above.
  return "bitflip:read=" + at + ",bits=2";
}

std::string RerunFault(const FaultJob &job, const std::vector<uint32_t> &ops) {
  // Only kinds with stays set give a rerun fault. The "" of the others makes Plan in judge.cpp
  // return an empty plan.
  if (!InjectKinds()[job.kind].stays) return "";
  const uint32_t op = ops.at(job.at - 1);
  // An erase carries its block below kEraseBit; a program's page is divided by 32, so page 70
  // gives block 2. On the rerun, both programs and erases of that block fail.
  const uint32_t block = (op & kEraseBit) != 0 ? op & ~kEraseBit : op / 32;
  return "program-fail:block=" + std::to_string(block) + ";erase-fail:block=" + std::to_string(block);
}

}  // namespace sweeper
}  // namespace qfu
