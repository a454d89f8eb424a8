/*
 * Checks how the configuration and build metadata are written as JSON and how request documents
 * are read. Most tests compare whole texts made by toJson, so member order, escaping and number
 * format are tested along with the values. The reading tests run ReadConfig and either write the
 * result back, look into its features directly where the output would hide order, repeats or
 * number types, or compare the full error message.
 */
#include "streamer/types/detector_config.hpp"

#include <gtest/gtest.h>

namespace lumrake::types {
namespace {

// The argument's type picks the WriteJson overload. A writer error appears only at Finish; it is
// reported here and an empty text returned, so the caller's comparison fails as well instead of
// reading a missing result.
std::string toJson(const auto& value) {
  base::JsonWriter w;
  WriteJson(w, value);
  auto out = w.Finish();
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

TEST(BuildMetaTest, WritesFieldsInOrderWithRfc3339Time) {
  BuildMeta meta{"0.1.0", base::Time::FromUnixSeconds(1700000000), "git@host:x.git", "abc123", "Andor3"};
  EXPECT_EQ(toJson(meta), R"({"version":"0.1.0","build_time":"2023-11-14T22:13:20Z","git_url":"git@host:x.git",)"
                          R"("git_hash":"abc123","camera":"Andor3"})");
}

TEST(DetectorConfigTest, LastOccurrenceWinsInMapGetAndJson) {
  DetectorConfig config{{{"ExposureTime", Json(1.0)},
                         {"AOIWidth", Json(std::int64_t{2048})},
                         {"ExposureTime", Json(2.0)},
                         {"CycleMode", Json("Fixed")}}};
  // Four entries but three names, since ExposureTime occurs twice and its later value 2.0 replaces
  // 1.0.
  EXPECT_EQ(config.ToMap().size(), 3u);
  EXPECT_EQ(config.Get("ExposureTime"), Json(2.0));
  EXPECT_EQ(config.Get("AOIWidth"), Json(2048));
  EXPECT_EQ(config.Get("exposuretime"), std::nullopt);  // names compare byte for byte
  // Names come out sorted and not in list order, and the double 2.0 is written without a fraction.
  EXPECT_EQ(toJson(config), R"({"AOIWidth":2048,"CycleMode":"Fixed","ExposureTime":2})");
  EXPECT_EQ(toJson(DetectorConfig{}), "{}");
}

TEST(ConfigTest, WritesMembersInOrderAndReceiverAsNullWhenAbsent) {
  Config config;
  EXPECT_EQ(toJson(config),
            R"({"streamer_config":{"lz4_compression":false},"detector_config":{},"receiver_config":null})");

  config.streamerConfig.LZ4Compression = true;
  config.detectorConfig.Features.push_back({"Name", Json("a<b>&c")});
  // The keys are given out of order on purpose: the written text has alpha before zeta, and a
  // before b inside it.
  config.receiverConfig = Json::parse(R"({"zeta":1.5,"alpha":{"b":[1,true,null],"a":"x"}})");
  EXPECT_EQ(toJson(config),
            R"({"streamer_config":{"lz4_compression":true},"detector_config":{"Name":"a\u003cb\u003e\u0026c"},)"
            R"("receiver_config":{"alpha":{"a":"x","b":[1,true,null]},"zeta":1.5}})");
}

TEST(ConfigTest, WritingANonFiniteValueFails) {
  Config config;
  config.detectorConfig.Features.push_back({"ExposureTime", Json(std::numeric_limits<double>::infinity())});
  base::JsonWriter w;
  // WriteJson returns nothing, so the infinite value can't be reported here; the writer keeps the
  // error until Finish.
  WriteJson(w, config);
  auto out = w.Finish();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "json: unsupported value: +Inf");
}

TEST(ReadConfigTest, ReadsDocumentsAndWritesThemBack) {
  struct Case {
    std::string label;
    std::string in;
    std::string out;
  };
  // Features go in as an array and come out as an object, so in and out differ even for a full
  // document. Defaults are written out too, which is why {} yields all three members. In the last
  // row the text after the first value is not valid JSON, which shows that it is never parsed.
  const Case cases[] = {
      {"empty object", "{}",
       R"({"streamer_config":{"lz4_compression":false},"detector_config":{},"receiver_config":null})"},
      {"null document", "null",
       R"({"streamer_config":{"lz4_compression":false},"detector_config":{},"receiver_config":null})"},
      {"full document",
       R"({"streamer_config":{"lz4_compression":true},"detector_config":[{"feature":"AOIWidth","value":5},)"
       R"({"feature":"ExposureTime","value":0.01}],"receiver_config":{"n":5,"list":[1,{"m":2}]}})",
       R"({"streamer_config":{"lz4_compression":true},"detector_config":{"AOIWidth":5,"ExposureTime":0.01},)"
       R"("receiver_config":{"list":[1,{"m":2}],"n":5}})"},
      {"empty receiver object stays an object", R"({"receiver_config":{}})",
       R"({"streamer_config":{"lz4_compression":false},"detector_config":{},"receiver_config":{}})"},
      {"keys match without regard to case",
       R"({"Streamer_Config":{"LZ4_COMPRESSION":true},"DETECTOR_config":[{"Feature":"A","VALUE":"x"}]})",
       R"({"streamer_config":{"lz4_compression":true},"detector_config":{"A":"x"},"receiver_config":null})"},
      {"unknown keys and nulls are skipped",
       R"({"other":[1,2],"streamer_config":{"lz4_compression":null,"x":1},"detector_config":null,"receiver_config":null})",
       R"({"streamer_config":{"lz4_compression":false},"detector_config":{},"receiver_config":null})"},
      {"only the first value is read", R"({"streamer_config":{"lz4_compression":true}} {"x": garbage)",
       R"({"streamer_config":{"lz4_compression":true},"detector_config":{},"receiver_config":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = ReadConfig(c.in);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(toJson(*config), c.out);
  }
}

TEST(ReadConfigTest, KeepsOrderAndRepeatsAndReadsEveryNumberAsDouble) {
  auto config = ReadConfig(
      R"({"detector_config":[{"feature":"B","value":5},{"feature":"A","value":[1,{"k":-2}]},{"feature":"B","value":true},{"value":1}]})");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  const auto& f = config->detectorConfig.Features;
  // Fatal, because the checks below index up to f[3]. Four entries also show that the second B did
  // not replace the first.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].FeatureName, "B");
  EXPECT_TRUE(f[0].Value.is_number_float());
  EXPECT_EQ(f[0].Value.get<double>(), 5.0);
  // The conversion has to reach numbers inside arrays and objects: 1 is an array element and -2 a
  // member of an object in that array.
  EXPECT_TRUE(f[1].Value[0].is_number_float());
  EXPECT_TRUE(f[1].Value[1]["k"].is_number_float());
  EXPECT_EQ(f[2].Value, Json(true));
  // The last element has a value but no feature key; the reader keeps it with an empty name and
  // does not refuse it.
  EXPECT_EQ(f[3].FeatureName, "");
}

// Every number becomes a double on the way in and is written back in its
// shortest exact form, in the receiver object and in feature values alike.
TEST(ReadConfigTest, NumbersKeepTheirDoubleValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Above 2^53 (9007199254740992) doubles are 2 apart, so odd integers fall midway and round to
  // the even neighbour: ...993 goes down to ...992, and -...995 goes to -...996.
  // 18446744073709551615 becomes 2^64, written with its shortest digits and filled up with zeros.
  // The rows around 1e21 and 1e-7 test where the output changes to an exponent.
  const Case cases[] = {
      {"5e-324", "5e-324"},
      {"1e-310", "1e-310"},
      {"-2.2250738585072014e-308", "-2.2250738585072014e-308"},
      {"9007199254740992", "9007199254740992"},
      {"9007199254740993", "9007199254740992"},
      {"-9007199254740995", "-9007199254740996"},
      {"18446744073709551615", "18446744073709552000"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"100000000000000000000000", "1e+23"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"10.0", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The number is pasted in as raw text, so it passes through the parser exactly as written in
    // the table and no C++ literal rounds it first.
    auto config = ReadConfig(R"({"detector_config":[{"feature":"F","value":)" + c.in +
                             R"(}],"receiver_config":{"n":[)" + c.in + "]}}");
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(toJson(*config), R"({"streamer_config":{"lz4_compression":false},"detector_config":{"F":)" + c.want +
                                   R"(},"receiver_config":{"n":[)" + c.want + "]}}");
  }
}

// The deepest receiver object the reader lets through is stored, copied and
// written like any other; one level more is the reader's refusal.
TEST(ReadConfigTest, DeepestReceiverObjectIsUsableAndDeeperIsRefused) {
  // The document object and the receiver object use two levels, so with the limit of 1000 there
  // are 998 arrays, and the innermost one reaches the limit exactly.
  const int levels = base::kMaxJsonDepth - 2;  // below the document and receiver_config
  std::string deep = std::string(levels, '[') + "1" + std::string(levels, ']');
  auto config = ReadConfig(R"({"receiver_config":{"a":)" + deep + "}}");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // Copying is part of the test, as a value this deep has to survive a copy as well as being
  // written.
  Config copy = *config;
  EXPECT_EQ(
      toJson(copy),
      R"({"streamer_config":{"lz4_compression":false},"detector_config":{},"receiver_config":{"a":)" + deep + "}}");

  // The additional bracket makes 1001 levels. The text before deep is 25 bytes long and the 998th
  // bracket of deep is the one too many, so the error names byte 25 + 998 = 1023.
  auto tooDeep = ReadConfig(R"({"receiver_config":{"a":[)" + deep + "]}}");
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message(), "nesting limit of 1000 levels exceeded at byte 1023");
  // About a million opening brackets, never closed. The depth error must come before the missing
  // ends are noticed, and the limit must hold in feature values as in the receiver object.
  auto inFeature = ReadConfig(R"({"detector_config":[{"feature":"F","value":)" + std::string(1 << 20, '[') + "}]}");
  ASSERT_FALSE(inFeature.has_value());
  EXPECT_TRUE(inFeature.error().message().starts_with("nesting limit of 1000 levels exceeded"))
      << inFeature.error().message();
}

TEST(ReadConfigTest, ExactKeyIsPreferredOverACaseVariant) {
  // The case variant stands first and holds the opposite value, so a lookup that took the first
  // match would read false and fail the test.
  auto config = ReadConfig(R"({"streamer_config":{"LZ4_Compression":false,"lz4_compression":true}})");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_TRUE(config->streamerConfig.LZ4Compression);
}

TEST(ReadConfigTest, RefusesDocumentsOfTheWrongShape) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Messages name the path to the faulty member. In the mixed list the first element is good, so
  // the error points at index 1. The object form of detector_config, which the writer produces, is
  // refused on input.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"[]", "expected a configuration object, got array"},
      {R"({"detector_config":{"ExposureTime":1}})",
       "detector_config: expected an array of {feature, value} objects, got object"},
      {R"({"detector_config":[{"feature":"A","value":1},"B"]})",
       "detector_config[1]: expected a {feature, value} object, got string"},
      {R"({"detector_config":[{"feature":7,"value":1}]})", "detector_config[0].feature: expected a string, got number"},
      {R"({"streamer_config":true})", "streamer_config: expected an object, got boolean"},
      {R"({"streamer_config":{"lz4_compression":"yes"}})",
       "streamer_config.lz4_compression: expected a boolean, got string"},
      {R"({"receiver_config":[1]})", "receiver_config: expected an object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto config = ReadConfig(c.in);
    // Fatal, since the next line reads the error, which a successful result doesn't have.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.message);
  }
  // A syntax error comes from the reader; only its presence matters here.
  EXPECT_FALSE(ReadConfig(R"({"streamer_config":)").has_value());
}

}  // namespace
}  // namespace lumrake::types
