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
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(), c.refusal + "\n");
    const Header header = w.FinalHeader();
    EXPECT_EQ(header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header.Get("WWW-Authenticate"), "Bearer");
    // Logged with the reason, never with what the client sent.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.method + " /arm?x=1: " + c.refusal});
  }
}

}  // namespace
}  // namespace lumrake::httpserver
