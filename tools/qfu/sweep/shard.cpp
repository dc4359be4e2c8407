// A sweep split across machines, and the merge of its parts (see sweep/shard.h).
#include "tools/qfu/sweep/shard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tools/qfu/cli.h"
#include "tools/qfu/sweep/cuts.h"

namespace qfu {

namespace {

// A number as every option takes one (decimal, or 0x-hex; "010" is ten),
// below 2^32, or false.
bool SmallNumber(const std::string &text, uint32_t *v) {
  // ParseNumber caps the value at 0xFFFFFFFF; any Failure it throws becomes false.
  try {
    *v = static_cast<uint32_t>(ParseNumber(text, "number", 0xFFFFFFFFu));
    return true;
  } catch (const Failure &) {
    return false;
  }
}

// An engine's variable that must hold the number `want`, when it is set.
bool SetTo(const char *value, uint32_t want) {
  // An unset variable passes; a set one must parse and equal `want`.
  uint32_t v = 0;
  return value == nullptr || (SmallNumber(value, &v) && v == want);
}

uint64_t Mix(uint64_t x) {  // the finaliser of a well-known 64-bit hash: every bit reaches every bit
  // The shift-xor steps and the multiplications by odd constants can each be undone, so Mix maps
  // distinct 64-bit inputs to distinct outputs.
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// A 128-bit fingerprint of a byte stream, 8 bytes a step (a 64 MB flash in
// a fraction of a second). Each field is added with its length, so no two
// different field lists give the same stream.
class Fingerprint {
 public:
  // Bytes gather into word_ across calls, so a call may start or end mid-word and the stream
  // splits into the same 8-byte words however it is divided: 3 bytes and then 5 flush one word,
  // just as a single call of 8 does.
  void Bytes(const void *data, size_t size) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // total_ counts every byte, so a trailing partial word padded with zeros still differs from
    // the same bytes followed by real zeros.
    total_ += size;
    while (size) {
      const size_t n = std::min(size, sizeof(uint64_t) - fill_);
      std::memcpy(reinterpret_cast<unsigned char *>(&word_) + fill_, p, n);
      fill_ += n;
      p += n;
      size -= n;
      if (fill_ == sizeof(uint64_t)) Flush();
    }
  }
  // The length goes first as an 8-byte number, so Field("ab") then Field("c") differs from
  // Field("a") then Field("bc").
  void Field(const std::string &text) {
    Number(text.size());
    Bytes(text.data(), text.size());
  }
  // The number's bytes as they lie in memory, so fingerprints agree only between machines of the
  // same byte order.
  void Number(uint64_t v) { Bytes(&v, sizeof v); }
  // Flushes any partial word, zero-padded, then mixes lane a with the byte count and lane b with
  // the first half; 32 hex digits plus the terminator fill `out`. A second call gives the same
  // text, since nothing is left to flush.
  std::string Hex() {
    if (fill_) Flush();
    const uint64_t h1 = Mix(a_ ^ total_), h2 = Mix(b_ ^ h1);
    char out[33];
    std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(h1),
                  static_cast<unsigned long long>(h2));
    return out;
  }

 private:
  // Each full word feeds two lanes with different multiply and shift steps; the rotate moves the
  // high bits of lane a down into its low bits.
  void Flush() {
    a_ = ((a_ ^ word_) * 0x9E3779B97F4A7C15ull);
    a_ = a_ << 31 | a_ >> 33;
    b_ = (b_ + word_) * 0xC2B2AE3D27D4EB4Full;
    b_ ^= b_ >> 29;
    word_ = 0;
    fill_ = 0;
  }
  uint64_t a_ = 0x243F6A8885A308D3ull, b_ = 0x13198A2E03707344ull, word_ = 0, total_ = 0;
  size_t fill_ = 0;
};

// Adds the file's bytes only, with no length; SweepDigest adds the size before calling it.
void AddFile(const std::string &path, Fingerprint *f) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("cannot read '" + path + "'");
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read stops short and sets failbit, but its gcount bytes are still added; only
    // badbit counts as a read error.
    f->Bytes(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw InputError("cannot read '" + path + "'");
}

// Names a cut in messages, as in "op 17 (torn)".
std::string Cut(uint32_t op, bool clean) {
  return "op " + std::to_string(op) + " (" + (clean ? "clean" : "torn") + ")";
}

}  // namespace

