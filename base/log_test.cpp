#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace lumrake::base {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { SetLogSinkForTest(nullptr); }

  std::vector<std::string> lines_;
};

TEST_F(LogTest, PrefixHasLocalTimeWithMicrosecondsAndTheSourceLine) {
  setenv("TZ", "XST-5:30", 1);
  tzset();
  const std::time_t before = std::time(nullptr);
  const int line = __LINE__ + 1;
  LOG("state transition: {} -> {}", "IDLE", "RUNNING");
  const std::time_t after = std::time(nullptr);
  setenv("TZ", "UTC", 1);
  tzset();

  ASSERT_EQ(lines_.size(), 1u);
  std::smatch m;
  const std::regex prefix(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.\d{6} (/.*):(\d+): (.*)\n)");
  ASSERT_TRUE(std::regex_match(lines_[0], m, prefix)) << lines_[0];
  EXPECT_EQ(m[7].str(), __FILE__);
  EXPECT_TRUE(m[7].str().ends_with("/base/log_test.cpp")) << m[7];
  EXPECT_EQ(m[8].str(), std::to_string(line));
  EXPECT_EQ(m[9].str(), "state transition: IDLE -> RUNNING");

  // The stamp is the moment of logging in the zone five and a half hours
  // ahead of UTC.
  std::tm stamp{};
  stamp.tm_year = std::stoi(m[1]) - 1900;
  stamp.tm_mon = std::stoi(m[2]) - 1;
  stamp.tm_mday = std::stoi(m[3]);
  stamp.tm_hour = std::stoi(m[4]);
  stamp.tm_min = std::stoi(m[5]);
  stamp.tm_sec = std::stoi(m[6]);
  const std::time_t logged = timegm(&stamp) - (5 * 3600 + 30 * 60);
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
}

TEST_F(LogTest, AddsALineBreakOnlyWhenMissing) {
  LOG("one");
  LOG("two\n");
  LOG("");
  LOG("three\n\n");
  ASSERT_EQ(lines_.size(), 4u);
  const std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S+/base/log_test\.cpp:\d+: )");
  const char* bodies[] = {"one\n", "two\n", "\n", "three\n\n"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(bodies[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines_[i], m, prefix));
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(m.suffix().str(), bodies[i]);
  }
}

TEST(FatalTest, WritesTheMessageAndExitsWithTheStatus) {
  EXPECT_EXIT(Fatal("could not convert 'x' to number", 2), ::testing::ExitedWithCode(2),
              "^could not convert 'x' to number\n$");
}

}  // namespace
}  // namespace lumrake::base
