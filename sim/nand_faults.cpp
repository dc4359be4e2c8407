/*
 * Parses, checks and prints the fault specifications of a NAND fault plan. ParseNandFaultList
 * splits a ';'-separated list and hands each item to ParseNandFault. ParseNandFault splits
 * "kind:key=value,..." into trimmed pairs, picks the required and optional keys for the kind,
 * converts the values and applies range rules; a plan only gains faults when every item of the
 * list parsed. CheckNandFaultsFit checks block and page numbers against a part size known later.
 * FormatNandFault writes a fault back in the same key=value text form.
 */
#include "sim/nand_faults.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sim {

// Other fields keep NandFault's defaults; a block added twice stays twice.
void NandFaultPlan::AddFactoryBad(uint32_t block) {
  NandFault f;
  f.kind = NandFaultKind::kFactoryBad;
  f.block = block;
  faults.push_back(f);
}

// Blocks come back in plan order, duplicates kept.
std::vector<uint32_t> NandFaultPlan::FactoryBadBlocks() const {
  std::vector<uint32_t> blocks;
  for (const NandFault &f : faults)
    if (f.kind == NandFaultKind::kFactoryBad) blocks.push_back(f.block);
  return blocks;
}

bool NandFaultPlan::Has(NandFaultKind kind) const {
  return std::any_of(faults.begin(), faults.end(), [kind](const NandFault &f) { return f.kind == kind; });
}

