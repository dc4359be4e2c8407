// The fuzz targets' properties on a deterministic corpus, for every build:
// hand-written seeds, then mutations of them and pseudo-random inputs from a
// fixed seed, so that each run checks the same few thousand inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"

namespace {

// Cleared by RunCorpus before each input and filled by fuzz::Fail at the end of this file, so
// every failed check for one input is reported together; the target's return value is not looked
// at.
std::vector<std::string> g_failures;  // for the input under test

// xorshift64*: the same sequence on every machine.
class Random {
 public:
  // Or-ing in 1 keeps the state odd and so never zero, because a zero xorshift state would stay
  // zero forever; for example, the seed 0xC0F16 starts as 0xC0F17.
  explicit Random(uint64_t seed) : x_(seed | 1) {}
  uint64_t Next() {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    // Only the returned value is multiplied; the state keeps the plain shifted value, so the
    // sequence depends on the seed alone.
    return x_ * 0x2545F4914F6CDD1Dull;
  }
  // Returns 0 for n == 0 instead of dividing by zero, so callers may pass an empty size.
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

 private:
  uint64_t x_;
};

// Bytes the parsers give meaning to.
const char kInteresting[] = {'\0', '\n', '\r', ' ', '\t', ';', ':', '=', ',',    '0',    'x',   '-',
                             '+',  '.',  'e',  '9', 'F',  'W', 'C', 'E', '\x7F', '\x80', '\xFF'};

// Applies one to four random edits to a copy of the input. The position is drawn at every step,
// even for kinds that do not use it, so the draws stay in step. The result is cut to maxSize.
std::string Mutate(const std::string &in, Random &r, size_t maxSize) {
  std::string s = in;
  const size_t steps = 1 + r.Below(4);
  for (size_t i = 0; i < steps; ++i) {
    // The position ranges up to s.size(), so an insert may go at the very end.
    const size_t at = r.Below(s.size() + 1);
    switch (r.Below(7)) {
      case 0:  // flip a bit
        if (!s.empty()) s[r.Below(s.size())] ^= static_cast<char>(1u << r.Below(8));
        break;
      case 1:  // a meaningful byte
        if (!s.empty()) s[r.Below(s.size())] = kInteresting[r.Below(sizeof kInteresting)];
        break;
      case 2:  // insert
        s.insert(at, 1, kInteresting[r.Below(sizeof kInteresting)]);
        break;
      case 3:  // delete a run
        // std::string::erase stops at the end, so a run longer than what is left just removes the
        // tail.
        if (!s.empty()) s.erase(r.Below(s.size()), 1 + r.Below(8));
        break;
      case 4: {  // repeat a run
        if (s.empty()) break;
        const size_t from = r.Below(s.size());
        // substr also stops at the end, so the run may be shorter than the length drawn.
        const std::string run = s.substr(from, 1 + r.Below(64));
        s.insert(at, run);
        break;
      }
      case 5:  // truncate
        s.resize(r.Below(s.size() + 1));
        break;
      default: {  // random bytes
        std::string bytes(1 + r.Below(16), '\0');
        for (char &c : bytes) c = static_cast<char>(r.Next());
        s.insert(at, bytes);
        break;
      }
    }
  }
  if (s.size() > maxSize) s.resize(maxSize);
  return s;
}

// Escapes backslash and every byte outside printable ASCII as \xNN, so a failing input can be read
// back exactly; only the first 300 bytes are shown, followed by the total size.
std::string Printable(const std::string &input) {
  std::string out;
  for (size_t i = 0; i < input.size() && i < 300; ++i) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  if (input.size() > 300) out += "... (" + std::to_string(input.size()) + " bytes)";
  return out;
}

// mutated > 0 needs at least one seed, and generated > 0 needs generate to be set; RunCorpus
// checks neither.
struct Corpus {
  std::vector<std::string> seeds;
  size_t mutated = 0;  // mutations of the seeds
  size_t random = 0;   // pseudo-random inputs
  size_t maxSize = 4096;
  uint64_t seed = 1;
  // Inputs built from the format's own grammar, and mutations of them.
  std::string (*generate)(Random &) = nullptr;
  size_t generated = 0;
};

// Builds the inputs in a fixed order: seeds unchanged, then mutations, then grammar inputs (each
// followed by a mutation half of the time), then random ones. Every draw comes from one Random, so
// changing a count shifts all the inputs after it.
void RunCorpus(int (*target)(const uint8_t *, size_t), const Corpus &corpus) {
  Random r(corpus.seed);
  std::vector<std::string> inputs = corpus.seeds;
  for (size_t i = 0; i < corpus.mutated; ++i) {
    const std::string &base = corpus.seeds[r.Below(corpus.seeds.size())];
    std::string in = Mutate(base, r, corpus.maxSize);
    // One mutated input in eight has a whole seed appended.
    if (r.Below(8) == 0) in += corpus.seeds[r.Below(corpus.seeds.size())];  // splice
    inputs.push_back(in);
  }
  for (size_t i = 0; i < corpus.generated; ++i) {
    std::string in = corpus.generate(r);
    inputs.push_back(in);
    if (r.Below(2) == 0) inputs.push_back(Mutate(in, r, corpus.maxSize));
  }
  for (size_t i = 0; i < corpus.random; ++i) {
    // Lengths run from 0 to maxSize/4; for maxSize 256 that is 0 to 64 bytes, and about a third of
    // the bytes are drawn from kInteresting.
    std::string in(r.Below(corpus.maxSize / 4 + 1), '\0');
    for (char &c : in)
      c = r.Below(3) == 0 ? kInteresting[r.Below(sizeof kInteresting)] : static_cast<char>(r.Next());
    inputs.push_back(in);
  }
  size_t failed = 0;
  for (const std::string &in : inputs) {
    g_failures.clear();
    target(reinterpret_cast<const uint8_t *>(in.data()), in.size());
    if (g_failures.empty()) continue;
    std::string all;
    for (const std::string &f : g_failures) all += "  " + f + "\n";
    ADD_FAILURE() << "input \"" << Printable(in) << "\":\n" << all;
    // Stops after five failing inputs so the report stays readable.
    if (++failed == 5) break;  // enough to read
  }
}

// Little-endian bytes, so 0x4000 becomes 00 40 00 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// A fault list from the fault grammar: kinds with their keys, numbers in
// every base and size, stray spaces.
std::string GenerateFaultList(Random &r) {
  static const char *const kKinds[] = {"bad",   "program-fail", "erase-fail", "bitflip",
                                       "stuck", "wp",           "powercut"};
  static const char *const kKeys[] = {"block", "op", "page", "bit", "rate", "seed"};
  static const char *const kStuck[] = {"ack", "xio", "dma", "busy"};
  // Numbers come in six shapes: small, medium, full 64-bit, hex of a randomly shifted value,
  // decimal fractions, and exponents or negatives, so both range refusals and accepted values are
  // reached.
  auto number = [&r]() -> std::string {
    switch (r.Below(6)) {
      case 0:
        return std::to_string(r.Below(10));
      case 1:
        return std::to_string(r.Next() % 5000);
      case 2: {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(r.Next() >> r.Below(64)));
        return buf;
      }
      case 3:
        return std::to_string(r.Next());
      case 4:
        return "0." + std::to_string(r.Below(1000));
      default:
        return r.Below(2) ? "1e-" + std::to_string(r.Below(400)) : "-" + std::to_string(r.Below(9));
    }
  };
  auto space = [&r] { return r.Below(4) == 0 ? std::string(" ") : std::string(); };
  std::string list;
  const size_t count = 1 + r.Below(4);
  for (size_t i = 0; i < count; ++i) {
    if (i) list += space() + ";" + space();
    const std::string kind = kKinds[r.Below(7)];
    list += kind;
    // wp takes no parameters, and stuck takes one bare word instead of key=value pairs.
    if (kind == "wp") continue;
    list += space() + ":" + space();
    if (kind == "stuck") {
      list += kStuck[r.Below(4)];
      continue;
    }
    // Usually one or two parameters; one time in four the upper bound is three.
    const size_t params = 1 + r.Below(r.Below(4) == 0 ? 3 : 2);
    for (size_t p = 0; p < params; ++p) {
      if (p) list += ",";
      list += space() + kKeys[r.Below(6)] + space() + "=" + space() + number();
    }
  }
  return list;
}

