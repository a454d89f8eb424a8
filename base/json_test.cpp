/*
 * Pins down the exact text the JSON writer produces and what the reader accepts, refuses and
 * reports. Many tests walk a table of inputs and wanted strings and name the row with
 * SCOPED_TRACE, so a failure shows which one broke. The parsing tests send the parsed value back
 * through compact, so they check reader and writer together. The last two tests cover member
 * lookup that falls back to ignoring case, and a display form that differs from JSON.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testsupport/status.hpp"

namespace lumrake::base {
namespace {

// A failed write is reported here and yields an empty string, which no JSON value produces, so the
// caller's comparison fails as well.
std::string compact(const Json& value) {
  auto out = ToJson(value);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

TEST(JsonWriterTest, DoublesPlainFrom1eMinus6ToBelow1e21) {
  struct Case {
    double value;
    std::string want;
  };
  // The rows sit on both sides of each switch to exponent form: 1e-6 is plain but 9.99e-7 is not,
  // and 999999999999999900000 is plain but 1e21 is not.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {10, "10"},
      {5.5, "5.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1e-100, "1e-100"},
      {1e6, "1000000"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e300, "-1.5e+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(compact(Json(c.value)), c.want);
  }
}

TEST(JsonWriterTest, IntegersStayIntegers) {
  // The minimum is spelled as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  EXPECT_EQ(compact(Json(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(compact(Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  // Whole doubles are written without a fraction, so 5.0 and 5e0 look the same as the integer 5.
  EXPECT_EQ(compact(Json::parse("[5, 5.0, 5e0, 1e2]")), "[5,5,5,100]");
}

TEST(JsonWriterTest, NonFiniteDoublesMakeWritingFail) {
  struct Case {
    double value;
    std::string message;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    JsonWriter w;
    w.BeginObject();
    w.Key("a");
    w.Double(1);
    w.Key("b");
    w.Double(c.value);
    w.Key("c");
    // Infinity times zero is NaN, so this is a second failure with a different message in the
    // infinity rows. The checks below then prove that the first error is the one kept.
    w.Double(c.value * 0 + 1);
    w.EndObject();
    EXPECT_EQ(w.error().message(), c.message);
    auto out = w.Finish();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control character row passes a length because its text starts with a NUL byte; 0x7f in it
  // is copied unescaped. In the last three rows each invalid byte gets its own escape: a cut-off
  // sequence gives two, an overlong form two, and an encoded surrogate three.
  const Case cases[] = {
      {"plain / text", R"("plain / text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"é€😀\ufffd", "\"é€😀\ufffd\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, RecordOrderForMembersSortedKeysForMaps) {
  // Keys of a parsed object come out in byte order, so B precedes a, and Z (0x5A), _ (0x5F), z
  // (0x7A) and é (0xC3 first) follow one another. The members written by hand below keep call
  // order, with zeta before alpha.
  Json map = Json::parse(R"({"b":1,"a":{"z":true,"Z":null,"é":"x","_":[]},"B":[{}]})");
  JsonWriter w;
  w.BeginObject();
  w.Key("zeta");
  w.Int(1);
  w.Key("alpha");
  WriteJsonValue(w, map);
  w.Key("list");
  w.BeginArray();
  w.Bool(false);
  w.Null();
  w.String("s");
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.Finish().value_or("?"),
            R"({"zeta":1,"alpha":{"B":[{}],"a":{"Z":null,"_":[],"z":true,"é":"x"},"b":1},"list":[false,null,"s"]})");
}

TEST(JsonWriterTest, IndentedForm) {
  Json value = Json::parse(R"({"a":[1,{"b":2.5}],"c":{},"d":[],"e":"x"})");
  auto out = ToJson(value, /*indent=*/true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": 2.5\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": \"x\"\n"
            "}");
  // Empty containers stay on one line even when indenting.
  EXPECT_EQ(ToJson(Json::object(), true).value_or("?"), "{}");
  EXPECT_EQ(ToJson(Json::array(), true).value_or("?"), "[]");
  EXPECT_EQ(compact(Json::object()), "{}");
  EXPECT_EQ(compact(Json::array()), "[]");
  EXPECT_EQ(compact(Json()), "null");
}

