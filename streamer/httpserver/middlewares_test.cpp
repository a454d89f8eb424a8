/*
 * Runs BearerToken and SameOrigin against tables of requests, without a network. Each case goes
 * through a wrapped handler that answers 204, so that status shows the request got through, while
 * a refusal is checked by its status, body and log line. Request, ResponseWriter and LogCapture
 * are created anew for each case, so no reply or log line carries over to the next one.
 */
#include "streamer/httpserver/middlewares.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testsupport/log_capture.hpp"

namespace lumrake::httpserver {
namespace {

TEST(BearerTokenTest, ChangesNeedTheTokenReadsDoNot) {
  const std::string missing = "401 Unauthorized: missing bearer token";
  const std::string wrong = "401 Unauthorized: wrong bearer token";
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string refusal;  // empty: the request is passed on
  };
  // Methods are matched in exact letter case, so "get" needs the token although "GET" does not.
  // Another scheme, a bare "Bearer" and "Bearers3cret" yield no credentials and count as missing.
  // A prefix, an extension or another letter case of the token counts as wrong, and so does
  // "s3cret x", because blanks are cut only at the ends.
  const Case cases[] = {
      {"GET", {}, ""},
      {"HEAD", {}, ""},
      {"POST", {{"Authorization", "Bearer s3cret"}}, ""},
      {"PUT", {{"authorization", "bearer   s3cret "}}, ""},
      {"POST", {{"Content-Type", "text/plain"}}, missing},
      {"PUT", {}, missing},
      {"DELETE", {}, missing},
      {"get", {}, missing},
      {"POST", {{"Authorization", "Basic czNjcmV0"}}, missing},
      {"POST", {{"Authorization", "Bearer"}}, missing},
      {"POST", {{"Authorization", "Bearers3cret"}}, missing},
      {"POST", {{"Authorization", "Bearer s3cre"}}, wrong},
      {"POST", {{"Authorization", "Bearer s3cret2"}}, wrong},
      {"POST", {{"Authorization", "Bearer S3CRET"}}, wrong},
      {"POST", {{"Authorization", "Bearer s3cret x"}}, wrong},
  };
  // One guarded handler serves all the cases, so a refusal must not affect the requests after it.
  HandlerFunc guarded = BearerToken("s3cret")([](ResponseWriter& w, const Request&) { w.WriteHeader(204); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.headers.empty() ? "" : " " + c.headers[0].second));
    testsupport::LogCapture log;
    Request r;
    r.Method = c.method;
    r.Target = "/arm?x=1";
    r.Path = "/arm";
    r.Headers = c.headers;
    ResponseWriter w;
    guarded(w, r);
    if (c.refusal.empty()) {
      EXPECT_EQ(w.status(), 204);
      // The filter logs refusals only; a line here would mean that an admitted request was
      // reported.
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    EXPECT_EQ(w.status(), 401);
    // The reply body ends with a newline, which the logged reason lacks.
    EXPECT_EQ(w.body(), c.refusal + "\n");
    const Header header = w.FinalHeader();
    EXPECT_EQ(header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header.Get("WWW-Authenticate"), "Bearer");
    // Logged with the reason, never with what the client sent.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.method + " /arm?x=1: " + c.refusal});
  }
}

// What a web page on another site can make a browser send is refused; what
// the service's own page, curl and scripts send passes.
TEST(SameOriginTest, ForeignOriginsAndUnknownHostsAreRefused) {
  const std::string forbidden = "403 Forbidden: cross-origin request from ";
  const std::string misdirected = "421 Misdirected Request: host ";
  struct Case {
    std::string label;
    std::vector<std::string> allowed;  // -allowed-hosts
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;         // 204: passed on
    std::string reply;  // the refusal's text
  };
  // The mixed case and the brackets check that SameOrigin normalises its own list: the entries
  // become "cam1.lab" and "::1" and so match the hosts "cam1.lab:22000" and "[::1]:22000".
  const std::vector<std::string> none, names = {"Cam1.Lab", "[::1]"};
  // With none the Host check is off and only Origin matters, and that just for methods other than
  // GET and HEAD. With names the Host check comes first and covers reads too, which is why the 421
  // cases use GET. A request with no Host is looked up as an empty name, and its refusal quotes an
  // empty host.
  const Case cases[] = {
      {"no Origin (curl)", none, "POST", {{"Host", "cam1:22000"}}, 204, ""},
      {"own origin", none, "POST", {{"Host", "cam1:22000"}, {"Origin", "http://cam1:22000"}}, 204, ""},
      {"own origin, letter case", none, "POST", {{"host", "CAM1:22000"}, {"origin", "http://cam1:22000"}}, 204, ""},
      {"own origin behind https", none, "POST", {{"Host", "cam1"}, {"Origin", "https://cam1"}}, 204, ""},
      {"foreign origin",
       none,
       "POST",
       {{"Host", "cam1:22000"}, {"Origin", "http://evil.example"}},
       403,
       forbidden + "\"http://evil.example\""},
      {"other port",
       none,
       "PUT",
       {{"Host", "cam1:22000"}, {"Origin", "http://cam1:8080"}},
       403,
       forbidden + "\"http://cam1:8080\""},
      {"opaque origin", none, "POST", {{"Host", "cam1"}, {"Origin", "null"}}, 403, forbidden + "\"null\""},
      {"Origin without Host", none, "POST", {{"Origin", "http://cam1"}}, 403, forbidden + "\"http://cam1\""},
      {"foreign origin reading", none, "GET", {{"Host", "cam1"}, {"Origin", "http://evil.example"}}, 204, ""},
      {"any Host without the option", none, "GET", {{"Host", "evil.example"}}, 204, ""},
      {"listed name", names, "GET", {{"Host", "cam1.lab:22000"}}, 204, ""},
      {"listed IPv6 literal", names, "POST", {{"Host", "[::1]:22000"}}, 204, ""},
      {"the address the request came to", names, "POST", {{"Host", "192.0.2.7:22000"}}, 204, ""},
      {"unlisted name",
       names,
       "GET",
       {{"Host", "evil.example:22000"}},
       421,
       misdirected + "\"evil.example:22000\" is not served here"},
      {"another address of the host",
       names,
       "GET",
       {{"Host", "192.0.2.8"}},
       421,
       misdirected + "\"192.0.2.8\" is not served here"},
      {"no Host", names, "GET", {}, 421, misdirected + "\"\" is not served here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HandlerFunc guarded = SameOrigin(c.allowed)([](ResponseWriter& w, const Request&) { w.WriteHeader(204); });
    testsupport::LogCapture log;
    Request r;
    r.Method = c.method;
    r.Target = "/arm";
    r.Path = "/arm";
    r.Headers = c.headers;
    r.LocalAddress = "192.0.2.7";
    ResponseWriter w;
    guarded(w, r);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 204) {
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    EXPECT_EQ(w.body(), c.reply + "\n");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.method + " /arm: " + c.reply});
  }
}

}  // namespace
}  // namespace lumrake::httpserver
