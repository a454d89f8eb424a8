/*
 * Checks the heartbeat's exact header text, its timestamp and its empty data part.
 */
#include "streamer/streamer/heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace lumrake::streamer {
namespace {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Heartbeat, HeaderCarriesHostClockInNanoseconds) {
  // Readings on both sides of the call bracket the header's time, so no tolerance is needed. A
  // time in microseconds would be far below before and fail.
  const std::int64_t before = nowNanos();
  auto parts = Heartbeat{}.MultiPart();
  const std::int64_t after = nowNanos();
  ASSERT_TRUE(parts.has_value()) << parts.error().message();

  std::smatch m;
  ASSERT_TRUE(std::regex_match(parts->header, m, std::regex(R"(^\{"time":(\d+),"type":"heartbeat","version":1\}$)")))
      << parts->header;
  const std::int64_t time = std::stoll(m[1].str());
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);

  EXPECT_TRUE(parts->data.empty());
}

}  // namespace
}  // namespace lumrake::streamer
