/*
 * Table-driven tests of the serve option functions: each table lists inputs with the value or
 * error text expected, and a loop runs them through the function under test. Mostly the whole
 * error text is compared, so rewording a message means changing its cases here too. The token
 * cases work on real files, a FIFO and a device, and the address cases ask the system's resolver;
 * the others need nothing outside the process.
 */
#include "cmd/lumrake/serve_options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/status.hpp"

namespace lumrake::cmd {
namespace {

TEST(ReadTokenFileTest, TrimsWhiteSpaceAndRefusesUnusableFiles) {
  // The directory is left behind after the run, so mkdir may find it already there; its result is
  // ignored for that reason.
  const std::string dir = ::testing::TempDir() + "token-file-test";
  ::mkdir(dir.c_str(), 0700);
  struct Case {
    // Serves as the file name, the trace label and the key that selects the set-up in the loop
    // below.
    const char* name;
    std::string content;  // nothing is written for "missing" and "dir"
    std::string want;     // the token, or the whole error text
  };
  // One byte over the limit: the first read fills 4096 bytes, which still pass, and the second
  // brings the 4097th, which does not.
  const std::string big(kMaxTokenFileBytes + 1, 'x');
  // "two words" loses its newline to trimming and fails on the inner space, while "control byte"
  // ends in a character that trimming does not count as white space. Errors are spelled out with
  // dir, as the path is part of the message.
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
      // A FIFO without a writer would block the open (and start-up) for good.
      {"fifo", "", "could not read token file \"" + dir + "/fifo\": not a regular file"},
      {"device", "", "could not read token file \"/dev/null\": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name;
    if (std::string(c.name) == "dir") {
      ::mkdir(path.c_str(), 0700);
    } else if (std::string(c.name) == "fifo") {
      ::unlink(path.c_str());
      // mkfifo refuses a path that exists, so a FIFO from an earlier run is unlinked first. The
      // assertion stops the test here if the FIFO cannot be made, before a wrong file type
      // confuses the result.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (std::string(c.name) == "device") {
      // Replaces the path built from dir, so the expected text names /dev/null alone.
      path = "/dev/null";
    } else if (std::string(c.name) != "missing") {
      // The temporary stream is closed at the end of this statement, so the content is written out
      // before ReadTokenFile opens the file. Binary mode keeps "\r\n" and the control byte as
      // given.
      std::ofstream(path, std::ios::binary) << c.content;
    }
    base::Result<std::string> got = ReadTokenFile(path);
    // Folds both outcomes into one string, so a token case that fails shows the error message it
    // got.
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(ResolveListenAddressTest, NumericAddressesStayAndNamesResolve) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // any one of these
  };
  // "0:0::1" shows that a numeric address is rewritten in its short form. "localhost" accepts
  // either family, because the system decides which address comes first.
  const Case cases[] = {
      {"", {""}},          {"127.0.0.2", {"127.0.0.2"}},        {"::1", {"::1"}},
      {"0:0::1", {"::1"}}, {"localhost", {"127.0.0.1", "::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::string> got = ResolveListenAddress(c.text);
    // Has to be an assertion that ends the test, since the next line reads the value.
    ASSERT_OK(got);
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), *got), c.want.end()) << *got;
  }

  // A label longer than 63 characters fails without asking a name server.
  const std::string bad = std::string(64, 'a') + ".invalid";
  base::Result<std::string> got = ResolveListenAddress(bad);
  ASSERT_FALSE(got);
  // Only the start is compared: the reason after it is the resolver's and differs between systems.
  EXPECT_TRUE(got.error().message().starts_with("could not resolve listen address \"" + bad + "\": "))
      << got.error().message();
}

TEST(ParseAllowedHostsTest, ListsOfNamesAndAddresses) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string error;  // the whole error text, or "" when it parses
  };
  // Names come back trimmed but otherwise as written, so "[::1]" keeps its brackets. The refused
  // rows cover an empty item in the middle and at the end, a port, an inner space, a URL, and
  // brackets around something that is not an IPv6 address.
  const Case cases[] = {
      {"", {}, ""},
      {"  ", {}, ""},
      {"cam1", {"cam1"}, ""},
      {" cam1.lab.example , 192.0.2.7,[::1], fe80::1,my_host",
       {"cam1.lab.example", "192.0.2.7", "[::1]", "fe80::1", "my_host"},
       ""},
      {"cam1,,cam2", {}, R"(invalid -allowed-hosts "cam1,,cam2": "" is not a host name)"},
      {"cam1,", {}, R"(invalid -allowed-hosts "cam1,": "" is not a host name)"},
      {"cam1:22000", {}, R"(invalid -allowed-hosts "cam1:22000": "cam1:22000" is not a host name)"},
      {"cam 1", {}, R"(invalid -allowed-hosts "cam 1": "cam 1" is not a host name)"},
      {"http://cam1", {}, R"(invalid -allowed-hosts "http://cam1": "http://cam1" is not a host name)"},
      {"[cam1]", {}, R"(invalid -allowed-hosts "[cam1]": "[cam1]" is not a host name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::vector<std::string>> got = ParseAllowedHosts(c.text);
    // An empty error text marks a row that must parse; want is ignored in the other rows.
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_ERROR(got, c.error);
    }
  }
}