TEST(JsonWriterTest, TimesAsRfc3339AndOutOfRangeFails) {
  JsonWriter w;
  w.BeginArray();
  w.Time(Time{0, 250'000'000});
  w.EndArray();
  EXPECT_EQ(w.Finish().value_or("?"), R"(["1970-01-01T00:00:00.25Z"])");

  JsonWriter bad;
  // This is the first second of the year 10000, one past the last time that can be written.
  bad.Time(Time{253402300800, 0});
  EXPECT_EQ(bad.Finish().error().message(), "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(ParseFirstValueTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Text after the first value is not examined, so even garbage with an open brace does no harm.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {" \n\t[1,2]\n", "[1,2]"},
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {R"({"a":1} trailing garbage {)", R"({"a":1})"},
      {"null", "null"},
      {"7", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseFirstValue(c.in);
    ASSERT_OK(got);
    EXPECT_EQ(compact(*got), c.want);
  }
}

TEST(ParseFirstValueTest, EmptyInputIsEofAndSyntaxErrorsAreReadable) {
  for (std::string in : {"", " ", "\r\n\t "}) {
    SCOPED_TRACE(in);
    auto got = ParseFirstValue(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "EOF");
  }
  // Input that stops inside a value is a syntax error, not EOF; EOF is kept for input with nothing
  // but whitespace. Only the start of the message is compared.
  for (std::string in : {"{", "[1,", "tru", R"({"a" 1})", "}"}) {
    SCOPED_TRACE(in);
    auto got = ParseFirstValue(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("parse error at line 1")) << got.error().message();
  }
}

// Numbers keep their value from text to document to text: subnormals,
// integers beyond 2^53 (exact while they fit 64 bits, the nearest double
// beyond), and the ends of the double range.
TEST(ParseFirstValueTest, NumbersReadBackToTheSameValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1: as an integer it stays exact, but with .0 it is read as a double
  // and becomes 9007199254740992. 18446744073709551616 is 2^64, too big for 64 bits, so it prints
  // as the shortest digits of that double, padded with zeros because it is below 1e21.
  const Case cases[] = {
      {"5e-324", "5e-324"},
      {"-5e-324", "-5e-324"},
      {"1e-310", "1e-310"},
      {"2.2250738585072009e-308", "2.225073858507201e-308"},   // largest subnormal
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},  // smallest normal
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.1", "0.1"},
      {"-0.0", "-0"},
      {"9007199254740993", "9007199254740993"},
      {"-9007199254740993", "-9007199254740993"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"9007199254740993.0", "9007199254740992"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseFirstValue(c.in);
    ASSERT_OK(got);
    EXPECT_EQ(compact(*got), c.want);
  }

  // Beyond the double range there is no value to keep: refused, not infinity.
  const Case refused[] = {
      {"1e400", "number overflow parsing '1e400'"},
      {R"({"a":[-1.8e308]})", "number overflow parsing '-1.8e308'"},
  };
  // Here want holds the error message, which quotes only the number, even when it is nested in
  // other values.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.want);
    auto got = ParseFirstValue(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A document nested to the limit is read and survives every operation that
// walks it; one level more is refused where it happens, however long the
// input goes on.
TEST(ParseFirstValueTest, NestingIsBoundedAndDocumentsAtTheBoundAreUsable) {
  const int n = kMaxJsonDepth;
  std::string arrays = std::string(n, '[') + std::string(n, ']');
  std::string objects;
  // The innermost {} added below is the last level, so only n - 1 wrappers are needed to reach n.
  for (int i = 0; i < n - 1; ++i) objects += R"({"k":)";
  objects += "{}" + std::string(n - 1, '}');
  std::string mixed;
  // Each round opens an array and an object, two levels, so n / 2 rounds reach the bound as long
  // as n is even; the 1 inside adds none.
  for (int i = 0; i < n / 2; ++i) mixed += R"([{"a":)";
  mixed += "1";
  for (int i = 0; i < n / 2; ++i) mixed += "}]";
  for (const std::string& in : {arrays, objects, mixed}) {
    // The inputs run to thousands of characters, so the trace shows just enough to tell them
    // apart.
    SCOPED_TRACE(in.substr(0, 12));
    auto got = ParseFirstValue(in);
    ASSERT_OK(got);
    // Copying, writing, formatting, moving, comparing and destroying all have to cope with the
    // full depth, which is why the document is put through each of them.
    Json copy = *got;
    EXPECT_EQ(compact(copy), in);
    EXPECT_FALSE(FormatJsonValue(copy).empty());
    Json moved = std::move(*got);
    EXPECT_EQ(moved, copy);
  }

  struct Case {
    std::string label;
    std::string in;
    std::string message;
  };
  // The limit is spelled out here and in the byte positions 1001 and 5001, so a change to
  // kMaxJsonDepth means changing these too.
  const std::string limit = "nesting limit of 1000 levels exceeded at byte ";
  // Positions count from 1 and name the bracket that goes too deep. In the string row the first 12
  // bytes open only one real array, so the n-th bracket after them is level n + 1, at byte 12 + n.
  const Case cases[] = {
      {"one array too deep", std::string(n + 1, '[') + std::string(n + 1, ']'), limit + "1001"},
      {"one object too deep", std::string(n, '[') + R"({"a":1})" + std::string(n, ']'), limit + "1001"},
      {"brackets in strings do not count", R"(  ["[{\"[", )" + std::string(n, '['), limit + std::to_string(12 + n)},
      {"1 MiB of [", std::string(1 << 20, '['), limit + "1001"},
      {"1 MiB of objects",
       [] {
         // Each repeated piece is five bytes long, so the 1001st brace is at byte 5 * 1000 + 1 =
         // 5001.
         std::string s;
         while (s.size() < (1u << 20)) s += R"({"a":)";
         return s;
       }(),
       limit + "5001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ParseFirstValue(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
  // Deep but within the bound inside a longer document: still fine.
  auto wide =
      ParseFirstValue("[" + arrays.substr(1, arrays.size() - 2) + "," + arrays.substr(1, arrays.size() - 2) + "]");
  // Each half has lost one pair of brackets and is n - 1 deep, so the outer array brings both to
  // exactly n. Closing the first half must give its levels back, or the second would be refused.
  EXPECT_TRUE(wide.has_value());
}

TEST(FindMemberTest, ExactKeyFirstThenWithoutRegardToCase) {
  // Feature sorts before feature, so a lookup that took the first match regardless of case would
  // return 1 where 2 is wanted.
  Json object = Json::parse(R"({"Feature":1,"feature":2,"VALUE":3,"other":4})");
  ASSERT_NE(FindMember(object, "feature"), nullptr);
  EXPECT_EQ(*FindMember(object, "feature"), 2);
  EXPECT_EQ(*FindMember(object, "Feature"), 1);
  ASSERT_NE(FindMember(object, "value"), nullptr);
  EXPECT_EQ(*FindMember(object, "value"), 3);
  EXPECT_EQ(*FindMember(object, "Value"), 3);
  EXPECT_EQ(FindMember(object, "values"), nullptr);
  // Values that are not objects have no members and give null as well.
  EXPECT_EQ(FindMember(Json::array(), "feature"), nullptr);
  EXPECT_EQ(FindMember(Json("feature"), "feature"), nullptr);
}

TEST(FormatJsonValueTest, ValueForms) {
  struct Case {
    Json value;
    std::string want;
  };
  // Unlike the JSON writer, this form leaves strings unquoted, separates elements with blanks and
  // turns to exponents earlier: 1e6 is 1e+06 here but 1000000 in JSON.
  const Case cases[] = {
      {Json(), "<nil>"},
      {Json(true), "true"},
      {Json(5.0), "5"},
      {Json(1e6), "1e+06"},
      {Json(std::int64_t{-3}), "-3"},
      {Json("text"), "text"},
      {Json::parse(R"([1.5,"a",null])"), "[1.5 a <nil>]"},
      {Json::parse(R"({"b":{"c":[]},"a":2})"), "map[a:2 b:map[c:[]]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJsonValue(c.value), c.want);
  }
}

}  // namespace
}  // namespace lumrake::base
