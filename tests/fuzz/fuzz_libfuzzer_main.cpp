// Under libFuzzer a property that does not hold is a crash: libFuzzer keeps
// the input that made it.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_target.h"

void fuzz::Fail(const char *file, int line, const std::string &what) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what.c_str());
  std::abort();
}
