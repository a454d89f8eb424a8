/*
 * Checks the integer parser and the option parser directly, without any sub-command. Tables pair
 * input with the exact value or error text, so a changed message fails as surely as a changed
 * result. The fixture replaces the output, usage printer and exit function with recorders, which
 * lets a test count usage calls and see statuses without ending the process. The later tests build
 * their own FlagSet, since they look at listings, text options or the default usage printer.
 */
#include "cli/flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace lumrake::cli {
namespace {

using ::testing::ElementsAreArray;

TEST(ParseIntTest, BasePrefixesSignsAndUnderscores) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // A leading zero selects octal, so "010" is 8, and in "0_7" that zero is the digit in front of
  // the underscore. The last three rows sit on the limits: a magnitude of 2^63 fits only with a
  // minus sign.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000_000", 1000000},
      {"0xf_f", 255},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseInt(c.text, 0);
    // Stops the test here on failure, because the next line reads a value that would not exist.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseIntTest, RefusesMalformedAndOutOfRangeWords) {
  struct Case {
    std::string text;
    int base;
    std::string want;
  };
  // Digits are judged by the chosen base: "08" fails as 8 is no octal digit, "0b2" as 2 is no
  // binary one, and "12a" because a counts as 10. The hexadecimal row with 17 digits overflows
  // even the unsigned accumulator, while 9223372036854775808 is caught by the signed limit
  // afterwards.
  const Case cases[] = {
      {"", 0, R"(parsing "": invalid syntax)"},
      {"-", 0, R"(parsing "-": invalid syntax)"},
      {"0x", 0, R"(parsing "0x": invalid syntax)"},
      {"08", 0, R"(parsing "08": invalid syntax)"},
      {"0b2", 0, R"(parsing "0b2": invalid syntax)"},
      {"12a", 0, R"(parsing "12a": invalid syntax)"},
      {" 1", 0, R"(parsing " 1": invalid syntax)"},
      {"1 ", 0, R"(parsing "1 ": invalid syntax)"},
      {"--1", 0, R"(parsing "--1": invalid syntax)"},
      {"_1", 0, R"(parsing "_1": invalid syntax)"},
      {"1_", 0, R"(parsing "1_": invalid syntax)"},
      {"1__0", 0, R"(parsing "1__0": invalid syntax)"},
      {"0x_1", 0, R"(parsing "0x_1": invalid syntax)"},
      {"0b_1", 0, R"(parsing "0b_1": invalid syntax)"},
      {"9223372036854775808", 0, R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, R"(parsing "-9223372036854775809": value out of range)"},
      {"0x10000000000000000", 0, R"(parsing "0x10000000000000000": value out of range)"},
      // Decimal only: no prefixes, no underscores, no blanks.
      {"abc", 10, R"(parsing "abc": invalid syntax)"},
      {"0x10", 10, R"(parsing "0x10": invalid syntax)"},
      {"1_0", 10, R"(parsing "1_0": invalid syntax)"},
      {"1\n", 10, R"(parsing "1\n": invalid syntax)"},
      {"99999999999999999999", 10, R"(parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseInt(c.text, c.base);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
    // The expected cause is read off the end of the expected text. It must be found through the
    // added "parsing ..." context, as parseOne relies on that to choose its wording.
    EXPECT_TRUE(base::Is(got.error(), c.want.ends_with("range") ? ErrRange : ErrSyntax));
  }
}

// With base 10 a leading zero has no meaning, so "01" is 1, and the sign and the lowest value work
// as they do with base 0.
TEST(ParseIntTest, DecimalKeepsSignAndLeadingZeros) {
  EXPECT_EQ(ParseInt("+1", 10).value(), 1);
  EXPECT_EQ(ParseInt("01", 10).value(), 1);
  EXPECT_EQ(ParseInt("-12", 10).value(), -12);
  EXPECT_EQ(ParseInt("-9223372036854775808", 10).value(), INT64_MIN);
}

// A flag set with one option of each shape, recording what the parser does.
class FlagSetTest : public ::testing::Test {
 protected:
  // The recorders are installed in the constructor body, when err_, usageCalls_ and exits_ exist,
  // although they are declared after flags_. The exit recorder returns, so Parse reports its
  // status to the test.
  FlagSetTest() : flags_("test") {
    b_ = flags_.Bool("b", false, "one-letter bool");
    heartbeat_ = flags_.Bool("heartbeat", false, "a bool");
    n_ = flags_.Int("n", 0, "one-letter int");
    port_ = flags_.Int("port", 22000, "an int");
    flags_.SetOutput(err_);
    flags_.SetUsage([this] { ++usageCalls_; });
    flags_.SetExit([this](int status) { exits_.push_back(status); });
  }

  // Parse copies the words into the set, so Args() remains usable after this parameter is gone.
  std::optional<int> parse(std::vector<std::string> args) { return flags_.Parse(args); }

