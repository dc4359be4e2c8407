// The cut list (see sweep/cuts.h).
#include "tools/qfu/sweep/cuts.h"

#include <unistd.h>

#include <algorithm>

#include "tools/qfu/cli.h"
#include "tools/qfu/sweep/box.h"
#include "tools/qfu/sweep/flash.h"
#include "tools/qfu/sweep/shard.h"

namespace qfu::sweeper {

uint32_t CountOperations(Setup *s) {
  return static_cast<uint32_t>(CountingRun(s, false).ops);
}

BoxRun CountingRun(Setup *s, bool listOps) {
  const std::string counting = s->workDir + "/count.bin";
  if (!CopyFile(s->base, counting)) throw Failure(kExitFailed, "cannot copy the flash to " + counting);
  host::BoxConfig box = BoxFor(*s, counting, nullptr, 0, false);
  box.nand.recordOps = listOps;
  BoxRun count = RunBox(box);
  if (count.kind != BoxRun::kFinished || !count.finishedMessage)
    throw Failure(kExitFailed, "the update does not finish without a power cut" +
                                   (count.detail.empty() ? std::string() : ": " + count.detail) +
                                   "; nothing to sweep");
  {
    MappedFlash m(counting, false);
    std::string error;
    auto dump = dumpreader::Dump::View(m.data(), m.size(), s->dumpOptions, &error);
    if (dump) {
      s->finalSessions = dump->Sessions().sessions;
      const dumpreader::InfoBlock info = dump->ReadInfoBlock();
      s->finalInfoBlock = info.found ? info.address : dumpreader::kNoAddress;
    }
  }
  unlink(counting.c_str());
  return count;
}

std::vector<Job> CutList(const SweepOptions &o, uint32_t operations) {
  std::vector<Job> jobs;
  const uint32_t stride = o.stride ? o.stride : 1;
  for (uint64_t op = 1; op <= operations; op += stride) {  // 64 bits: a stride near 2^32 must not wrap
    if (o.torn) jobs.push_back({static_cast<uint32_t>(op), false});
    if (o.clean) jobs.push_back({static_cast<uint32_t>(op), true});
  }
  if (o.shardCount == 0) return jobs;
  // The cuts in the order of a hash of their identity, dealt out in turn:
  // shard sizes differ by one at most, and neighbouring operations (which
  // cost alike) go to different shards.
  std::vector<std::pair<uint64_t, Job>> keyed;
  for (const Job &j : jobs) keyed.push_back({ShardKey(o, j.op, j.clean), j});
  std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
    return a.first != b.first           ? a.first < b.first
           : a.second.op != b.second.op ? a.second.op < b.second.op
                                        : a.second.clean < b.second.clean;
  });
  // Each fleet state deals from its own first shard, so that the shards a
  // state gives one more cut differ from state to state.
  const size_t first = keyed.empty() ? 0 : keyed.front().first % o.shardCount;
  std::vector<Job> mine;
  for (size_t i = (o.shardIndex + o.shardCount - first) % o.shardCount; i < keyed.size(); i += o.shardCount)
    mine.push_back(keyed[i].second);
  std::sort(mine.begin(), mine.end(),
            [](const Job &a, const Job &b) { return a.op != b.op ? a.op < b.op : a.clean < b.clean; });
  return mine;
}

}  // namespace qfu::sweeper
