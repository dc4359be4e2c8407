// Checking one cut (see sweep/check.h).
#include "tools/qfu/sweep/check.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "tools/qfu/flash_report.h"
#include "tools/qfu/sweep/box.h"

namespace qfu::sweeper {

namespace {

using dumpreader::kBlockSize;
using dumpreader::kPageSize;

// Formats as "0x" and eight upper-case hex digits: 0x1A gives "0x0000001A" (ten characters and the
// terminator fit in the 16-byte buffer).
std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

// The number after the prefix is turned into a flash address (page N is N * kPageSize, block N is
// N * kBlockSize), and the role is found in the layout the uncut run left. Text in any other form
// is returned as it is, or "?" when empty.
std::string DescribeOp(const Setup &s, const std::string &cutWhat) {
  unsigned where = 0;
  const bool program = cutWhat.rfind("program of page ", 0) == 0;
  const bool erase = cutWhat.rfind("erase of block ", 0) == 0;
  if (!program && !erase) return cutWhat.empty() ? "?" : cutWhat;
  where = static_cast<unsigned>(std::stoul(cutWhat.substr(program ? 16 : 15)));
  const uint32_t address = program ? where * kPageSize : where * kBlockSize;
  // The address rounded down to the start of its block, which is what the InfoBlock and session
  // bounds are compared with.
  const uint32_t block = address & ~(kBlockSize - 1u);
  std::string text = program ? "program of page " + Hex(address) : "erase of block " + std::to_string(where);
  std::string role;
  if (block == 0) {
    role = "flash reader";
  } else if (block == s.finalInfoBlock) {
    role = "InfoBlock";
  } else {
    for (const dumpreader::Session &ses : s.finalSessions) {
      // A session spans [headerAddress, endAddress); the first one that holds the block names the
      // role.
      if (block < ses.headerAddress || block >= ses.endAddress) continue;
      role = TagName(ses.tag);
      // A program at the session's header address wrote its header page; any other page of the
      // session is data.
      if (program) role += address == ses.headerAddress ? " header page" : " data page";
      break;
    }
    if (role.empty()) role = "outside the update's sessions";
  }
  return text + " (" + role + ")";
}

namespace {

// The block a torn erase of `cutWhat` (as the chip named it) left part way,
// or kNoBlock.
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
// Returns a block number, not an address, parsed after the 15-character prefix; a clean cut tore
// nothing, so it gives kNoBlock.
uint32_t TornEraseBlock(const std::string &cutWhat, bool clean) {
  if (clean || cutWhat.rfind("erase of block ", 0) != 0) return kNoBlock;
  return static_cast<uint32_t>(std::stoul(cutWhat.substr(15)));
}

}  // namespace

Touched StandingClaims(const Touched &claims, const std::string &cutWhat, bool clean) {
  Touched standing = claims;
  standing.Remove(TornEraseBlock(cutWhat, clean));
  return standing;
}

// Each block after block 0 is read as a possible header page: word 0 must be in the WCE tag
// family, word 2 must repeat it, and word 1 (length) must be nonzero. Word 3 is the header word.
// The data starts at the next page. The InfoBlock entries are then checked against what the scan
// found. The first false claim is returned at once.
std::string FalseComplete(const std::map<uint32_t, std::set<std::string>> &known,
                          const dumpreader::Dump &dump, const Touched &claims, CutResult *r) {
  auto earlier = [&](const std::string &what) {
    ++r->earlierClaimsDamaged;
    if (!r->damaged.empty()) r->damaged += "; ";
    r->damaged += what;
  };
  // Keys pack a block-aligned header address with the tag's low three bits, so one block is
  // matched only for the same tag variant.
  std::set<uint32_t> wholeHeaders, unreadableHeaders;
  const uint32_t size = dump.part().deviceSize;
  for (uint32_t block = kBlockSize; block < size; block += kBlockSize) {
    if (dump.IsBadBlock(block)) continue;
    const dumpreader::Page page = dump.ReadPage(block);
    if (page.status == dumpreader::PageStatus::kFailed) continue;  // unreadable: claims nothing
    const uint32_t tag = dumpreader::PageWord(page.data.data(), 0);
    if ((tag & dumpreader::kTagFamilyMask) != (dumpreader::kTagWce0 & dumpreader::kTagFamilyMask)) continue;
    if (dumpreader::PageWord(page.data.data(), 2) != tag) continue;
    const uint32_t length = dumpreader::PageWord(page.data.data(), 1);
    if (length == 0) continue;
    const uint32_t param = dumpreader::PageWord(page.data.data(), 3);
    const dumpreader::Extract data = dump.ExtractPages(block + kPageSize, length);
    const std::string header = "header " + TagName(tag) + " at " + Hex(block);
    if (data.unreadable) {
      // Claims hold block numbers, so the address is divided by kBlockSize.
      if (claims.Has(block / kBlockSize))
        return header + " (programmed by this run) claims " + std::to_string(length) +
               " bytes over pages that fail their ECC";
      earlier(header);
      // Kept so that an InfoBlock entry naming this damaged image is also counted as earlier
      // damage rather than as a false claim.
      unreadableHeaders.insert(block | (tag & 7u));
      continue;
    }
    auto it = known.find(tag);
    // The extracted bytes and the header word must together be one of the whole images recorded
    // for this tag.
    if (!data.ok || it == known.end() || it->second.count(WithParam(data.bytes, param)) == 0)
      return header + " claims " + std::to_string(length) + " bytes that are not a whole image" +
             (data.ok ? "" : ": " + data.error);
    wholeHeaders.insert(block | (tag & 7u));
  }
  const dumpreader::InfoBlock info = dump.ReadInfoBlock();
  if (info.magicOk) {
    const bool ours = claims.Has(info.address / kBlockSize);
    // Three (tag, start) pairs, at words 1-2, 3-4 and 5-6: i takes 1, 3 and 5, and stops at 7
    // because 8 < 7 fails.
    for (uint32_t i = 1; i + 1 < 7; i += 2) {
      const uint32_t tag = info.words[i];
      const uint32_t start = info.words[i + 1];
      if ((tag & dumpreader::kTagFamilyMask) != (dumpreader::kTagWce0 & dumpreader::kTagFamilyMask)) continue;
      if (start == dumpreader::kNoAddress) continue;
      // start names the first data page, so the header is one page earlier. For start = B +
      // kPageSize this gives block B. The start < kPageSize tests below keep an underflowed value
      // from being used.
      const uint32_t header = (start - kPageSize) & ~(kBlockSize - 1u);
      const std::string entry = "InfoBlock entry " + TagName(tag) + " at " + Hex(start);
      if (start >= kPageSize && unreadableHeaders.count(header | (tag & 7u)) != 0) {
        if (ours) return entry + " (programmed by this run) names an image whose pages fail their ECC";
        earlier(entry);
        continue;
      }
      if (start < kPageSize || wholeHeaders.count(header | (tag & 7u)) == 0)
        return "InfoBlock names " + TagName(tag) + " at " + Hex(start) + " where no whole image begins";
    }
  }
  return "";
}

std::string CardDiffers(const Setup &s, const dumpreader::Dump &dump, uint32_t ramMB) {
  const uint32_t set = ExpandImageSet(s.mode);
  // The chain and the InfoBlock: the images' pages are read once, below.
  const FlashReport report = InspectFlash(dump, false);
  std::string out;
  for (const PlanEntry &e : ImagePlan()) {
    if ((set & e.flag) == 0) continue;
    // With eboot in the set, the wince1 slot is skipped, so its bytes are not checked there.
    if (e.flag == kImgWince1 && (set & kImgEboot)) continue;  // eboot takes the slot later
    const std::string file = FileName(e, ramMB);
    auto it = s.images.find(e.flag);
    if (it == s.images.end()) {
      out += file + " unreadable on the card; ";
      continue;
    }
    const std::string &bytes = it->second;
    dumpreader::Extract got;
    // Tag 0 is the flash reader, read from the start of the flash by the card file's length rather
    // than through a session.
    if (e.tag == 0) {
      got = dump.ExtractFlashReader(static_cast<uint32_t>(bytes.size()));
    } else {
      const SlotLookup slot = FindSlot(report, e.tag);
      if (slot.session == nullptr) {
        out += file + " missing (" + slot.why + "); ";
        continue;
      }
      if (slot.session->length != bytes.size() || slot.session->headerWord != e.imageParam) {
        out += file + " has a header of another length or word; ";
        continue;
      }
      got = dump.ExtractSession(*slot.session);
    }
    if (!got.ok || got.bytes.size() != bytes.size() ||
        std::memcmp(got.bytes.data(), bytes.data(), bytes.size()) != 0)
      out += file + " differs; ";
  }
  if (!report.info.agrees) out += "the InfoBlock does not agree with the sessions; ";
  // Drops the trailing "; " of the last item.
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

CutResult CheckCut(const SweepOptions &o, const Setup &s, const std::string &copy, const MappedFlash &m,
                   uint32_t op, bool clean, const std::string &cutWhat, const Touched &cutClaims,
                   Touched *touched, Replays *replays) {
  CutResult r;
  r.op = op;
  r.clean = clean;
  r.what = DescribeOp(s, cutWhat);
  // The claims the cut run made and left standing: a block whose erase the
  // cut tore withdraws them (what is left there is an earlier claim).
  Touched claims = StandingClaims(cutClaims, cutWhat, clean);
  // The dump is viewed again at each call, because the box runs write through the shared mapping
  // and a later view must see their changes.
  auto inspect = [&](std::string *why) {
    std::string error;
    auto dump = dumpreader::Dump::View(m.data(), m.size(), s.dumpOptions, &error);
    if (!dump) {
      *why = "the dump reader cannot read the flash: " + error;
      return false;
    }
    *why = FalseComplete(s.known, *dump, claims, &r);
    return true;
  };

  std::string why;
  // The comma expression sets detail and returns r with the class it was initialised with.
  if (!inspect(&why)) return r.detail = why, r;
  if (!why.empty()) {
    r.cls = CutResult::kFalseComplete;
    r.detail = why;
    return r;
  }
  if (o.secondCut) {
    // A recovery run cut again at operation o.secondCut. Blocks it erased lose their claims,
    // blocks it claimed are added, and a block whose erase it tore is removed.
    const BoxRun second = RunBox(BoxFor(s, copy, nullptr, o.secondCut, clean));
    touched->Merge(second.touched);
    if (second.kind == BoxRun::kDied) return r.detail = "recovery run: " + second.detail, r;
    for (size_t b = 0; b < second.erased.blocks.size(); ++b)
      if (second.erased.blocks[b]) claims.Remove(static_cast<uint32_t>(b));
    claims.Merge(second.claims);
    claims.Remove(TornEraseBlock(second.cutWhat, clean));
    if (!inspect(&why)) return r.detail = why, r;
    if (!why.empty()) {
      r.cls = CutResult::kFalseComplete;
      r.detail = "after the second cut: " + why;
      return r;
    }
  }
  BoxRun rerun;
  const std::string card = replays != nullptr ? CardIdentity(s) : std::string();
  const bool canReplay = replays != nullptr && replays->last.has_value() && replays->last->card == card &&
                         RerunWouldRepeat(*replays->last, m.data(), m.size());
  // count grows only for replayable cuts with a nonzero interval. With checkReplays = 3 the counts
  // 0, 3, 6 are run for real: the 1st, 4th and 7th replayable cuts.
  const bool check = canReplay && o.checkReplays != 0 && replays->count++ % o.checkReplays == 0;
  if (canReplay && !check) {
    // Every page the recorded run depended on holds the bytes it held then,
    // and the card is the same: the box would take the same steps and end
    // the same way, leaving the pages it changed as the recorded run left them.
    const RerunRecord &last = *replays->last;
    // Writes the recorded run's changed pages into the mapping, so the flash ends as the real
    // rerun would have left it.
    ApplyRerun(last, m.data(), m.size());
    // Changed pages become block numbers: a page divided by kPagesPerBlock.
    for (uint32_t page : last.touches.changed) touched->Add(page / dumpreader::kPagesPerBlock);
    // The outcome has the form that RerunOutcome writes: "1 0" is a finished message with no
    // protocol faults.
    std::istringstream outcome(last.outcome);
    int finishedMessage = 0;
    outcome >> finishedMessage >> rerun.protocolFaults;
    rerun.kind = BoxRun::kFinished;
    rerun.finishedMessage = finishedMessage != 0;
    r.replayed = true;
  } else {
    // The rerun records only when replays are kept.
    rerun = RunBox(BoxFor(s, copy, &s.extraFaults, 0, false), replays != nullptr);
    touched->Merge(rerun.touched);
    if (replays != nullptr) {
      RerunRecord record;
      // The card identity is compared with the one taken before the run. If it changed, the record
      // is not kept.
      const bool recorded = rerun.kind == BoxRun::kFinished && DecodeRerunRecord(rerun.record, &record) &&
                            CardIdentity(s) == card;  // not changed while the box ran
      if (check) {
        // The replay would have left the recorded run's pages and outcome.
        const RerunRecord &last = *replays->last;
        r.replayChecked = true;
        // The real run must match the replay in its outcome, its list of changed pages and their
        // contents.
        if (!recorded || record.outcome != last.outcome || record.touches.changed != last.touches.changed ||
            record.changedContent != last.changedContent) {
          r.cls = CutResult::kToolFailure;
          r.detail = "a replay of the recorded rerun disagrees with the real rerun (check of every " +
                     std::to_string(o.checkReplays) + "th replay)";
          return r;
        }
      }
      record.card = card;
      // A rerun that gave no usable record clears the last one, so the next cut cannot replay a
      // record older than this run.
      if (recorded)
        replays->last = std::move(record);
      else
        replays->last.reset();
    }
  }
  // A rerun that did not finish keeps the class r was initialised with. Every failure after this
  // point is kNotRecovered.
  if (rerun.kind != BoxRun::kFinished) return r.detail = "rerun: " + rerun.detail, r;
  r.cls = CutResult::kNotRecovered;
  if (!rerun.finishedMessage) return r.detail = "the rerun did not finish the update", r;
  if (rerun.protocolFaults) return r.detail = "the rerun raised protocol faults on the controller", r;
  // An exception from the dump reader while the images are compared is classed as a tool failure,
  // not as a cut that was not recovered.
  try {
    std::string error;
    auto dump = dumpreader::Dump::View(m.data(), m.size(), s.dumpOptions, &error);
    if (!dump) return r.detail = "the dump reader cannot read the flash: " + error, r;
    const std::string differs = CardDiffers(s, *dump, o.ramMB);
    if (!differs.empty()) return r.detail = "after the rerun: " + differs, r;
  } catch (const std::exception &e) {
    r.cls = CutResult::kToolFailure;
    r.detail = e.what();
    return r;
  }
  r.cls = CutResult::kRecovered;
  return r;
}

}  // namespace qfu::sweeper