TEST(ParseDataAllowTest, ListsOfAddressesAndNetworks) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // the ranges' texts
    std::string error;              // the whole error text, or "" when it parses
  };
  const Case cases[] = {
      {"", {}, ""},
      {" ", {}, ""},
      {"127.0.0.1", {"127.0.0.1"}, ""},
      {" 127.0.0.1 , 10.0.0.0/8,::1, 2001:db8::/32,192.0.2.7/32",
       {"127.0.0.1", "10.0.0.0/8", "::1", "2001:db8::/32", "192.0.2.7"},
       ""},
      {"10.0.0.0/33", {}, R"(invalid -data-allow "10.0.0.0/33": "10.0.0.0/33": the prefix length must be 0 to 32)"},
      {"127.0.0.1,cam1",
       {},
       R"(invalid -data-allow "127.0.0.1,cam1": "cam1" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"127.0.0.1,,::1",
       {},
       R"(invalid -data-allow "127.0.0.1,,::1": "" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"127.0.0.1,",
       {},
       R"(invalid -data-allow "127.0.0.1,": "" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"10.1.0.0/8",
       {},
       R"(invalid -data-allow "10.1.0.0/8": "10.1.0.0/8": bits are set past the prefix length; the network is 10.0.0.0/8)"},
      {"127.0.0.1 10.0.0.1",
       {},
       R"(invalid -data-allow "127.0.0.1 10.0.0.1": "127.0.0.1 10.0.0.1" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::vector<streamer::AddressRange>> got = ParseDataAllow(c.text);
    if (!c.error.empty()) {
      EXPECT_ERROR(got, c.error);
      continue;
    }
    ASSERT_OK(got);
    // Comparing the ranges' texts lets the table hold plain strings and makes a mismatch readable.
    std::vector<std::string> texts;
    for (const streamer::AddressRange& r : *got) texts.push_back(r.Text());
    EXPECT_EQ(texts, c.want);
  }
}