TEST(FuzzCorpus, FaultListParsesOrIsRefusedAndRoundTrips) {
  Corpus c;
  c.seeds = {"",
             "bad:block=5",
             "program-fail:op=3;erase-fail:block=0x10",
             "program-fail:block=12;erase-fail:op=1",
             "bitflip:page=7,bit=4223",
             "bitflip:rate=0.5,seed=9",
             "bitflip:rate=1e-3",
             "stuck:ack;stuck:xio;stuck:dma",
             "wp",
             "powercut:op=1",
             " bad : block = 3 ;; wp ",
             "bad:block=4294967295",
             "bad:block=99999999999",
             "bitflip:page=1,bit=4224",
             "powercut:op=0",
             "unknown:x=1"};
  c.mutated = 1500;
  c.random = 500;
  c.generate = &GenerateFaultList;
  c.generated = 3000;
  c.maxSize = 256;
  c.seed = 0xFA17;
  RunCorpus(&FuzzFaultList, c);
}

TEST(FuzzCorpus, ConfigFileIsReadBoundedAndAsTheToolReadsIt) {
  Corpus c;
  c.seeds = {"",
             "mode 2\n",
             "mode 0x3F\r\nstore images\r\n",
             "mode 010\nstart 5\nname box\n",
             "store " + std::string(120, 'a') + "\nmode 3\n",
             std::string(98, 'x') + "mode 4\n",
             " mode 3\nmode\t4\nmode\nMODE 5\n",
             "store a\0b\nmode 0x10002\n",
             "mode 4294967295\n",
             "mode -1\n",
             "mode 0x\n",
             "store \xC4\xD6 \xFF\r\r\n",
             "mode 2\rstore x\r"};
  // In the brace list, the literal converts to std::string only up to its embedded NUL, so this
  // seed is rebuilt with its full 23-byte length to keep the NUL and the bytes after it.
  c.seeds[7] = std::string("store a\0b\nmode 0x10002\n", 23);
  c.mutated = 2500;
  c.random = 500;
  c.maxSize = 600;
  c.seed = 0xC0F16;
  RunCorpus(&FuzzConfigFile, c);
}

