#include "cmd/lumrake/serve_options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/status.hpp"

namespace lumrake::cmd {
namespace {

TEST(ReadTokenFileTest, TrimsWhiteSpaceAndRefusesUnusableFiles) {
  const std::string dir = ::testing::TempDir() + "token-file-test";
  ::mkdir(dir.c_str(), 0700);
  struct Case {
    const char* name;
    std::string content;  // nothing is written for "missing" and "dir"
    std::string want;     // the token, or the whole error text
  };
  const std::string big(kMaxTokenFileBytes + 1, 'x');
  const Case cases[] = {
      {"padded", " \t s3cret-Token_1/+=\r\n\n", "s3cret-Token_1/+="},
      {"bare", "s3cret", "s3cret"},
      {"empty", "", "token file \"" + dir + "/empty\" holds no token"},
      {"blank", " \n\t\n", "token file \"" + dir + "/blank\" holds no token"},
      {"two words", "abc def\n",
       "token file \"" + dir + "/two words\": the token must be one word of visible ASCII characters"},
      {"control byte", "abc\x01",
       "token file \"" + dir + "/control byte\": the token must be one word of visible ASCII characters"},
      {"too big", big, "could not read token file \"" + dir + "/too big\": larger than 4096 bytes"},
      {"missing", "", "could not read token file \"" + dir + "/missing\": No such file or directory"},
      {"dir", "", "could not read token file \"" + dir + "/dir\": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    if (std::string(c.name) == "dir") {
      ::mkdir(path.c_str(), 0700);
    } else if (std::string(c.name) != "missing") {
      std::ofstream(path, std::ios::binary) << c.content;
    }
    base::Result<std::string> got = ReadTokenFile(path);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(ResolveListenAddressTest, NumericAddressesStayAndNamesResolve) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // any one of these
  };
  const Case cases[] = {
      {"", {""}},          {"127.0.0.2", {"127.0.0.2"}},        {"::1", {"::1"}},
      {"0:0::1", {"::1"}}, {"localhost", {"127.0.0.1", "::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::string> got = ResolveListenAddress(c.text);
    ASSERT_OK(got);
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), *got), c.want.end()) << *got;
  }

  // A label longer than 63 characters fails without asking a name server.
  const std::string bad = std::string(64, 'a') + ".invalid";
  base::Result<std::string> got = ResolveListenAddress(bad);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("could not resolve listen address \"" + bad + "\": "))
      << got.error().message();
}

}  // namespace
}  // namespace lumrake::cmd
