#include "streamer/andor3/report.hpp"

#include <gtest/gtest.h>

namespace lumrake::andor3 {
namespace {

TEST(ReportTest, SingleValueGivesNoText) {
  Report r = NewReport("frame");
  r.Add(1);
  EXPECT_EQ(r.Text(), "");
}

TEST(ReportTest, LineLayout) {
  Report r = NewReport("frame");
  r.Add(1);
  r.Add(2);
  EXPECT_EQ(r.Text(), "frame    last        1 min        1, ave        1, max        1");
  Report t = NewReport("times");
  t.Add(1000);
  t.Add(11000);
  EXPECT_EQ(t.Text(), "times    last    10000 min    10000, ave    10000, max    10000");
  // Names longer than the column are not cut.
  Report long_name = NewReport("verylongname");
  long_name.Add(0);
  long_name.Add(-5);
  EXPECT_EQ(long_name.Text(), "verylongname last       -5 min       -5, ave       -4, max       -5");
}

TEST(ReportTest, StatisticsAndRounding) {
  struct Case {
    const char* label;
    std::vector<std::int64_t> values;
    std::string want;
  };
  const Case cases[] = {
      // differences 2, 3: average 2.5 rounds up to 3
      {"half up", {0, 2, 5}, "x        last        3 min        2, ave        3, max        3"},
      // differences 2, 2, 2, 2, 4: average 2.4 rounds down to 2
      {"below half", {0, 2, 4, 6, 8, 12}, "x        last        4 min        2, ave        2, max        4"},
      // last is the newest difference, min and max span all of them
      {"spread", {10, 20, 21, 121, 125}, "x        last        4 min        1, ave       29, max      100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Report r = NewReport("x");
    for (auto v : c.values) r.Add(v);
    EXPECT_EQ(r.Text(), c.want);
  }
}

TEST(ReportTest, ResetStartsAfresh) {
  Report r = NewReport("frame");
  r.Add(1);
  r.Add(100);  // a difference of 99 that must not survive the reset
  r.Reset();
  r.Add(1);
  EXPECT_EQ(r.Text(), "");
  r.Add(2);
  EXPECT_EQ(r.Text(), "frame    last        1 min        1, ave        1, max        1");
}

}  // namespace
}  // namespace lumrake::andor3
