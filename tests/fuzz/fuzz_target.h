// Fuzz targets for the parsers of outside input. Each target is a libFuzzer
// entry point in its own file; one property, two runners:
//  - with QFU_FUZZ=ON and clang, each file becomes a libFuzzer binary
//    (build/<dir>/tests/fuzz/fuzz_<name>) whose entry point is
//    LLVMFuzzerTestOneInput;
//  - in every build the gtest driver (fuzz_corpus_test.cpp) runs the same
//    entry points, under their own names, over a deterministic corpus.
// A property that does not hold aborts under libFuzzer (a crash it keeps) and
// is a test failure, with the input, under the driver.
#ifndef TESTS_FUZZ_FUZZ_TARGET_H
#define TESTS_FUZZ_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Reports a property that does not hold. Under libFuzzer: prints and aborts.
// Under the driver: recorded for the current input.
void Fail(const char *file, int line, const std::string &what);

}  // namespace fuzz

#define FUZZ_CHECK(cond, what)                                              \
  do {                                                                      \
    if (!(cond)) {                                                          \
      ::fuzz::Fail(__FILE__, __LINE__, std::string(#cond " -- ") + (what)); \
      return 0;                                                             \
    }                                                                       \
  } while (0)

#ifdef QFU_LIBFUZZER
#define QFU_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
#else
#define QFU_FUZZ_TARGET(name) int name(const uint8_t *data, size_t size)
#endif

// The entry points under their driver names.
int FuzzFaultList(const uint8_t *data, size_t size);
int FuzzConfigFile(const uint8_t *data, size_t size);
int FuzzDumpReader(const uint8_t *data, size_t size);
int FuzzOptions(const uint8_t *data, size_t size);

#endif  // TESTS_FUZZ_FUZZ_TARGET_H
