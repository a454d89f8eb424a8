/*
 * Turns numbers, text and times into their printed forms. A double is first reduced to its
 * shortest digits and a decimal exponent, and the exponent then selects one of two layouts. Text
 * is quoted one code point at a time, with undecodable bytes escaped singly. Times are broken down
 * in the process's local zone by one helper, which both time formats share.
 */
#include "base/format.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "base/utf.hpp"

namespace lumrake::base {

ShortestDecimal Shortest(double value) {
  ShortestDecimal d;
  d.negative = std::signbit(value);
  double magnitude = std::fabs(value);
  // Zero is handled apart so that its digits are "0" with exponent 0; the sign is already stored,
  // which lets -0 keep its minus.
  if (magnitude == 0) {
    d.digits = "0";
    return d;
  }
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double. At most 17 digits, a point and an exponent such as e-308 are needed, so 64 bytes
  // suffice and the result code is not consulted.
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  for (char c : mantissa) {
    if (c != '.') d.digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over: "1.2345e+03"
  // gives digits "12345" and exponent 3.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  d.exponent = exponent;
  return d;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  ShortestDecimal d = Shortest(value);
  std::string out = d.negative ? "-" : "";
  // The exponent is that of the first digit, so 999999 (exponent 5) stays plain and 1e6 (exponent
  // 6) does not; 0.0001 (exponent -4) is the smallest power of ten written plainly.
  if (d.exponent < -4 || d.exponent >= 6) {
    AppendExponentForm(out, d, 2);
    return out;
  }
  AppendPlainForm(out, d);
  return out;
}

void AppendExponentForm(std::string& out, const ShortestDecimal& d, int minExponentDigits) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int e = d.exponent;
  out += e < 0 ? "e-" : "e+";
  if (e < 0) e = -e;
  std::string digits = std::to_string(e);
  // Pads short exponents only: with a minimum of 2, 6 becomes "06" while 100 stays "100".
  if (static_cast<int>(digits.size()) < minExponentDigits) out.append(minExponentDigits - digits.size(), '0');
  out += digits;
}

void AppendPlainForm(std::string& out, const ShortestDecimal& d) {
  const int nd = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    // The zeros between the point and the first digit: 0.00012 has digits "12" and exponent -4, so
    // three zeros are written.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (nd <= d.exponent + 1) {
    out += d.digits;
    // A whole number gets back the trailing zeros its digits lack: 1200 is "12" with exponent 3,
    // so 3 + 1 - 2 = 2 zeros follow.
    out.append(static_cast<std::size_t>(d.exponent + 1 - nd), '0');
  } else {
    // The point falls inside the digits: "12345" with exponent 3 splits after four digits into
    // 1234.5.
    out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
  }
}

namespace {

void AppendHex(std::string& out, unsigned value, int width) {
  static const char* kHex = "0123456789abcdef";
  // Goes from the highest digit to the lowest; width 2 uses shifts 4 and 0. Bits above the width
  // are dropped, so callers choose a width that holds the value.
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Code points that are not letters, marks, numbers, punctuation or symbols:
// controls, format characters, spaces other than U+0020, private use and
// non-characters. Unassigned code points outside these ranges pass as
// printable, which only means they are written unescaped.
bool isPrint(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  // Must stay in ascending order without overlaps, because the search below stops at the first
  // range that begins above r.
  static constexpr Range kNotPrintable[] = {
      {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNotPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    std::size_t len = DecodeUtf8(text, i, &rune);
    // A length of 0 marks a byte that does not decode. Only that byte is escaped and skipped, so
    // decoding resumes at the very next one and a cut-off sequence yields one escape for each of
    // its bytes.
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (rune) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          out += "\\x";
          AppendHex(out, static_cast<unsigned>(rune), 2);
        } else if (!isPrint(rune)) {
          // Four hex digits hold code points up to U+FFFF; larger ones need the eight-digit form.
          out += rune < 0x10000 ? "\\u" : "\\U";
          AppendHex(out, static_cast<unsigned>(rune), rune < 0x10000 ? 4 : 8);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

Time Time::Now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Time t;
  t.seconds = ns / 1'000'000'000;
  t.nanos = static_cast<std::int32_t>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. Minus
  // 1.5 s starts as -1 s and -500000000 ns and becomes -2 s and +500000000 ns, keeping nanos
  // within 0..999999999.
  if (t.nanos < 0) {
    t.nanos += 1'000'000'000;
    t.seconds -= 1;
  }
  return t;
}

namespace {

struct LocalTime {
  long long year;
  int month, day, hour, minute, second;
  long offsetSeconds;
  std::string zone;
};

LocalTime ToLocal(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The C library counts years from 1900 and months from 0. The year is widened before the
  // addition, and the zone name is copied because tm_zone points to memory the library owns.
  return LocalTime{static_cast<long long>(tm.tm_year) + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   tm.tm_gmtoff,
                   tm.tm_zone ? tm.tm_zone : ""};
}

// ".123" with trailing zeros removed; empty for a whole second.
std::string Fraction(std::int32_t nanos) {
  // Stripping the zeros of a zero fraction would leave a lone point.
  if (nanos == 0) return "";
  // Padding to nine digits keeps the place value: 1000 ns is "000001000" and ends as ".000001".
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string FormatYear(long long year) {
  // The width counts a minus sign, so -1 would come out as "-001"; formatting the positive value
  // gives "-0001".
  if (year < 0) return fmt::format("-{:04d}", -year);
  return fmt::format("{:04d}", year);
}

}  // namespace

std::string FormatTime(const Time& t) {
  LocalTime lt = ToLocal(t);
  long off = lt.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  // With the sign taken off first, hours and minutes are both positive: -12600 s gives "-", 3 and
  // 30.
  if (off < 0) off = -off;
  std::string zone = lt.zone;
  // Without an abbreviation the numeric offset stands in its place, so it appears twice in the
  // text.
  if (zone.empty()) zone = fmt::format("{}{:02d}{:02d}", sign, off / 3600, off / 60 % 60);
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {}", FormatYear(lt.year), lt.month, lt.day,
                     lt.hour, lt.minute, lt.second, Fraction(t.nanos), sign, off / 3600, off / 60 % 60, zone);
}

Result<std::string> FormatRFC3339(const Time& t) {
  LocalTime lt = ToLocal(t);
  // The test uses the local year, so a moment near either limit can pass in one zone and fail in
  // another.
  if (lt.year < 0 || lt.year > 9999) {
    return Fail(Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  std::string zone;
  if (lt.offsetSeconds == 0) {
    zone = "Z";
  } else {
    long off = lt.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                     lt.second, Fraction(t.nanos), zone);
}

}  // namespace lumrake::base
