/*
 * Checks how series ids count up, how one is given back, and the form of the unique ids. The
 * counting tests pass a fixed time to the constructor, which makes the ids predictable; the UUID
 * test looks at the text only and can use the real clock.
 */
#include "streamer/andor3/series_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

namespace lumrake::andor3 {
namespace {

TEST(SeriesIdsTest, IdsRiseByOneFromTheClockAndSurviveARestart) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  SeriesIds ids(start);
  const std::int64_t first = ids.Next().id;
  EXPECT_EQ(first, 1'800'000'000'000'000);
  EXPECT_EQ(ids.Next().id, first + 1);
  EXPECT_EQ(ids.Next().id, first + 2);
  EXPECT_LT(first, std::int64_t{1} << 53) << "JSON readers holding doubles must read ids exactly";
  // A service started again a second later, after a thousand series.
  for (int i = 0; i < 1000; ++i) (void)ids.Next();  // only the counting matters here
  // One second puts the new counter 1,000,000 above first, while the old one has only reached
  // first + 1003.
  SeriesIds restarted(start + std::chrono::seconds(1));
  EXPECT_GT(restarted.Next().id, ids.Next().id);
}

TEST(SeriesIdsTest, OnlyTheLastIdCanBeGivenBack) {
  SeriesIds ids(std::chrono::system_clock::time_point(std::chrono::seconds(1)));
  const SeriesIdentity first = ids.Next();
  const SeriesIdentity second = ids.Next();
  // next_ is already two above this id, so the call must leave the counter alone.
  ids.GiveBack(first.id);  // not the last one: it may have gone out
  const SeriesIdentity third = ids.Next();
  EXPECT_EQ(third.id, second.id + 1);
  ids.GiveBack(third.id);
  const SeriesIdentity again = ids.Next();
  EXPECT_EQ(again.id, third.id);
  // Only the number is reused; Next() draws a new UUID on each call.
  EXPECT_NE(again.uniqueId, third.uniqueId);
  EXPECT_EQ(ids.Next().id, third.id + 1);
}

TEST(SeriesIdsTest, UniqueIdsAreVersion4UuidsAndDiffer) {
  SeriesIds ids;
  // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, the
  // digits whose top two bits are 10.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = ids.Next().uniqueId;
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(u);
  }
  // The set drops duplicates, so a repeated UUID would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace lumrake::andor3