  FlagSet flags_;
  // These four pointers lead into flags_, so a test can both read the parsed values and write a
  // starting value through them.
  bool* b_;
  bool* heartbeat_;
  std::int64_t* n_;
  std::int64_t* port_;
  std::ostringstream err_;
  int usageCalls_ = 0;
  std::vector<int> exits_;
};

TEST_F(FlagSetTest, ParsesOptionsUntilTheFirstPositionalWord) {
  struct Case {
    std::vector<std::string> args;
    bool b, heartbeat;
    std::int64_t n, port;
    std::vector<std::string> rest;
  };
  // Repeating an option is allowed and the last value stays, so "-n 1 -n 2" gives 2. In the last
  // row "--" comes after a positional word, when parsing has already stopped, and is therefore
  // kept.
  const Case cases[] = {
      {{}, false, false, 0, 22000, {}},
      {{"-n", "5", "x"}, false, false, 5, 22000, {"x"}},
      {{"--n=5", "--port", "0x10"}, false, false, 5, 16, {}},
      {{"-port=010"}, false, false, 0, 8, {}},
      {{"-n", "-5"}, false, false, -5, 22000, {}},
      {{"-n", "1", "-n", "2"}, false, false, 2, 22000, {}},
      // A boolean never takes the next word.
      {{"-heartbeat", "false"}, false, true, 0, 22000, {"false"}},
      {{"-b", "-heartbeat=false"}, true, false, 0, 22000, {}},
      {{"--b=T", "-heartbeat=1"}, true, true, 0, 22000, {}},
      // "--" ends the options and is dropped; "-" and words stop parsing.
      {{"--", "-n", "5"}, false, false, 0, 22000, {"-n", "5"}},
      {{"-b", "-", "-n", "5"}, true, false, 0, 22000, {"-", "-n", "5"}},
      {{"x", "-b"}, false, false, 0, 22000, {"x", "-b"}},
      {{"-b", "x", "--"}, true, false, 0, 22000, {"x", "--"}},
  };
  // One flag set serves all rows. Parse does not restore defaults, so without the resets the 5
  // from the second row would still be in n when "-port=010" expects 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    *b_ = false;
    *heartbeat_ = false;
    *n_ = 0;
    *port_ = 22000;
    EXPECT_EQ(parse(c.args), std::nullopt);
    EXPECT_EQ(*b_, c.b);
    EXPECT_EQ(*heartbeat_, c.heartbeat);
    EXPECT_EQ(*n_, c.n);
    EXPECT_EQ(*port_, c.port);
    EXPECT_THAT(flags_.Args(), ElementsAreArray(c.rest));
  }
  // Checked once after the loop, because these recorders collect over all the rows.
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(usageCalls_, 0);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(FlagSetTest, ErrorsWriteOneLineThenUsageAndExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In "-b -1" the boolean takes no value, so "-1" is read as the next option, named 1. Messages
  // about a known or unknown name rebuild it with a single dash, so "--port" is reported as
  // "-port"; a syntax error instead quotes the word as typed, as in "---b".
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-b", "-1"}, "flag provided but not defined: -1"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "5", "--port"}, "flag needs an argument: -port"},
      {{"-n=abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"-n", "0x_1"}, R"(invalid value "0x_1" for flag -n: parse error)"},
      {{"-port", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -port: value out of range)"},
      {{"-b=yes"}, R"(invalid boolean value "yes" for -b: parse error)"},
      {{"-heartbeat="}, R"(invalid boolean value "" for -heartbeat: parse error)"},
      {{"-b=\t"}, R"(invalid boolean value "\t" for -b: parse error)"},
  };
  // The recorders are emptied for each row, so the checks below can demand one message line, one
  // usage call and one exit.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    err_.str("");
    exits_.clear();
    usageCalls_ = 0;
    EXPECT_EQ(parse(c.args), 2);
    EXPECT_EQ(err_.str(), c.message + "\n");
    EXPECT_EQ(usageCalls_, 1);
    EXPECT_THAT(exits_, ElementsAreArray({2}));
  }
}

TEST_F(FlagSetTest, HelpRequestsPrintUsageAndExitWithZero) {
  // The "=1" in "-help=1" is cut off before the name is looked up and is then ignored.
  for (std::string word : {"-h", "-help", "--h", "--help", "-help=1"}) {
    SCOPED_TRACE(word);
    exits_.clear();
    usageCalls_ = 0;
    // The undefined "-x" behind the help word shows that parsing ends at the request: had it been
    // read, its message would be in err_ and the status would be 2.
    EXPECT_EQ(parse({"-n", "3", word, "-x"}), 0);
    EXPECT_EQ(usageCalls_, 1);
    EXPECT_THAT(exits_, ElementsAreArray({0}));
  }
  EXPECT_EQ(err_.str(), "");
}

// The name is found among the defined options first, so "-h" sets the boolean and parsing finishes
// normally, with no usage and no exit.
TEST(FlagSetHelpTest, DefinedHelpOptionIsAnOrdinaryOption) {
  FlagSet flags("x");
  bool* h = flags.Bool("h", false, "");
  std::vector<int> exits;
  flags.SetExit([&](int s) { exits.push_back(s); });
  std::vector<std::string> args{"-h"};
  EXPECT_EQ(flags.Parse(args), std::nullopt);
  EXPECT_TRUE(*h);
  EXPECT_TRUE(exits.empty());
}

// Definition order is mixed on purpose for the listing to sort. Only "-v" keeps its help on one
// line: its entry is 4 characters long, while "-on" makes 5 and "-n int" more. Defaults of false,
// 0 and the empty text are left out, and quotes inside a text default are escaped.
TEST(FlagSetListingTest, SortedEntriesWithTypeAndNonZeroDefaults) {
  FlagSet flags("x");
  flags.Int("port", 22000, "Control port (HTTP)");
  flags.Bool("v", false, "verbose");
  flags.Bool("on", true, "starts on");
  flags.Int("n", 0, "count");
  flags.Int("delta", -3, "first line\nsecond line");
  flags.Bool("heartbeat", false, "Makes pulses");
  flags.String("address", "", "Listen address");
  flags.String("file", "a \"b\"", "A file");
  std::ostringstream err;
  flags.SetOutput(err);
  flags.PrintDefaults();
  EXPECT_EQ(err.str(),
            "  -address string\n"
            "    \tListen address\n"
            "  -delta int\n"
            "    \tfirst line\n"
            "    \tsecond line (default -3)\n"
            "  -file string\n"
            "    \tA file (default \"a \\\"b\\\"\")\n"
            "  -heartbeat\n"
            "    \tMakes pulses\n"
            "  -n int\n"
            "    \tcount\n"
            "  -on\n"
            "    \tstarts on (default true)\n"
            "  -port int\n"
            "    \tControl port (HTTP) (default 22000)\n"
            "  -v\tverbose\n");
}

TEST(FlagSetStringTest, TakesTheValueAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string value;
    std::string err;
  };
  // A text option takes the following word even when it begins with a dash, and "0x10" stays text
  // instead of becoming 16. An empty value after "=" is a value, whereas a missing one is an error
  // that leaves the default in place.
  const Case cases[] = {
      {{"-address", "::1", "x"}, std::nullopt, "::1", ""},
      {{"--address=host name"}, std::nullopt, "host name", ""},
      {{"-address="}, std::nullopt, "", ""},
      {{"-address", "-x"}, std::nullopt, "-x", ""},
      {{"-address", "0x10"}, std::nullopt, "0x10", ""},
      {{"-address"}, 2, "default", "flag needs an argument: -address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new set for each row brings the default back without a reset.
    FlagSet flags("x");
    std::string* address = flags.String("address", "default", "");
    std::ostringstream err;
    flags.SetOutput(err);
    // An empty usage printer keeps the option listing out of err, leaving just the message line to
    // compare.
    flags.SetUsage([] {});
    // Needed for the failing row, as the default exit function would end the test program.
    flags.SetExit([](int) {});
    EXPECT_EQ(flags.Parse(c.args), c.status);
    EXPECT_EQ(*address, c.value);
    EXPECT_EQ(err.str(), c.err);
  }
}

// No usage printer is set here, so the error is followed by the built-in heading and the listing.
// "dir" shows no default because its default is empty.
TEST(FlagSetStringTest, ListsItsDefaultQuotedWhenNotEmpty) {
  FlagSet flags("x");
  flags.String("dir", "", "folder");
  flags.String("prefix", "series", "file name start");
  std::ostringstream err;
  flags.SetOutput(err);
  flags.SetExit([](int) {});
  std::vector<std::string> missing{"-dir"};
  EXPECT_EQ(flags.Parse(missing), 2);
  EXPECT_EQ(err.str(),
            "flag needs an argument: -dir\n"
            "Usage of x:\n"
            "  -dir string\n"
            "    \tfolder\n"
            "  -prefix string\n"
            "    \tfile name start (default \"series\")\n");
}

// The name given to the constructor appears in the heading of the built-in usage. "-q" is short
// enough for its help to follow after a tab on the same line.
TEST(FlagSetListingTest, DefaultUsageNamesTheSet) {
  FlagSet flags("tool");
  flags.Bool("q", false, "quiet");
  std::ostringstream err;
  flags.SetOutput(err);
  std::vector<int> exits;
  flags.SetExit([&](int s) { exits.push_back(s); });
  std::vector<std::string> args{"-z"};
  EXPECT_EQ(flags.Parse(args), 2);
  EXPECT_EQ(err.str(), "flag provided but not defined: -z\nUsage of tool:\n  -q\tquiet\n");
}

}  // namespace
}  // namespace lumrake::cli
