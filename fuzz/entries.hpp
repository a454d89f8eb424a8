// The fuzz targets' entry functions: each reads one input the way the
// program reads that kind of outside text and checks what must hold of the
// result. Shared by the libFuzzer binaries (built with clang) and by the
// regression test, which replays the stored inputs in the ordinary build.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lumrake::fuzz {

// Runs one input. Returns "" when every check held, else a description of
// the first check that failed. A crash or sanitizer report is a finding too.
using Entry = std::string (*)(std::string_view data);

struct Target {
  std::string_view name;  // also the folder name under corpus/ and regressions/
  Entry entry;
};

// Every target, in a fixed order.
std::span<const Target> Targets();

// The target called name, or nullptr.
const Target* FindTarget(std::string_view name);

}  // namespace lumrake::fuzz
