/*
 * Checks both conversions with tables of inputs and one round trip. Decoding rows compare whole
 * strings, which fixes how many replacement units each kind of bad input gives. Encoding rows
 * compare the error text, which fixes the position reported.
 */
#include "base/utf.hpp"

#include <gtest/gtest.h>

#include "testsupport/status.hpp"

namespace lumrake::base {
namespace {

TEST(Utf8ToWideTest, OneUnitPerCodePointAndInvalidBytesBecomeReplacement) {
  struct Case {
    std::string label;
    std::string in;
    std::wstring want;
  };
  // Some literals are split after a hex escape, since the escape would otherwise take the
  // following b or A as another digit.
  const Case cases[] = {
      {"empty", "", L""},
      {"ascii", "ExposureTime", L"ExposureTime"},
      {"every length", "a\u00e9\u20ac\U0001F600", {L'a', 0xE9, 0x20AC, 0x1F600}},
      {"embedded zero", std::string("a\0b", 3), {L'a', 0, L'b'}},
      {"stray byte",
       "a\xff"
       "b",
       {L'a', 0xFFFD, L'b'}},
      {"truncated sequence",
       "\xe2\x82"
       "A",
       {0xFFFD, 0xFFFD, L'A'}},
      {"overlong", "\xc0\xaf", {0xFFFD, 0xFFFD}},
      {"encoded surrogate", "\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::wstring got = Utf8ToWide(c.in);
    EXPECT_EQ(got, c.want);
    // The equality above does not cover the terminator, so it is read separately.
    EXPECT_EQ(got.c_str()[got.size()], L'\0');
  }
}

TEST(WideToUtf8Test, RoundTripsAndStopsAtInvalidUnits) {
  using namespace std::string_literals;
  const std::string text = "Pixel\0Encoding \u00b5s \u20ac \U0010FFFF"s;
  // Proves the literal kept its embedded zero: 15 bytes through the first space, then 2+2+3+1+4.
  ASSERT_EQ(text.size(), 27u);
  std::wstring wide = Utf8ToWide(text);
  auto back = WideToUtf8(wide.data(), wide.size());
  ASSERT_OK(back);
  EXPECT_EQ(*back, text);

  struct Case {
    std::wstring in;
    std::string message;
  };
  const Case cases[] = {
      {{0xD800}, "Invalid rune at position 0"},
      {{L'a', L'b', 0xDFFF}, "Invalid rune at position 2"},
      {{L'a', 0x110000}, "Invalid rune at position 1"},
      {{L'a', static_cast<wchar_t>(-1)}, "Invalid rune at position 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = WideToUtf8(c.in.data(), c.in.size());
    // Must stop here on success, because error() is read next.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace lumrake::base
