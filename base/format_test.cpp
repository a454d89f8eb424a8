/*
 * Checks the number, quoting and time formats through tables of inputs and expected texts, with
 * emphasis on the values where one form gives way to another. The time tests set the process's
 * zone before formatting, because the result depends on it. Each table loop names its case in the
 * trace, so a failure shows which row it came from.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "testsupport/status.hpp"
#include "testsupport/zone_scope.hpp"

namespace lumrake::base {
namespace {

using testsupport::ZoneScope;

TEST(FormatFloatTest, ShortestFormSwitchingToExponentBelow1eMinus4AndFrom1e6) {
  struct Case {
    double value;
    std::string want;
  };
  // The pairs 999999 and 1e6, and 0.0001 and 1e-05, sit on either side of the switches between
  // plain and exponent form. 0.1 + 0.2 needs all 17 digits to read back exactly, while the
  // smallest subnormal needs just one.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {-42, "-42"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456, "123456"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {2.5e-05, "2.5e-05"},
      {1e-05, "1e-05"},
      {1e-300, "1e-300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.value), c.want);
  }
}

TEST(QuoteTest, EscapesLikeGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"é€😀<&>/'", "\"é€😀<&>/'\""},
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ue000", R"("\ue000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U000e0001", R"("\U000e0001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatTimeTest, LocalZoneWithOffsetAbbreviationAndFractionWhenNotZero) {
  struct Case {
    const char* tz;
    Time t;
    std::string text;
    std::string rfc3339;
  };
  // In these zone strings the sign is the reverse of the printed offset: XST-5:30 lies east of UTC
  // and prints +0530. The last two rows share one zone and differ only in whether daylight saving
  // applies.
  const Case cases[] = {
      {"UTC", {0, 0}, "1970-01-01 00:00:00 +0000 UTC", "1970-01-01T00:00:00Z"},
      {"UTC", {0, 500'000'000}, "1970-01-01 00:00:00.5 +0000 UTC", "1970-01-01T00:00:00.5Z"},
      {"UTC", {1, 1'000}, "1970-01-01 00:00:01.000001 +0000 UTC", "1970-01-01T00:00:01.000001Z"},
      {"UTC", {1700000000, 123'456'789}, "2023-11-14 22:13:20.123456789 +0000 UTC", "2023-11-14T22:13:20.123456789Z"},
      {"UTC", {-1, 0}, "1969-12-31 23:59:59 +0000 UTC", "1969-12-31T23:59:59Z"},
      {"XST-5:30", {0, 0}, "1970-01-01 05:30:00 +0530 XST", "1970-01-01T05:30:00+05:30"},
      {"ABC+3", {0, 0}, "1969-12-31 21:00:00 -0300 ABC", "1969-12-31T21:00:00-03:00"},
      // Summer time: the offset and abbreviation of that moment.
      {"EST5EDT,M3.2.0,M11.1.0", {1700000000, 0}, "2023-11-14 17:13:20 -0500 EST", "2023-11-14T17:13:20-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", {1690000000, 0}, "2023-07-22 00:26:40 -0400 EDT", "2023-07-22T00:26:40-04:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The zone must be set before either formatter runs, as both read it when called.
    ZoneScope zone(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.text);
    auto rfc = FormatRFC3339(c.t);
    ASSERT_OK(rfc);
    EXPECT_EQ(*rfc, c.rfc3339);
  }
}

TEST(FormatTimeTest, Rfc3339RefusesYearsOutsideFourDigits) {
  ZoneScope zone("UTC");
  // The first second of year 10000; year9999 is one second earlier and must still be accepted.
  const Time year10000{253402300800, 0};
  const Time year9999{253402300799, 0};
  // The first second of year -1, which is 365 days before year 0 begins at -62167219200.
  const Time yearMinus1{-62198755200, 0};
  // The fallback turns an unexpected error into a plain mismatch instead of a read of a missing
  // value.
  EXPECT_EQ(FormatRFC3339(year9999).value_or("?"), "9999-12-31T23:59:59Z");
  for (const Time& t : {year10000, yearMinus1}) {
    auto rfc = FormatRFC3339(t);
    // The value is read for the message only when the assertion fails, which is exactly when there
    // is one.
    ASSERT_FALSE(rfc.has_value()) << *rfc;
    EXPECT_EQ(rfc.error().message(), "Time.MarshalJSON: year outside of range [0,9999]");
  }
  // FormatTime has no year limit and simply uses a fifth digit.
  EXPECT_EQ(FormatTime(year10000), "10000-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace lumrake::base