// "K/N" gives shard K of N directly; "auto/N" takes K from the first non-empty one of three
// batch-system index variables and checks it against N. "2/4" gives index 2, while "4/4", "1/0"
// and "4" are usage errors.
ShardChoice ParseShard(const std::string &text, const Environment &env) {
  const size_t slash = text.find('/');
  ShardChoice c;
  const std::string usage = "--shard wants K/N (0 <= K < N, K counting from 0) or auto/N, not '" + text + "'";
  if (slash == std::string::npos || !SmallNumber(text.substr(slash + 1), &c.count) || c.count == 0)
    throw UsageError(usage);
  const std::string k = text.substr(0, slash), n = std::to_string(c.count);
  if (k != "auto") {
    if (!SmallNumber(k, &c.index) || c.index >= c.count) throw UsageError(usage);
    return c;
  }
  struct Source {
    const char *name;
    uint32_t first;  // the index of the first shard
  };
  // This order decides which variable wins when several are set; only the first non-empty one is
  // looked at.
  for (const Source &s :
       {Source{"JOB_COMPLETION_INDEX", 0}, Source{"SLURM_ARRAY_TASK_ID", 0}, Source{"CI_NODE_INDEX", 1}}) {
    const char *value = env(s.name);
    if (value == nullptr || *value == 0) continue;
    const std::string where = std::string("--shard auto/") + n + ": " + s.name + "=" + value;
    uint32_t v = 0;
    // The value must lie from first to first+N-1: with N=4, CI_NODE_INDEX accepts 1 to 4 and the
    // other two accept 0 to 3.
    if (!SmallNumber(value, &v) || v < s.first || v - s.first >= c.count)
      throw UsageError(where + " is not a shard of " + n + " (" + std::to_string(s.first) + " to " +
                       std::to_string(c.count - 1 + s.first) + ")");
    // When the Slurm array bounds are set, they must be exactly 0 and N-1.
    if (std::strcmp(s.name, "SLURM_ARRAY_TASK_ID") == 0) {
      const char *min = env("SLURM_ARRAY_TASK_MIN"), *max = env("SLURM_ARRAY_TASK_MAX");
      if (!SetTo(min, 0) || !SetTo(max, c.count - 1))
        throw UsageError(where + " of an array " + (min ? min : "?") + "-" + (max ? max : "?") +
                         ": run the array as --array=0-" + std::to_string(c.count - 1));
    }
    // CI_NODE_TOTAL must be set, and it must equal N.
    if (std::strcmp(s.name, "CI_NODE_INDEX") == 0) {
      const char *total = env("CI_NODE_TOTAL");
      if (total == nullptr || *total == 0)
        throw UsageError(where + " without CI_NODE_TOTAL: the job must say how many copies it runs (" + n + ")");
      if (!SetTo(total, c.count))
        throw UsageError(where + " of CI_NODE_TOTAL=" + total + ": the job runs " + total + " copies, not " +
                         n);
    }
    // Shifted to count from 0: CI_NODE_INDEX=3 gives shard 2.
    c.index = v - s.first;
    return c;
  }
  throw UsageError(
      "--shard auto/" + n +
      " takes the shard from JOB_COMPLETION_INDEX, SLURM_ARRAY_TASK_ID or CI_NODE_INDEX: none is set");
}

