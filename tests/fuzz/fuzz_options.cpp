// qfu's command-line options: the argument list (NUL-separated input), parsed
// against an option table with every kind of option, and each value through
// the value parsers (numbers, number lists, sizes, RAM, bad blocks, fault
// lists checked against the part). Any input either parses or is refused as
// a usage error with a message; nothing else escapes. What parses keeps its
// meaning: values come from the argument list, numbers format back to
// themselves, sizes and block lists stay inside their bounds.
#include <memory>
#include <string>
#include <vector>

#include "sim/nand_faults.h"
#include "tests/fuzz/fuzz_target.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/part.h"

namespace {

const std::vector<qfu::OptionDef> &Table() {
  static const std::vector<qfu::OptionDef> kTable = {{"media", true, true},      {"flash", true, false},
                                                     {"part", true, false},      {"ram", true, false},
                                                     {"no-lcd", false, false},   {"bad-blocks", true, false},
                                                     {"fault", true, true},      {"force", false, false},
                                                     {"output", true, false, 'o'}, {"count", true, false},
                                                     {"sizes", true, false}};
  return kTable;
}

bool Came(const std::vector<std::string> &argv, const std::string &value) {
  for (const std::string &a : argv) {
    if (a.find(value) != std::string::npos) return true;
  }
  return false;
}

// Runs one value parser: it returns or throws a usage error with a message.
template <typename F>
bool Value(F parse, std::string *why) {
  try {
    parse();
    return true;
  } catch (const qfu::Failure &f) {
    if (f.status() != qfu::kExitUsage) *why = std::string("not a usage error: ") + f.what();
    else if (std::string(f.what()).empty()) *why = "a usage error without a message";
    return false;
  }
}

}  // namespace

QFU_FUZZ_TARGET(FuzzOptions) {
  std::vector<std::string> argv;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  argv.push_back(cur);
  if (argv.size() > 64) return 0;

  std::string why;
  bool parsed = false;
  qfu::Args *args = nullptr;
  try {
    args = new qfu::Args(argv, Table());
    parsed = true;
  } catch (const qfu::Failure &f) {
    FUZZ_CHECK(f.status() == qfu::kExitUsage, std::string("a bad command line is a usage error: ") + f.what());
    FUZZ_CHECK(std::string(f.what()).size() > 0, "a usage error says why");
  }
  if (!parsed) return 0;
  std::unique_ptr<qfu::Args> own(args);
  FUZZ_CHECK(args->positionals().size() <= argv.size(), "no more positionals than arguments");
  for (const std::string &p : args->positionals()) FUZZ_CHECK(Came(argv, p), "a positional is an argument");

  const qfu::PartInfo &part = qfu::PartByName("nand512");
  for (const qfu::OptionDef &o : Table()) {
    for (const std::string &v : args->all(o.name)) {
      FUZZ_CHECK(v.empty() || Came(argv, v), std::string("--") + o.name + " value comes from the arguments");
      uint64_t n = 0;
      if (Value([&] { n = qfu::ParseNumber(v, "number", 0xFFFFFFFFu); }, &why)) {
        FUZZ_CHECK(n <= 0xFFFFFFFFu, "a number within its bound");
        FUZZ_CHECK(qfu::ParseNumber(std::to_string(n), "number") == n, "a number formats back to itself");
      }
      FUZZ_CHECK(why.empty(), why);
      uint64_t bytes = 0;
      if (Value([&] { bytes = qfu::ParseSize(v, "size"); }, &why))
        FUZZ_CHECK(bytes <= 0xFFFFFFFFu, "a size fits the 32-bit length word");
      FUZZ_CHECK(why.empty(), why);
      uint32_t ram = 0;
      if (Value([&] { ram = qfu::ParseRam(v); }, &why)) FUZZ_CHECK(ram == 128 || ram == 256, "RAM 128 or 256");
      FUZZ_CHECK(why.empty(), why);
      std::vector<uint32_t> blocks;
      if (Value([&] { blocks = qfu::ParseBadBlocks(v, part); }, &why)) {
        for (size_t i = 0; i < blocks.size(); ++i) {
          FUZZ_CHECK(blocks[i] < part.geometry.BlockCount(), "a bad block of the part");
          FUZZ_CHECK(i == 0 || blocks[i - 1] < blocks[i], "bad blocks once each, in order");
        }
      }
      FUZZ_CHECK(why.empty(), why);
      sim::NandFaultPlan plan;
      std::string error;
      if (sim::ParseNandFaultList(v, &plan, &error)) {
        if (sim::CheckNandFaultsFit(plan, part.geometry.BlockCount(), &error)) {
          for (const sim::NandFault &f : plan.faults) {
            if (f.kind == sim::NandFaultKind::kFactoryBad)
              FUZZ_CHECK(f.block < part.geometry.BlockCount(), "a fitting bad block is inside the part");
            if (f.kind == sim::NandFaultKind::kBitFlip)
              FUZZ_CHECK(f.page < part.geometry.PageCount(), "a fitting bit flip is inside the part");
          }
        } else {
          FUZZ_CHECK(!error.empty(), "a fault beyond the part says why");
        }
      } else {
        FUZZ_CHECK(!error.empty(), "a refused fault list says why");
      }
    }
  }
  return 0;
}