TEST(FuzzCorpus, DumpReaderEndsAndStaysInsideThePart) {
  // Input: selector byte (bit 0 the 8-bit part, bit 1 bad-block marks
  // ignored), block count byte (2 + low 3 bits), four probe words, then raw
  // pages: the first page of each block, then the other pages in order.
  auto header = [](uint32_t tag, uint32_t length, uint32_t param) {
    std::string page = Le32(tag) + Le32(length) + Le32(tag) + Le32(param);
    page.resize(512, '\0');
    // 512 main bytes plus a 16-byte spare that is all 0xFF, giving one 528-byte raw page.
    return page + std::string(16, '\xFF');  // no ECC marker: taken as is
  };
  const std::string erased(528, '\xFF');
  // Four little-endian probe words that come right after the two leading bytes.
  const std::string probes = Le32(0x4000) + Le32(0x4200) + Le32(0x8000) + Le32(0x20000);
  // Five words padded to 512 bytes with an erased spare, in the same 528-byte raw page shape as
  // the headers.
  std::string info = Le32(0x494E464F) + Le32(0x57434531) + Le32(0x8200) + Le32(0x57434532) + Le32(0x4200);
  info.resize(512, '\0');
  info += std::string(16, '\xFF');
  std::string badMark(528, '\xFF');
  // Zeroes spare byte 5, the position DumpBuilder::MarkBad uses on the 8-bit bus.
  badMark[512 + 5] = '\0';
  // Nine blocks: WCE0 in block 1, a WCE1 that runs past the end in block 2,
  // the InfoBlock in the top block.
  std::string nine = erased + header(0x57434530, 0x4000, 0x100000) + header(0x57434531, 0xFFFFFFF0u, 0);
  // Blocks 3 to 7 are erased, so with the info page as block 8 there are nine first pages,
  // matching the count byte '\7' (2 + 7).
  for (int b = 3; b < 8; ++b) nine += erased;
  nine += info;
  Corpus c;
  // The selector bytes cover all four values from 0 to 3.
  c.seeds = {std::string(1, '\0') + '\7' + probes + nine, std::string(1, '\1') + '\7' + probes + nine,
             std::string(1, '\2') + '\0' + Le32(0xFFFFFFFFu) + Le32(0xFFFFFE00u) + Le32(0xFFFFFFFFu) +
                 Le32(0x3FFFFFFu) + erased + badMark + header(0x57434532, 0, 0),
             std::string(1, '\3') + '\3' + probes + erased + header(0x57434533, 0x4000 * 5000, 7) +
                 header(0x57434537, 1, 0)};
  c.mutated = 1500;
  c.random = 300;
  // Room for about twelve raw pages keeps mutated inputs small.
  c.maxSize = 528 * 12;
  c.seed = 0xD0AB;
  RunCorpus(&FuzzDumpReader, c);
}

TEST(FuzzCorpus, OptionsParseOrAreUsageErrors) {
  // Arguments separated by NUL bytes.
  auto args = [](const std::vector<std::string> &list) {
    std::string s;
    for (size_t i = 0; i < list.size(); ++i) s += (i ? std::string(1, '\0') : std::string()) + list[i];
    return s;
  };
  Corpus c;
  c.seeds = {args({"--media", "card", "--flash", "f.bin", "--ram", "0x80"}),
             args({"--bad-blocks", "5,5,0x10,4095", "--force"}),
             args({"-o", "out", "--count=3", "--sizes", "64k"}),
             args({"--sizes=5000M", "--", "--flash"}),
             args({"--fault", "bad:block=4096", "--fault", "bitflip:page=131072,bit=1"}),
             args({"--fault", "bad:block=1,block=2;wp", "x", "-h"}),
             args({"--flash", "", "--ram", "256", "--no-lcd=1"}),
             args({"--media"})};
  c.mutated = 2500;
  c.random = 300;
  c.maxSize = 256;
  c.seed = 0x0B7;
  RunCorpus(&FuzzOptions, c);
}

}  // namespace

// Records "file:line: what" for RunCorpus to report, instead of stopping at the first failed
// check.
void fuzz::Fail(const char *file, int line, const std::string &what) {
  g_failures.push_back(std::string(file) + ":" + std::to_string(line) + ": " + what);
}
