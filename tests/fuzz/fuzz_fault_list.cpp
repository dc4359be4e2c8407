// The NAND fault list of the command line and of test plans: any text either
// parses or is refused with a reason; what parses formats back to text that
// parses to the same faults (parse -> format -> parse).
#include <string>

#include "sim/nand_faults.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

bool SameFault(const sim::NandFault &a, const sim::NandFault &b) {
  return a.kind == b.kind && a.block == b.block && a.op == b.op && a.page == b.page && a.bit == b.bit &&
         a.seed == b.seed && sim::FormatNandFault(a) == sim::FormatNandFault(b);
}

}  // namespace

QFU_FUZZ_TARGET(FuzzFaultList) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  sim::NandFaultPlan plan;
  std::string error;
  if (!sim::ParseNandFaultList(text, &plan, &error)) {
    FUZZ_CHECK(!error.empty(), "a refused list says why");
    return 0;
  }
  FUZZ_CHECK(plan.faults.size() <= size / 2 + 1, "no more faults than the text can name");

  std::string joined;
  for (const sim::NandFault &f : plan.faults) {
    const std::string one = sim::FormatNandFault(f);
    FUZZ_CHECK(!one.empty() && one.find(';') == std::string::npos, "one fault formats to one item: " + one);
    sim::NandFault back;
    std::string why;
    FUZZ_CHECK(sim::ParseNandFault(one, &back, &why), "formatted fault parses: " + one + ": " + why);
    FUZZ_CHECK(SameFault(f, back), "formatted fault parses to itself: " + one);
    joined += (joined.empty() ? "" : ";") + one;
  }
  sim::NandFaultPlan again;
  FUZZ_CHECK(sim::ParseNandFaultList(joined, &again, &error),
             "formatted list parses: " + joined + ": " + error);
  FUZZ_CHECK(again.faults.size() == plan.faults.size(), "formatted list keeps every fault: " + joined);
  for (size_t i = 0; i < plan.faults.size(); ++i)
    FUZZ_CHECK(SameFault(plan.faults[i], again.faults[i]), "formatted list keeps fault " + std::to_string(i));
  return 0;
}
