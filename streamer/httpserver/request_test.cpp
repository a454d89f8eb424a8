/*
 * Checks the reply and target helpers against tables of input and expected result, with
 * SCOPED_TRACE naming the row that failed. The rows also pin the borders between cases, such as a
 * tag without its terminator or an escape cut short. The last test takes ResponseWriter objects
 * through writes and an error reply and looks at the headers as they would be sent.
 */
#include "streamer/httpserver/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/status.hpp"

namespace lumrake::httpserver {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, Table) {
  struct Case {
    std::string label;
    std::string data;
    std::string want;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  // The s suffix keeps bytes from a NUL onwards, which a plain literal would lose on conversion to
  // std::string. The control byte row is split into two literals because "c" and "d" are hex
  // digits and would be read as part of the \x01 escape. In the row about 512, the control byte
  // has index 512, the first one not examined.
  const Case cases[] = {
      {"json", R"({"state":"IDLE"})", text},
      {"plain text", "hello world\n", text},
      {"text with tab, form feed and ESC", "a\tb\x0c\x1b[1m", text},
      {"html tag", "<html><body>x</body></html>", html},
      {"html after white space, upper case", " \n\t<HTML>", html},
      {"doctype in mixed case", "<!doctype html>", html},
      {"paragraph with attribute", "<p class=x>hi</p>", html},
      {"comment", "<!-- c -->", html},
      {"tag needs a terminator", "<html", text},
      {"longer word is not the tag", "<bold>", text},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4 ...", "application/pdf"},
      {"png", "\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"gif", "GIF89a...", "image/gif"},
      {"gzip", "\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"utf-8 byte order mark", "\xEF\xBB\xBFhi", text},
      {"binary control byte",
       "ab\x01"
       "cd",
       binary},
      {"NUL byte", "ab\0cd"s, binary},
      {"binary byte beyond 512 is not looked at", std::string(512, 'a') + "\x01", text},
      {"invalid UTF-8 is still text", "caf\xE9", text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // A null result stands for a broken escape: no digits, one digit, or two characters that are not
  // hex. Hex letters work in either case, and %2F turns into a real slash.
  const Case cases[] = {
      {"/state", "/state"},  {"/st%61te", "/state"}, {"/a%2Fb", "/a/b"},      {"/a%2fb%20c", "/a/b c"},
      {"/a%", std::nullopt}, {"/a%4", std::nullopt}, {"/a%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in), c.want);
  }
}

TEST(TargetPath, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // A malformed escape spoils the result only when it is in the path. "http:/state" lacks the
  // second slash, so it matches no scheme and, not starting with "/", is refused.
  const Case cases[] = {
      {"/state", "/state"},
      {"/monitor/preview.png?max=64&low=1", "/monitor/preview.png"},
      {"/st%61te?x=%zz", "/state"},  // the query is not decoded here
      {"/a%2Fb", "/a/b"},
      {"/?", "/"},
      {"http://host:22000/state?x", "/state"},
      {"HTTPS://host/a%20b", "/a b"},
      {"http://host", "/"},
      {"http://host?x=1", "/"},
      {"http:/state", std::nullopt},
      {"state", std::nullopt},
      {"", std::nullopt},
      {"*", std::nullopt},
      {"?x", std::nullopt},
      {"/a%", std::nullopt},
      {"http://host/a%4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TargetPath(c.in), c.want);
  }
}

TEST(ResponseWriter, SniffsOnlyWhenHandlerSetNoTypeAndWroteSomething) {
  ResponseWriter sniffed;
  EXPECT_OK(sniffed.Write("<html>x"));
  EXPECT_EQ(sniffed.FinalHeader().Get("content-type"), "text/html; charset=utf-8");

  ResponseWriter declared;
  // Set in lower case and looked up in mixed case below, so this also relies on header names
  // comparing without regard to case.
  declared.header().Set("content-type", "application/json");
  EXPECT_OK(declared.Write("<html>x"));
  EXPECT_EQ(declared.FinalHeader().Get("Content-Type"), "application/json");

  ResponseWriter empty;
  empty.WriteHeader(200);
  EXPECT_FALSE(empty.FinalHeader().Has("Content-Type"));

  ResponseWriter error;
  ErrorReply(error, "boom", 418);
  // The text is appended to the body; the status stays at 418 because ErrorReply fixed it first.
  EXPECT_OK(error.Write("ignored status change"));
  EXPECT_EQ(error.status(), 418);
  EXPECT_EQ(error.FinalHeader().Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace lumrake::httpserver
