/*
 * Checks how build metadata is made from raw build strings and how both output forms show it, then
 * how a device id is read from the command words. Times are printed in the local zone, so the
 * tests that compare printed times hold a ZoneScope while they do so. The tables pair each refused
 * input with its exact error text, which makes the wording part of what is checked.
 */
#include "cmd/lumrake/version.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "cmd/lumrake/app.hpp"
#include "cmd/lumrake/build_meta.hpp"
#include "testsupport/status.hpp"
#include "testsupport/zone_scope.hpp"

namespace lumrake::cmd {
namespace {
using testsupport::ZoneScope;

// Gives the written text for a form expected to succeed; a failure is recorded by EXPECT_OK
// without ending the test, and the text so far is still returned.
std::string versionText(const types::BuildMeta& meta, bool structured) {
  std::ostringstream out;
  base::Error err = WriteVersion(out, meta, structured);
  EXPECT_OK(err);
  return out.str();
}

TEST(NewBuildMetaTest, EmptyBuildTimeIsTheEpochAndTextsAreTrimmed) {
  ZoneScope utc("UTC");
  // The texts carry different white space at their ends, including a tab and a carriage return.
  auto meta = NewBuildMeta(" 0.1.0\n", "", "\tgit@example.org:lumrake.git \r\n", "  abc123\n");
  ASSERT_OK(meta);
  EXPECT_EQ(meta->Version, "0.1.0");
  EXPECT_EQ(meta->BuildTime, base::Time::FromUnixSeconds(0));
  EXPECT_EQ(meta->GitURL, "git@example.org:lumrake.git");
  EXPECT_EQ(meta->GitHash, "abc123");
  EXPECT_EQ(meta->Camera, "Andor3");

  EXPECT_EQ(versionText(*meta, false),
            "Version:     0.1.0\n"
            "Build time:  1970-01-01 00:00:00 +0000 UTC\n"
            "Git URL:     git@example.org:lumrake.git\n"
            "Git hash:    abc123\n"
            "Camera:      Andor3\n");
  EXPECT_EQ(versionText(*meta, true),
            R"({"version":"0.1.0","build_time":"1970-01-01T00:00:00Z","git_url":"git@example.org:lumrake.git",)"
            R"("git_hash":"abc123","camera":"Andor3"})"
            "\n");
}

TEST(NewBuildMetaTest, BuildTimeIsShownInTheLocalZone) {
  // POSIX zone strings count westward, so XST-5:30 lies five and a half hours east of UTC and
  // prints as +0530.
  ZoneScope zone("XST-5:30");
  // One day before the epoch is 1969-12-31 00:00 UTC, which the zone turns into 05:30 the same
  // day; it also shows that a negative build time is accepted.
  auto meta = NewBuildMeta("", "-86400", "", "");
  ASSERT_OK(meta);
  EXPECT_EQ(meta->BuildTime, base::Time::FromUnixSeconds(-86400));
  EXPECT_EQ(versionText(*meta, false),
            "Version:     \n"
            "Build time:  1969-12-31 05:30:00 +0530 XST\n"
            "Git URL:     \n"
            "Git hash:    \n"
            "Camera:      Andor3\n");
  EXPECT_EQ(versionText(*meta, true),
            R"({"version":"","build_time":"1969-12-31T05:30:00+05:30","git_url":"","git_hash":"","camera":"Andor3"})"
            "\n");
}

TEST(NewBuildMetaTest, MalformedBuildTimeIsRefused) {
  struct Case {
    std::string buildTime;
    std::string message;
  };
  // In the line-break case the message repeats the input twice, first as it stands and then quoted
  // with the break written as \n.
  const Case cases[] = {
      {"abc", R"(could not convert 'abc' to number: parsing "abc": invalid syntax)"},
      // Not trimmed: a stray line break breaks every start.
      {"1700000000\n", "could not convert '1700000000\n' to number: parsing \"1700000000\\n\": invalid syntax"},
      {" 1", R"(could not convert ' 1' to number: parsing " 1": invalid syntax)"},
      {"0x10", R"(could not convert '0x10' to number: parsing "0x10": invalid syntax)"},
      {"99999999999999999999",
       R"(could not convert '99999999999999999999' to number: parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buildTime);
    auto meta = NewBuildMeta("0.1.0", c.buildTime, "", "");
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(meta.error().message(), c.message);
  }
}

TEST(VersionTest, JsonFailureIsReturnedAndNothingPrinted) {
  // 253402300800 is the first second of year 10000 in UTC; a zone west of it would still show year
  // 9999, so the zone has to be fixed.
  ZoneScope utc("UTC");
  // Year 10000 cannot be written as RFC 3339.
  types::BuildMeta meta{"0.1.0", base::Time::FromUnixSeconds(253402300800), "", "", "Andor3"};
  std::ostringstream out;
  base::Error err = WriteVersion(out, meta, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_EQ(out.str(), "");
  // The text form has no such limit.
  EXPECT_EQ(versionText(meta, false),
            "Version:     0.1.0\n"
            "Build time:  10000-01-01 00:00:00 +0000 UTC\n"
            "Git URL:     \n"
            "Git hash:    \n"
            "Camera:      Andor3\n");
}

TEST(ParseDeviceIDTest, DecimalWordsOnly) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t id;
    std::string message;
  };
  const Case cases[] = {
      {{"0"}, 0, ""},
      {{"+1"}, 1, ""},
      {{"01"}, 1, ""},
      {{"-2"}, -2, ""},
      {{}, 0, "must supply <device-id>"},
      {{"abc"}, 0, R"('abc' is not a valid device id: parsing "abc": invalid syntax)"},
      {{""}, 0, R"('' is not a valid device id: parsing "": invalid syntax)"},
      {{"0x1"}, 0, R"('0x1' is not a valid device id: parsing "0x1": invalid syntax)"},
      {{"99999999999999999999"},
       0,
       R"('99999999999999999999' is not a valid device id: parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto id = parseDeviceID(c.args);
    // An empty message marks a case that must succeed; only then is the id compared, so the 0 in
    // failing rows is a filler.
    if (c.message.empty()) {
      ASSERT_OK(id);
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace lumrake::cmd
