// The value forms of the program's messages and outputs:
//   %v of a double:  shortest text that reads back exactly; exponent form
//                    (two exponent digits at least) below 1e-4 and from 1e6:
//                    1e+06, 2.5e-05, 0.0001, 123456, -0, NaN, +Inf, -Inf
//   %v of a bool:    true / false
//   %v of a time:    2006-01-02 15:04:05.999999999 -0700 MST (local zone,
//                    fraction only when not zero)
//   %v of nothing:   <nil>
//   %q of a text:    double-quoted with backslash escapes
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumrake::base {

inline constexpr std::string_view kNil = "<nil>";

std::string FormatFloat(double value);
inline std::string_view FormatBool(bool value) { return value ? "true" : "false"; }
std::string Quote(std::string_view text);

// The shortest decimal digits that read back as value (finite, not zero is
// not required) and the decimal exponent of the first digit: 1234.5 gives
// ("12345", 3), 0.001 gives ("1", -3), 0 gives ("0", 0).
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDecimal Shortest(double value);
// Writes d (sign not included) as 1.2345e+03 with at least that many exponent
// digits, or in plain decimal form.
void AppendExponentForm(std::string& out, const ShortestDecimal& d, int minExponentDigits);
void AppendPlainForm(std::string& out, const ShortestDecimal& d);

// A point in time: seconds and nanoseconds since 1970-01-01 00:00:00 UTC,
// shown in the process's local time zone.
struct Time {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  static Time Now();
  static Time FromUnixSeconds(std::int64_t seconds) { return Time{seconds, 0}; }
  std::int64_t UnixNanos() const { return seconds * 1'000'000'000 + nanos; }
  bool operator==(const Time&) const = default;
};

// "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone.
std::string FormatTime(const Time& t);
// RFC 3339 with the local offset ("Z" when it is zero) and the fraction
// only when not zero; fails when the year lies outside 0..9999.
Result<std::string> FormatRFC3339(const Time& t);

}  // namespace lumrake::base