// Depends only on the op, the cut kind, the second cut and the state name, so every machine
// computes the same key for a cut. The state is folded through Mix one byte at a time, and the op
// is shifted left to make room for the clean bit: op 5 torn gives 10, op 5 clean gives 11.
uint64_t ShardKey(const SweepOptions &o, uint32_t op, bool clean) {
  uint64_t state = 0;
  for (unsigned char c : o.state) state = Mix(state ^ c);
  return Mix(Mix(Mix(uint64_t{op} << 1 | (clean ? 1 : 0)) ^ o.secondCut) ^ state);
}

// The fingerprint that every shard of one sweep must share: the card's contents, the initial
// flash's bytes and the options listed below. The shard index and count are not among them, so all
// shards of a sweep agree.
std::string SweepDigest(const SweepOptions &o, const sweeper::Setup &s) {
  Fingerprint f;
  // The leading label keeps this digest apart from CombineDigests', which starts with another
  // label.
  f.Field("qfu sweep 1");
  // The card: each volume's name, then its files in name order with their bytes.
  for (const Volume &v : s.volumes) {
    f.Field("volume " + v.name);
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // Directory links are not followed here; the files are sorted afterwards, so the order in
    // which the directory lists them does not matter.
    for (auto it = std::filesystem::recursive_directory_iterator(v.hostDir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      files.push_back(it->path());
    if (error) throw InputError("cannot read the folder '" + v.hostDir + "': " + error.message());
    std::sort(files.begin(), files.end());
    for (const auto &p : files) {
      struct stat st;
      if (stat(p.c_str(), &st) != 0) throw InputError("cannot read '" + p.native() + "'");
      // Paths go in relative to the volume's folder, so the same card kept in another place gives
      // the same digest.
      f.Field(std::filesystem::relative(p, v.hostDir).generic_string());
      // A regular file adds its size and then its bytes; anything else adds only its kind.
      if (S_ISREG(st.st_mode)) {
        f.Number(static_cast<uint64_t>(st.st_size));
        AddFile(p.native(), &f);
      } else {
        f.Field(S_ISDIR(st.st_mode) ? "folder" : "other");
      }
    }
  }
  f.Field("flash");
  {
    const MappedFlash m(s.base, false);
    if (m.data() == nullptr) throw InputError("cannot read the flash '" + o.flash + "'");
    f.Bytes(m.data(), m.size());
  }
  f.Field(o.state);  // the earlier cards are in the flash's bytes
  f.Field(o.part->name);
  f.Number(o.ramMB);
  f.Number(o.badBlocks.size());
  for (uint32_t b : o.badBlocks) f.Number(b);
  // Each list goes in with its count, so moving an item from one list to the other changes the
  // digest.
  for (const auto *list : {&o.faults, &o.faultsBeforeCut}) {
    f.Number(list->size());
    for (const std::string &t : *list) f.Field(t);
  }
  for (uint64_t v :
       {uint64_t{o.stride}, uint64_t{o.torn}, uint64_t{o.clean}, uint64_t{o.secondCut},
        uint64_t{o.replayReruns}, uint64_t{o.checkReplays}, uint64_t{o.strict}, uint64_t{o.allowSample}})
    f.Number(v);
  return f.Hex();
}

// Writes the keys ReadSweepOptions reads; inject and erasedReadStride are written only for a sweep
// with injections, and read back only when "inject" is not null.
void WriteSweepOptions(const SweepOptions &o, JsonWriter *w) {
  auto list = [&](const char *key, const std::vector<std::string> &items) {
    w->Key(key).BeginArray();
    for (const std::string &t : items) w->String(t);
    w->EndArray();
  };
  w->BeginObject();
  list("media", o.media);
  // flashFound keeps whether the flash existed when the part was written, so ReproduceCommand
  // builds the same commands after a merge.
  w->Field("flash", o.flash).Field("flashFound", FlashFound(o));
  w->Field("part", std::string(o.part->name)).Field("ram", o.ramMB);
  w->Key("badBlocks").BeginArray();
  for (uint32_t b : o.badBlocks) w->UInt(b);
  w->EndArray();
  list("earlierCards", o.earlierCards);
  w->Field("state", o.state);
  w->Field("stride", o.stride).Field("torn", o.torn).Field("clean", o.clean);
  list("faults", o.faults);
  list("faultsBeforeCut", o.faultsBeforeCut);
  w->Field("secondCut", o.secondCut).Field("replayReruns", o.replayReruns);
  w->Field("checkReplays", o.checkReplays).Field("strict", o.strict).Field("allowSample", o.allowSample);
  if (!o.inject.empty()) {
    list("inject", o.inject);
    w->Field("erasedReadStride", o.erasedReadStride);
  }
  w->EndObject();
}

// Each helper returns its value even when the key has the wrong kind and clears `ok` instead, so
// every key is read before the single check below. The shard index and count are left as `o` had
// them.
bool ReadSweepOptions(const JsonValue &v, SweepOptions *o, std::string *why) {
  bool ok = v.kind == JsonValue::kObject;
  auto text = [&](const char *key) {
    ok = ok && v[key].kind == JsonValue::kString;
    return v[key].s;
  };
  auto texts = [&](const char *key) {
    std::vector<std::string> out;
    ok = ok && v[key].kind == JsonValue::kArray;
    for (const JsonValue &t : v[key].a) {
      ok = ok && t.kind == JsonValue::kString;
      out.push_back(t.s);
    }
    return out;
  };
  auto number = [&](const char *key) {
    ok = ok && v[key].isUInt && v[key].u <= 0xFFFFFFFFu;
    return static_cast<uint32_t>(v[key].u);
  };
  auto flag = [&](const char *key) {
    ok = ok && v[key].kind == JsonValue::kBool;
    return v[key].b;
  };
  o->media = texts("media");
  o->flash = text("flash");
  o->flashFound = flag("flashFound");
  const std::string part = text("part");
  o->ramMB = number("ram");
  ok = ok && v["badBlocks"].kind == JsonValue::kArray;
  for (const JsonValue &b : v["badBlocks"].a) {
    ok = ok && b.isUInt && b.u <= 0xFFFFFFFFu;
    o->badBlocks.push_back(static_cast<uint32_t>(b.u));
  }
  o->earlierCards = texts("earlierCards");
  o->state = text("state");
  o->stride = number("stride");
  o->torn = flag("torn");
  o->clean = flag("clean");
  o->faults = texts("faults");
  o->faultsBeforeCut = texts("faultsBeforeCut");
  o->secondCut = number("secondCut");
  o->replayReruns = flag("replayReruns");
  o->checkReplays = number("checkReplays");
  o->strict = flag("strict");
  o->allowSample = flag("allowSample");
  if (v["inject"].kind != JsonValue::kNull) {  // a fault sweep's
    o->inject = texts("inject");
    o->erasedReadStride = number("erasedReadStride");
  }
  // A stride of 0, or no media, counts as incomplete even when every key is well formed.
  if (!ok || o->stride == 0 || o->media.empty()) {
    *why = "its options are incomplete";
    return false;
  }
  try {
    // The part is looked up by name last, after every other key has passed.
    o->part = &PartByName(part);
  } catch (const Failure &) {
    *why = "its part '" + part + "' is unknown";
    return false;
  }
  return true;
}

// Writes the fields ReadCut checks, with the class and the cut kind as names.
void WriteCut(const CutResult &r, JsonWriter *w) {
  w->BeginObject()
      .Field("op", r.op)
      .Field("cut", std::string(r.clean ? "clean" : "torn"))
      .Field("class", std::string(ClassName(r.cls)))
      .Field("operation", r.what)
      .Field("detail", r.detail)
      .Field("earlierClaimsDamaged", r.earlierClaimsDamaged)
      .Field("claims", r.damaged)
      .Field("replayed", r.replayed)
      .Field("replayChecked", r.replayChecked)
      .EndObject();
}

// Accepts only a known class name, string and boolean fields of the right kinds, an op from 1 to
// 2^32-1 and a cut kind of "torn" or "clean"; otherwise false.
bool ReadCut(const JsonValue &v, CutResult *r) {
  const CutResult::Class classes[] = {CutResult::kRecovered, CutResult::kFalseComplete,
                                      CutResult::kNotRecovered, CutResult::kToolFailure};
  const JsonValue &cls = v["class"], &cut = v["cut"];
  bool known = false;
  for (CutResult::Class c : classes)
    if (cls.s == ClassName(c)) r->cls = c, known = true;
  for (const char *key : {"operation", "detail", "claims"})
    if (v[key].kind != JsonValue::kString) return false;
  for (const char *key : {"replayed", "replayChecked"})
    if (v[key].kind != JsonValue::kBool) return false;
  if (!known || !v["op"].isUInt || v["op"].u == 0 || v["op"].u > 0xFFFFFFFFu ||
      !v["earlierClaimsDamaged"].isUInt || v["earlierClaimsDamaged"].u > 0xFFFFFFFFu ||
      (cut.s != "torn" && cut.s != "clean"))
    return false;
  r->op = static_cast<uint32_t>(v["op"].u);
  r->clean = cut.s == "clean";
  r->what = v["operation"].s;
  r->detail = v["detail"].s;
  r->earlierClaimsDamaged = static_cast<uint32_t>(v["earlierClaimsDamaged"].u);
  r->damaged = v["claims"].s;
  r->replayed = v["replayed"].b;
  r->replayChecked = v["replayChecked"].b;
  return true;
}

// Length-prefixed fields under their own label, so the same list gives another digest than a
// sweep's.
std::string CombineDigests(const std::vector<std::string> &fields) {
  Fingerprint f;
  f.Field("qfu fleet 1");
  for (const std::string &t : fields) f.Field(t);
  return f.Hex();
}

namespace {

// A part file: its path, its shard index and its parsed JSON.
struct Part {
  std::string file;
  uint32_t index = 0;
  JsonValue doc;
};

// One sweep (or fleet state) of every part, merged: `at` picks its object in a part.
SweptState MergeState(const std::vector<Part> &parts, uint32_t count,
                      const std::function<const JsonValue &(const JsonValue &)> &at) {
  // Merges one state: the first part fixes the state name, the options and the operation count,
  // every other part must match them, and each part must hold exactly the cuts that CutList gives
  // its shard.
  SweptState m;
  for (const Part &p : parts) {
    const JsonValue &v = at(p.doc);
    const std::string &file = p.file;
    std::string why;
    SweepOptions o;
    if (!ReadSweepOptions(v["options"], &o, &why))
      throw InputError("'" + file + "' is not a sweep part: " + why);
    if (&p == &parts.front()) {
      m.name = o.state;
      m.options = o;
    } else if (o.state != m.name) {
      throw InputError("'" + file + "' holds state '" + o.state + "' where '" + parts.front().file +
                       "' holds '" + m.name + "': not the same fleet");
    }
    // The error is kept, and this part's operations and results are not checked.
    if (v["error"].kind == JsonValue::kString) {  // the state could not be swept: in every shard alike
      m.error = v["error"].s;
      continue;
    }
    const JsonValue &ops = v["operations"], &results = v["results"];
    if (!ops.isUInt || ops.u == 0 || ops.u > 0xFFFFFFFFu || v["earlierUpdate"].kind != JsonValue::kBool ||
        results.kind != JsonValue::kArray)
      throw InputError("'" + file +
                       "' is not a sweep part: its operations, earlierUpdate or results are missing");
    if (&p == &parts.front()) {
      m.report.operations = static_cast<uint32_t>(ops.u);
      m.report.earlierUpdate = v["earlierUpdate"].b;
    } else if (ops.u != m.report.operations) {
      throw InputError("'" + file + "' counts " + std::to_string(ops.u) + " operations, '" +
                       parts.front().file + "' " + std::to_string(m.report.operations) +
                       ": not the same sweep");
    }
    // Exactly this shard's cuts.
    std::set<std::pair<uint32_t, bool>> own;
    {
      SweepOptions shardOptions = m.options;
      shardOptions.shardCount = count;
      shardOptions.shardIndex = p.index;
      // The shard's own cuts, computed from the first part's options with this part's index and
      // the shard count of the parts.
      for (const sweeper::Job &j : sweeper::CutList(shardOptions, m.report.operations))
        own.insert({j.op, j.clean});
    }
    for (const JsonValue &c : results.a) {
      CutResult r;
      if (!ReadCut(c, &r))
        throw InputError("'" + file + "' is not a sweep part: a malformed cut in its results");
      // The erase fails for a cut that the file holds twice, or for one that this shard does not
      // own.
      if (!own.erase({r.op, r.clean}))
        throw InputError("'" + file + "' holds " + Cut(r.op, r.clean) + " twice or not as a cut of shard " +
                         std::to_string(p.index) + " of this sweep" +
                         (m.name.empty() ? "" : " (state " + m.name + ")"));
      m.report.cuts.push_back(std::move(r));
    }
    // Whatever is left was never reported; the message names the smallest missing cut.
    if (!own.empty())
      throw InputError("'" + file + "' lacks " + std::to_string(own.size()) + " of the cuts of shard " +
                       std::to_string(p.index) + " (" + Cut(own.begin()->first, own.begin()->second) +
                       " first)");
  }
  // Parts may come in any order, so the cuts are sorted once all of them are in.
  SortCuts(&m.report.cuts);
  return m;
}

}  // namespace

// The bytes of a regular file; false with the reason otherwise.
static bool ReadWholeFile(const std::string &path, std::string *text, std::string *why) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check after fstat then
  // refuses it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
    close(fd);
    return false;
  }
  char buf[65536];
  // Reads to end of file; EINTR retries, and any other error ends the read with its reason.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      close(fd);
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Reads every part and checks that all are shards of one sweep, written by the same qfu version,
// covering each index from 0 to N-1 once. It then merges them as a fault sweep, a single state or
// a fleet's states.
MergedSweep MergeParts(const std::vector<std::string> &files) {
  if (files.empty()) throw UsageError("give the parts to merge (the output of each qfu sweep --shard K/N)");
  MergedSweep m;
  std::string digest, version;
  uint32_t count = 0;
  std::map<uint32_t, std::string> seen;  // shard -> its file
  std::vector<Part> parts;
  for (const std::string &file : files) {
    // Read with the system's own calls: a folder, or a read that fails, is
    // said with its reason (bad input), never a stream library's exception.
    std::string text, why;
    if (!ReadWholeFile(file, &text, &why)) throw InputError("cannot read the part '" + file + "': " + why);
    Part p;
    p.file = file;
    if (!ParseJson(text, &p.doc, &why)) throw InputError("'" + file + "' is not a sweep part: " + why);
    const JsonValue &shard = p.doc["shard"];
    // Shard counts go up to 999999999, and the index must be below the count.
    if (shard.kind != JsonValue::kObject || !shard["index"].isUInt || !shard["count"].isUInt ||
        shard["count"].u == 0 || shard["count"].u > 999999999 || shard["index"].u >= shard["count"].u ||
        shard["digest"].kind != JsonValue::kString || shard["digest"].s.empty() ||
        !p.doc["milliseconds"].isUInt)
      throw InputError("'" + file +
                       "' is not a sweep part (no shard K/N and digest: the JSON of qfu sweep --shard)");
    p.index = static_cast<uint32_t>(shard["index"].u);
    const std::string &first = parts.empty() ? file : parts.front().file;
    // A part without a version is one of a qfu from before versions.
    const JsonValue &written = p.doc["qfuVersion"];
    const std::string partVersion = written.kind == JsonValue::kString ? written.s : "none";
    // The first part sets the values; each later part is checked against them in this order:
    // version, then digest, then count.
    if (parts.empty()) {
      version = partVersion;
      digest = shard["digest"].s;
      count = static_cast<uint32_t>(shard["count"].u);
      m.fleet = p.doc["fleet"].s;
    } else if (partVersion != version) {
      throw InputError("'" + file + "' was written by another qfu than '" + first + "' (version " +
                       partVersion + ", not " + version + "): run every shard with the same qfu");
    } else if (shard["digest"].s != digest) {
      throw InputError("'" + file + "' is a part of another sweep than '" + first +
                       "' (another card, flash, fleet or options: digest " + shard["digest"].s + ", not " +
                       digest + ")");
    } else if (shard["count"].u != count) {
      throw InputError("'" + file + "' is shard " + std::to_string(p.index) + " of " +
                       std::to_string(shard["count"].u) + ", '" + first + "' one of " +
                       std::to_string(count));
    }
    // A second part with the same index is refused, naming both files.
    if (!seen.emplace(p.index, file).second)
      throw InputError("shard " + std::to_string(p.index) + " of " + std::to_string(count) +
                       " is given twice: '" + seen[p.index] + "' and '" + file + "'");
    // The merged time is the slowest part's, not the sum of all parts.
    m.seconds = std::max(m.seconds, static_cast<double>(p.doc["milliseconds"].u) / 1000);
    parts.push_back(std::move(p));
  }
  std::string missing;
  // With a count of 4 and parts 0 and 2 given, the message reads "shards 1, 3 of 4 missing".
  for (uint32_t k = 0; k < count; ++k)
    if (!seen.count(k)) missing += (missing.empty() ? "" : ", ") + std::to_string(k);
  if (!missing.empty())
    throw InputError("shard" + std::string(count - seen.size() > 1 ? "s " : " ") + missing + " of " +
                     std::to_string(count) + " missing (shards count from 0)");

  // The parts of a fault sweep go to MergeFaultParts whole.
  if (parts.front().doc["inject"].kind == JsonValue::kArray) {
    std::vector<std::pair<std::string, const JsonValue *>> docs;
    for (const Part &p : parts) docs.push_back({p.file, &p.doc});
    MergeFaultParts(docs, &m);
    return m;
  }
  // A part without "states" holds one sweep; with "states", it holds a fleet, whose states are
  // merged index by index, and every part must hold the same number of states.
  if (parts.front().doc["states"].kind != JsonValue::kArray) {
    m.states.push_back(
        MergeState(parts, count, [](const JsonValue &doc) -> const JsonValue & { return doc; }));
  } else {
    const size_t states = parts.front().doc["states"].a.size();
    for (const Part &p : parts)
      if (p.doc["states"].kind != JsonValue::kArray || p.doc["states"].a.size() != states)
        throw InputError("'" + p.file + "' holds another number of fleet states than '" + parts.front().file +
                         "'");
    for (size_t j = 0; j < states; ++j)
      m.states.push_back(MergeState(
          parts, count, [j](const JsonValue &doc) -> const JsonValue & { return doc["states"].a[j]; }));
  }
  for (SweptState &s : m.states) {
    s.options.shardCount = 0;  // reported as the whole sweep
    s.options.shardIndex = 0;
    if (!s.error.empty()) continue;
    // The merged total must equal the whole sweep's cut list, on top of each shard's own check.
    const size_t expected = sweeper::CutList(s.options, s.report.operations).size();
    if (s.report.cuts.size() != expected)
      throw InputError("the parts hold " + std::to_string(s.report.cuts.size()) + " cuts of the sweep's " +
                       std::to_string(expected) + ": a part is incomplete");
  }
  return m;
}

}  // namespace qfu
