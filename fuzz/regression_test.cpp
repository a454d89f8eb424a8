// Replays every stored fuzz input (the corpus and the inputs that once
// found a fault) through the same entry functions the fuzzers run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/entries.hpp"

namespace lumrake::fuzz {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StoredInputs : public testing::TestWithParam<Target> {};

TEST_P(StoredInputs, HoldEveryCheck) {
  const Target& target = GetParam();
  int replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(LUMRAKE_FUZZ_DIR) / kind / std::string(target.name);
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& file : fs::directory_iterator(dir)) {
      if (!file.is_regular_file()) continue;
      SCOPED_TRACE(file.path().string());
      EXPECT_EQ(target.entry(ReadFile(file.path())), "");
      ++replayed;
    }
  }
  // A target without stored inputs would pass here without running at all.
  EXPECT_GT(replayed, 0) << "no stored inputs for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, StoredInputs, testing::ValuesIn(Targets().begin(), Targets().end()),
                         [](const testing::TestParamInfo<Target>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace lumrake::fuzz