namespace {

// Strips spaces and tabs at both ends only, so " a b\t" gives "a b"; an empty or all-blank string
// gives an empty string.
std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Accepts unsigned decimal or 0x-hex fitting 32 bits with nothing after it. A sign is refused up
// front because strtoull would accept "-1" and wrap it to a huge value.
bool ParseU32(const std::string &text, uint32_t *out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char *end = nullptr;
  // Decimal or 0x-hex, as every number of the command line: "010" is ten.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // The first digit must be a digit character, which stops strtoull from silently skipping leading
  // whitespace; a letter in decimal text then parses nothing and fails below.
  if (!std::isxdigit(static_cast<unsigned char>(text[hex ? 2 : 0]))) return false;
  unsigned long long v = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // errno catches ERANGE beyond unsigned long long, the explicit bound catches values from 2^32
  // up, and the end checks refuse "0x" alone or trailing text such as "12k".
  if (errno != 0 || end == text.c_str() + (hex ? 2 : 0) || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A rate is a probability in [0, 1]; NaN fails the negated range test because every comparison
// with NaN is false.
bool ParseRate(const std::string &text, double *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
  *out = v;
  return true;
}

// One key=value pair of a fault, both sides trimmed, kept in text order.
struct Param {
  std::string key;
  std::string value;
};

}  // namespace

// The order here is the order of the unknown-kind error message. "stuck" covers four fault kinds
// and "bitflip" two; the static keeps the returned reference valid.
const std::vector<std::string> &NandFaultKindNames() {
  static const std::vector<std::string> kNames = {
      "bad",   "program-fail", "erase-fail",  "erase-noop", "weak-program", "grown-bad",     "bitflip",
      "stuck", "late-ready",   "status-fail", "wp",         "powercut",     "powercut-clean"};
  return kNames;
}

// Returns false with *error set on any problem; *fault is written only once every check has
// passed.
bool ParseNandFault(const std::string &input, NandFault *fault, std::string *error) {
  std::string text = Trim(input);
  std::string kind = text;
  std::vector<Param> params;
  size_t colon = text.find(':');
  // Without a colon the whole text is the kind and there are no parameters, as in "wp".
  if (colon != std::string::npos) kind = Trim(text.substr(0, colon));
  // "stuck:what[,key=value...]": the parameters follow the first comma.
  std::string stuckWhat;
  // For stuck, the first field after the colon names what is stuck, so "stuck:ack,op=3,count=2"
  // gives "ack" with op and count as parameters, and "stuck:ack" has none.
  size_t paramsAt = colon;
  if (colon != std::string::npos && kind == "stuck") {
    paramsAt = text.find(',', colon + 1);
    stuckWhat = Trim(
        text.substr(colon + 1, paramsAt == std::string::npos ? std::string::npos : paramsAt - colon - 1));
  }
  // Every comma-separated item must be key=value, so a trailing comma or "bad:" with nothing after
  // the colon fails as an item without '='.
  if (paramsAt != std::string::npos) {
    std::string rest = text.substr(paramsAt + 1);
    size_t pos = 0;
    while (true) {
      size_t comma = rest.find(',', pos);
      std::string item = Trim(rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      size_t eq = item.find('=');
      // eq == 0 refuses an empty key such as "=5".
      if (eq == std::string::npos || eq == 0) {
        *error = "fault \"" + text + "\": expected key=value, got \"" + item + "\"";
        return false;
      }
      const std::string key = Trim(item.substr(0, eq));
      for (const Param &p : params) {
        if (p.key == key) {
          *error = "fault \"" + text + "\": " + key + "= given twice";
          return false;
        }
      }
      // An empty value passes here and is refused when converted below.
      params.push_back(Param{key, Trim(item.substr(eq + 1))});
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  auto has = [&params](const char *key) {
    return std::any_of(params.begin(), params.end(), [key](const Param &p) { return p.key == key; });
  };
  NandFault f;
  // Accepted keys per kind, in the order they must all (required) or may (optional) appear.
  std::vector<std::string> required;
  std::vector<std::string> optional;
  bool blockOrOp = false;
  if (kind == "bad") {
    f.kind = NandFaultKind::kFactoryBad;
    required = {"block"};
  } else if (kind == "program-fail") {
    f.kind = NandFaultKind::kProgramFail;
    blockOrOp = true;
  } else if (kind == "erase-fail") {
    f.kind = NandFaultKind::kEraseFail;
    blockOrOp = true;
  } else if (kind == "bitflip") {
    // The form is chosen by which key is present: rate wins and selects random flips, otherwise
    // read selects a flip on a numbered read, otherwise a fixed page and bit.
    bool random = std::any_of(params.begin(), params.end(), [](const Param &p) { return p.key == "rate"; });
    if (random) {
      f.kind = NandFaultKind::kRandomBitFlips;
      required = {"rate"};
      optional = {"seed"};
    } else if (has("read")) {
      f.kind = NandFaultKind::kBitFlip;
      required = {"read"};
      optional = {"bit", "bits"};
    } else {
      f.kind = NandFaultKind::kBitFlip;
      required = {"page", "bit"};
    }
  } else if (kind == "stuck") {
    const std::string &what = stuckWhat;
    // The stuck kinds accept op and count, neither required.
    optional = {"op", "count"};
    if (what == "ack") {
      f.kind = NandFaultKind::kStuckAck;
    } else if (what == "xio") {
      f.kind = NandFaultKind::kStuckXio;
    } else if (what == "dma") {
      f.kind = NandFaultKind::kStuckDma;
    } else if (what == "busy") {
      f.kind = NandFaultKind::kStuckBusy;
    } else {
      *error = "fault \"" + text + "\": stuck takes ack, xio, dma or busy";
      return false;
    }
  } else if (kind == "erase-noop") {
    f.kind = NandFaultKind::kEraseNoop;
    // erase-noop names either an op (count not accepted) or a block.
    if (has("op")) {
      required = {"op"};
      optional = {"pages"};
    } else {
      required = {"block"};
      optional = {"count", "pages"};
    }
  } else if (kind == "weak-program") {
    f.kind = NandFaultKind::kWeakProgram;
    if (has("op")) {
      required = {"op"};
    } else {
      required = {"page", "bit"};
    }
    optional = {"bits"};
  } else if (kind == "grown-bad") {
    f.kind = NandFaultKind::kGrownBad;
    required = {"op"};
  } else if (kind == "wp") {
    f.kind = NandFaultKind::kWriteProtect;
  } else if (kind == "late-ready") {
    f.kind = NandFaultKind::kLateReady;
    required = {"reads"};
  } else if (kind == "status-fail") {
    f.kind = NandFaultKind::kStatusFail;
    required = {"read"};
  } else if (kind == "powercut") {
    f.kind = NandFaultKind::kPowerCut;
    required = {"op"};
    optional = {"seed"};
  } else if (kind == "powercut-clean") {
    f.kind = NandFaultKind::kPowerCut;
    f.clean = true;
    required = {"op"};
  } else {
    std::string known;
    for (const std::string &k : NandFaultKindNames()) known += (known.empty() ? "" : ", ") + k;
    *error = "unknown fault \"" + kind + "\" (known: " + known + ")";
    return false;
  }
  // program-fail and erase-fail take exactly one key, block or op; making it the required key lets
  // the checks below pass it. "program-fail:block=3,op=1" fails here.
  if (blockOrOp) {
    if (params.size() != 1 || (params[0].key != "block" && params[0].key != "op")) {
      *error = "fault \"" + text + "\": needs exactly one of block=N or op=N";
      return false;
    }
    required = {params[0].key};
  }
  // Only membership of the lists is checked here; the order of keys in the text is not.
  for (const Param &p : params) {
    bool known = std::find(required.begin(), required.end(), p.key) != required.end() ||
                 std::find(optional.begin(), optional.end(), p.key) != optional.end();
    if (!known) {
      *error = "fault \"" + text + "\": unexpected parameter \"" + p.key + "\"";
      return false;
    }
  }
  for (const std::string &key : required) {
    if (std::none_of(params.begin(), params.end(), [&key](const Param &p) { return p.key == key; })) {
      *error = "fault \"" + text + "\": missing " + key + "=";
      return false;
    }
  }
  // rate goes to a double; every other key is a 32-bit number stored in the field of its name.
  for (const Param &p : params) {
    bool ok = true;
    if (p.key == "rate") {
      ok = ParseRate(p.value, &f.rate);
    } else {
      uint32_t v = 0;
      ok = ParseU32(p.value, &v);
      if (ok) {
        if (p.key == "block") f.block = v;
        if (p.key == "op") f.op = v;
        if (p.key == "page") f.page = v;
        if (p.key == "bit") f.bit = v;
        if (p.key == "seed") f.seed = v;
        if (p.key == "reads") f.reads = v;
        if (p.key == "read") f.read = v;
        if (p.key == "count") f.count = v;
        if (p.key == "pages") f.pages = v;
        if (p.key == "bits") f.bits = v;
      }
    }
    if (!ok) {
      *error = "fault \"" + text + "\": bad value \"" + p.value + "\" for " + p.key;
      return false;
    }
  }
  // Read counters count from 1, so read=0 is refused.
  if (f.kind == NandFaultKind::kStatusFail && f.read == 0) {
    *error = "fault \"" + text + "\": read counts from 1";
    return false;
  }
  // Op numbers count from 1 for power cuts, grown-bad, the op forms of erase-noop and
  // weak-program, and fail faults given without a block.
  if ((f.kind == NandFaultKind::kPowerCut || f.kind == NandFaultKind::kGrownBad ||
       ((f.kind == NandFaultKind::kEraseNoop || f.kind == NandFaultKind::kWeakProgram) && has("op")) ||
       ((f.kind == NandFaultKind::kProgramFail || f.kind == NandFaultKind::kEraseFail) &&
        f.block == NandFault::kAny)) &&
      f.op == 0) {
    *error = "fault \"" + text + "\": op counts from 1";
    return false;
  }
  if (f.kind == NandFaultKind::kBitFlip && has("read") && f.read == 0) {
    *error = "fault \"" + text + "\": read counts from 1";
    return false;
  }
  // A raw page is 528 bytes, 4224 bits, so bit indexes run 0 to 4223.
  if ((f.kind == NandFaultKind::kBitFlip || f.kind == NandFaultKind::kWeakProgram) && f.bit >= 528u * 8u) {
    *error = "fault \"" + text + "\": bit must be below 4224 (528-byte page)";
    return false;
  }
  // The span must hold at least one bit and end inside the page: bit=4220,bits=4 ends at 4223,
  // bits=5 fails. Subtracting from 4224 cannot wrap, since bit is already below it.
  if ((f.kind == NandFaultKind::kWeakProgram || (f.kind == NandFaultKind::kBitFlip && f.read != 0)) &&
      (f.bits == 0 || f.bits > 528u * 8u - f.bit)) {
    *error = "fault \"" + text + "\": bits must be 1 or more and end within the 528-byte page";
    return false;
  }
  // A block has 32 pages, so pages runs 0 to 31.
  if (f.kind == NandFaultKind::kEraseNoop && f.pages >= 32u) {
    *error = "fault \"" + text + "\": pages must be below 32 (the pages of a block)";
    return false;
  }
  const bool stuck = f.kind == NandFaultKind::kStuckAck || f.kind == NandFaultKind::kStuckXio ||
                     f.kind == NandFaultKind::kStuckDma || f.kind == NandFaultKind::kStuckBusy;
  // count is measured from op, so it needs a nonzero op.
  if (stuck && f.count != 0 && f.op == 0) {
    *error = "fault \"" + text + "\": count= needs op=";
    return false;
  }
  *fault = f;
  return true;
}

// Blank items are skipped, so "bad:block=1;; wp" gives two faults. Every item is parsed before any
// is added, so a failure leaves the plan as it was.
bool ParseNandFaultList(const std::string &text, NandFaultPlan *plan, std::string *error) {
  size_t pos = 0;
  std::vector<NandFault> parsed;
  while (pos <= text.size()) {
    size_t semi = text.find(';', pos);
    std::string item = Trim(text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    if (!item.empty()) {
      NandFault f;
      if (!ParseNandFault(item, &f, error)) return false;
      parsed.push_back(f);
    }
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  // Appends after the faults already in the plan instead of replacing them.
  plan->faults.insert(plan->faults.end(), parsed.begin(), parsed.end());
  return true;
}

// Each block has 32 pages; pages is 64-bit so blocks * 32 cannot overflow.
bool CheckNandFaultsFit(const NandFaultPlan &plan, uint32_t blocks, std::string *error) {
  const uint64_t pages = uint64_t{blocks} * 32;
  for (const NandFault &f : plan.faults) {
    // Only factory-bad faults and the block forms of fail and erase-noop name a block.
    const bool hasBlock = f.kind == NandFaultKind::kFactoryBad ||
                          ((f.kind == NandFaultKind::kProgramFail || f.kind == NandFaultKind::kEraseFail ||
                            f.kind == NandFaultKind::kEraseNoop) &&
                           f.block != NandFault::kAny);
    if (hasBlock && f.block >= blocks) {
      *error = "fault \"" + FormatNandFault(f) + "\": block " + std::to_string(f.block) +
               " is beyond the part's last block " + std::to_string(blocks - 1);
      return false;
    }
    // Only the fixed-page bitflip and the page form of weak-program name a page.
    const bool hasPage = (f.kind == NandFaultKind::kBitFlip && f.read == 0) ||
                         (f.kind == NandFaultKind::kWeakProgram && f.op == 0);
    if (hasPage && f.page >= pages) {
      *error = "fault \"" + FormatNandFault(f) + "\": page " + std::to_string(f.page) +
               " is beyond the part's last page " + std::to_string(pages - 1);
      return false;
    }
  }
  return true;
}

// Cases with optional keys build a std::string and return it early; the others format into buf,
// returned as a string at the end.
std::string FormatNandFault(const NandFault &f) {
  char buf[96];
  switch (f.kind) {
    case NandFaultKind::kFactoryBad:
      std::snprintf(buf, sizeof buf, "bad:block=%u", f.block);
      break;
    case NandFaultKind::kProgramFail:
    case NandFaultKind::kEraseFail: {
      const char *name = f.kind == NandFaultKind::kProgramFail ? "program-fail" : "erase-fail";
      if (f.block != NandFault::kAny)
        std::snprintf(buf, sizeof buf, "%s:block=%u", name, f.block);
      else
        std::snprintf(buf, sizeof buf, "%s:op=%u", name, f.op);
      break;
    }
    case NandFaultKind::kBitFlip:
      // The read form omits bit when 0 and bits when 1, so read=5,bit=0,bits=1 prints
      // "bitflip:read=5".
      if (f.read != 0) {
        std::string text = "bitflip:read=" + std::to_string(f.read);
        if (f.bit != 0) text += ",bit=" + std::to_string(f.bit);
        if (f.bits != 1) text += ",bits=" + std::to_string(f.bits);
        return text;
      }
      std::snprintf(buf, sizeof buf, "bitflip:page=%u,bit=%u", f.page, f.bit);
      break;
    case NandFaultKind::kRandomBitFlips:
      // %.17g prints enough digits for the rate to read back as the same double.
      std::snprintf(buf, sizeof buf, "bitflip:rate=%.17g,seed=%u", f.rate, f.seed);
      break;
    case NandFaultKind::kStuckAck:
    case NandFaultKind::kStuckXio:
    case NandFaultKind::kStuckDma:
    case NandFaultKind::kStuckBusy: {
      const char *what = f.kind == NandFaultKind::kStuckAck   ? "ack"
                         : f.kind == NandFaultKind::kStuckXio ? "xio"
                         : f.kind == NandFaultKind::kStuckDma ? "dma"
                                                              : "busy";
      std::string text = std::string("stuck:") + what;
      if (f.op != 0) text += ",op=" + std::to_string(f.op);
      if (f.count != 0) text += ",count=" + std::to_string(f.count);
      return text;
    }
    case NandFaultKind::kEraseNoop: {
      std::string text = f.block != NandFault::kAny ? "erase-noop:block=" + std::to_string(f.block)
                                                    : "erase-noop:op=" + std::to_string(f.op);
      if (f.count != 0) text += ",count=" + std::to_string(f.count);
      if (f.pages != 0) text += ",pages=" + std::to_string(f.pages);
      return text;
    }
    case NandFaultKind::kGrownBad:
      std::snprintf(buf, sizeof buf, "grown-bad:op=%u", f.op);
      break;
    case NandFaultKind::kWeakProgram:
      if (f.op != 0)
        std::snprintf(buf, sizeof buf, "weak-program:op=%u", f.op);
      else
        std::snprintf(buf, sizeof buf, "weak-program:page=%u,bit=%u", f.page, f.bit);
      if (f.bits != 1) return std::string(buf) + ",bits=" + std::to_string(f.bits);
      break;
    case NandFaultKind::kLateReady:
      std::snprintf(buf, sizeof buf, "late-ready:reads=%u", f.reads);
      break;
    case NandFaultKind::kStatusFail:
      std::snprintf(buf, sizeof buf, "status-fail:read=%u", f.read);
      break;
    case NandFaultKind::kWriteProtect:
      return "wp";
    case NandFaultKind::kPowerCut:
      // The seed is printed only when it is not 1; the clean form never prints one, as its parser
      // refuses seed.
      if (f.clean)
        std::snprintf(buf, sizeof buf, "powercut-clean:op=%u", f.op);
      else if (f.seed != 1)
        std::snprintf(buf, sizeof buf, "powercut:op=%u,seed=%u", f.op, f.seed);
      else
        std::snprintf(buf, sizeof buf, "powercut:op=%u", f.op);
      break;
  }
  return buf;
}

}  // namespace sim
