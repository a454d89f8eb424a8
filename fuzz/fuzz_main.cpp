// One libFuzzer binary per target: LUMRAKE_FUZZ_TARGET names the entry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/entries.hpp"

namespace {
// Finds the target once at start-up, then passes it each input and turns a non-empty answer into
// an abort, which libFuzzer reports as a crash.
const lumrake::fuzz::Target* const kTarget = lumrake::fuzz::FindTarget(LUMRAKE_FUZZ_TARGET);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An unknown name still compiles, so it shows only here, at the first input.
  if (kTarget == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", LUMRAKE_FUZZ_TARGET);
    std::abort();
  }
  const std::string problem = kTarget->entry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", LUMRAKE_FUZZ_TARGET, problem.c_str());
    std::abort();
  }
  return 0;
}