TEST(MakeHttpServerOptionsTest, FlagsBecomeOptionsOrAClearError) {
  // Each number differs from its default and from the other numbers, so a field that is dropped or
  // swapped on its way into the options shows up below.
  HttpFlags flags{.maxConnections = 50,
                  .maxConnectionsPerClient = 5,
                  .requestTimeoutSeconds = 3,
                  .idleTimeoutSeconds = 7,
                  .allowedHosts = "cam1,cam1.lab"};
  base::Result<httpserver::HttpServerOptions> got = MakeHttpServerOptions(flags, 22000, "127.0.0.1", "tok");
  ASSERT_OK(got);
  EXPECT_EQ(got->port, 22000);
  EXPECT_EQ(got->listenAddress, "127.0.0.1");
  EXPECT_EQ(got->token, "tok");
  EXPECT_EQ(got->connections.maxConnections, 50);
  EXPECT_EQ(got->connections.maxConnectionsPerClient, 5);
  EXPECT_EQ(got->connections.requestTimeout, std::chrono::seconds(3));
  EXPECT_EQ(got->connections.idleTimeout, std::chrono::seconds(7));
  EXPECT_EQ(got->allowedHosts, (std::vector<std::string>{"cam1", "cam1.lab"}));

  struct Case {
    // A pointer to member lets each row name the one field it changes, so a single loop covers all
    // four numbers.
    std::int64_t HttpFlags::*field;
    std::int64_t value;
    std::string error;
  };
  // The row with 0 connections per client must pass, while 0 total connections must not: the two
  // flags have different minimums.
  const Case cases[] = {
      {&HttpFlags::maxConnections, 0, "invalid -http-max-connections 0: must be 1 to 1000000"},
      {&HttpFlags::maxConnectionsPerClient, -1, "invalid -http-max-connections-per-client -1: must be 0 to 1000000"},
      {&HttpFlags::maxConnectionsPerClient, 0, ""},
      {&HttpFlags::requestTimeoutSeconds, -1, "invalid -http-request-timeout -1: must be 1 to 1000000"},
      {&HttpFlags::idleTimeoutSeconds, 1000001, "invalid -http-idle-timeout 1000001: must be 1 to 1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh copy for each row keeps one row's bad value from reaching the next, so the error can
    // come only from the field under test.
    HttpFlags bad = flags;
    bad.*c.field = c.value;
    base::Result<httpserver::HttpServerOptions> result = MakeHttpServerOptions(bad, 22000, "", "");
    if (c.error.empty()) {
      EXPECT_OK(result);
    } else {
      EXPECT_ERROR(result, c.error);
    }
  }
  // The numbers in flags are still valid, so the range checks pass and the host list is what
  // fails. The text expected is ParseAllowedHosts' own, with nothing added.
  flags.allowedHosts = "a b";
  EXPECT_ERROR(MakeHttpServerOptions(flags, 22000, "", ""),
               R"(invalid -allowed-hosts "a b": "a b" is not a host name)");
}

TEST(CheckFanoutTest, RefusesCountsAndPortsThatCannotWork) {
  struct Case {
    std::int64_t receivers, block, data, meta, control;
    std::string want;  // "" for no error
  };
  // The row with 3 receivers from 22001 uses ports up to 22003 and has meta on 22000 and control
  // on 22004, so it shows that direct neighbours on both sides are allowed. The rows from 65534
  // test the upper limit: 2 receivers end at 65535 and pass, 3 end at 65536 and fail. In the last
  // row the meta port equals the first data port, which counts as inside the range.
  const Case cases[] = {
      {1, 1, 22001, 22002, 22000, ""},
      // One receiver: the ports are left to their binding, as ever.
      {1, 1, 70000, 22001, 22001, ""},
      {3, 4, 22001, 22000, 22004, ""},
      {64, 1, 30000, 22002, 22000, ""},
      {0, 1, 22001, 22002, 22000, "invalid -receivers 0: must be 1 to 64"},
      {65, 1, 22001, 22002, 22000, "invalid -receivers 65: must be 1 to 64"},
      {-2, 1, 22001, 22002, 22000, "invalid -receivers -2: must be 1 to 64"},
      {1, 0, 22001, 22002, 22000, "invalid -receiver-block 0: must be at least 1"},
      {2, -1, 22001, 22002, 22000, "invalid -receiver-block -1: must be at least 1"},
      {3, 1, 65534, 22002, 22000, "data ports 65534 to 65536 (-data-port 65534, -receivers 3) do not fit under 65536"},
      {2, 1, 65534, 22002, 22000, ""},
      {3, 1, 22001, 22002, 22000,
       "data ports 22001 to 22003 (-data-port 22001, -receivers 3) include the meta port 22002 (-meta-port)"},
      {3, 1, 22001, 22010, 22003,
       "data ports 22001 to 22003 (-data-port 22001, -receivers 3) include the control port 22003 (-control-port)"},
      {2, 1, 22001, 22001, 22000,
       "data ports 22001 to 22002 (-data-port 22001, -receivers 2) include the meta port 22001 (-meta-port)"},
  };
  for (const Case& c : cases) {
    // The rows have no name, so the trace spells out the flags to tell which one failed.
    SCOPED_TRACE(fmt::format("-receivers {} -receiver-block {} -data-port {} -meta-port {} -control-port {}",
                             c.receivers, c.block, c.data, c.meta, c.control));
    // Success is an Error with an empty message, so good and bad rows share one comparison.
    EXPECT_EQ(CheckFanout(c.receivers, c.block, c.data, c.meta, c.control).message(), c.want);
  }
}

}  // namespace
}  // namespace lumrake::cmd
