#include "streamer/httpserver/httpserver.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/status.hpp"
#include "testsupport/zone_scope.hpp"

namespace lumrake::httpserver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Records every call; results are set by the test.
class FakeApplication : public Application {
 public:
  base::Error Arm() override { return record("Arm", armErr); }
  base::Result<types::Config> Configuration() override {
    (void)record("Configuration", {});  // only records the call: the error given is none
    if (configurationErr) return base::Fail(configurationErr);
    return configuration;
  }
  base::Error Configure(const types::Config& config) override {
    std::lock_guard lock(mutex);
    configured = config;
    calls.push_back("Configure");
    return configureErr;
  }
  std::string GetUserImageAppendix() override {
    (void)record("GetUserImageAppendix", {});  // only records the call: the error given is none
    std::lock_guard lock(mutex);
    return appendix;
  }
  base::Error Reset() override { return record("Reset", resetErr); }
  base::Error RunCommands(std::vector<std::string> list) override {
    std::lock_guard lock(mutex);
    commands = std::move(list);
    calls.push_back("RunCommands");
    return commandsErr;
  }
  base::Error SetUserImageAppendix(std::string text) override {
    std::lock_guard lock(mutex);
    calls.push_back("SetUserImageAppendix");
    if (setAppendixErr) return setAppendixErr;
    appendix = std::move(text);
    return {};
  }
  std::pair<std::string, std::string> State() override {
    (void)record("State", {});  // only records the call: the error given is none
    std::lock_guard lock(mutex);
    return state;
  }
  httpserver::Statistics Statistics() override {
    (void)record("Statistics", {});  // only records the call: the error given is none
    std::lock_guard lock(mutex);
    return statistics;
  }
  std::optional<httpserver::Metrics> Metrics() override {
    (void)record("Metrics", {});  // only records the call: the error given is none
    std::lock_guard lock(mutex);
    return metrics;
  }
  base::Error Stop() override {
    ++stopsEntered;
    stopEntered.Fire();
    if (holdStop) stopRelease.Wait();
    return record("Stop", stopErr);
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard lock(mutex);
    calls.clear();
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  base::Error armErr, configurationErr, configureErr, resetErr, commandsErr, setAppendixErr, stopErr;
  types::Config configuration;
  std::optional<types::Config> configured;
  std::vector<std::string> commands;
  std::string appendix;
  std::pair<std::string, std::string> state{"IDLE", ""};
  httpserver::Statistics statistics;
  std::optional<httpserver::Metrics> metrics;
  std::atomic<int> stopsEntered = 0;
  bool holdStop = false;
  base::OneShot stopEntered, stopRelease;

 private:
  base::Error record(const char* name, base::Error result) {
    std::lock_guard lock(mutex);
    calls.push_back(name);
    return result;
  }
};

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

// A raw HTTP/1.1 client connection with a receive time-out, so a server
// that fails to answer fails the test instead of hanging it.
class Conn {
 public:
  // from: the client's own loopback address (any of 127.0.0.0/8).
  explicit Conn(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads up to and including the blank line ending a header block.
  std::optional<std::string> ReadHead() {
    for (;;) {
      std::size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // One reply; a reply to HEAD has no body whatever its Content-Length says.
  // Status 0 when the connection ended or timed out first.
  Reply Read(bool head = false) {
    Reply reply;
    std::optional<std::string> raw = ReadHead();
    if (!raw) return reply;
    std::string_view text = *raw;
    std::size_t eol = text.find("\r\n");
    std::string_view statusLine = text.substr(0, eol);
    if (statusLine.size() >= 12) reply.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    text.remove_prefix(eol + 2);
    while (!text.empty() && !text.starts_with("\r\n")) {
      eol = text.find("\r\n");
      std::string_view line = text.substr(0, eol);
      std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      text.remove_prefix(eol + 2);
    }
    if (head) return reply;
    std::size_t length = std::stoul(reply.Header("Content-Length").value_or("0"));
    while (buf_.size() < length) {
      if (!Fill()) return Reply{};
    }
    reply.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return reply;
  }

  // True when the server closed the connection (nothing more to read).
  bool ClosedByPeer() {
    char c;
    return buf_.empty() && ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string RequestText(std::string_view method, std::string_view target, std::string_view body = "",
                        std::string_view extraHeaders = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n{}\r\n{}", method, target, body.size(),
                     extraHeaders, body);
}

// count header lines of size bytes each.
std::string BigHeaders(int count, std::size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("X-Big-{}: {}\r\n", i, std::string(size, 'x'));
  return out;
}

const std::string kTextPlain = "text/plain; charset=utf-8";

types::BuildMeta TestBuildMeta() {
  return types::BuildMeta{"1.2.3", base::Time::FromUnixSeconds(1704164645), "https://example.org/lumrake.git", "abc123",
                          "andor3"};
}
const std::string kBuildMetaJson =
    R"({"version":"1.2.3","build_time":"2024-01-02T03:04:05Z","git_url":"https://example.org/lumrake.git",)"
    R"("git_hash":"abc123","camera":"andor3"})";

// Starts a server on a port the system picks, with a fake controller, and
// captures the log. Always stops the server and joins it.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeApplication>();
    options_.port = 0;
    server_ = std::make_unique<HttpServer>(options_, fake_, TestBuildMeta());
    serveThread_ = std::thread([this] { serveResult_ = server_->ServeForever(); });
    ASSERT_TRUE(testsupport::Eventually([&] { return server_->ListeningPort() != 0; }))
        << "server did not start listening";
    port_ = server_->ListeningPort();
  }

  void TearDown() override {
    fake_->stopRelease.Fire();
    server_->Shutdown();
    serveThread_.join();
    EXPECT_ERROR(serveResult_, "http: server closed");
  }

  Reply Do(std::string_view method, std::string_view target, std::string_view body = "") {
    Conn c(port_);
    EXPECT_TRUE(c.connected());
    c.Send(RequestText(method, target, body));
    return c.Read(method == "HEAD");
  }

  std::vector<std::string> Log() { return log_.Lines(); }

  HttpServerOptions options_;  // a derived fixture sets its own before SetUp
  std::shared_ptr<FakeApplication> fake_;
  std::unique_ptr<HttpServer> server_;
  std::thread serveThread_;
  base::Error serveResult_;
  std::uint16_t port_ = 0;
  testsupport::ZoneScope utc_{"UTC"};
  testsupport::LogCapture log_;
};

// Every path and method: what reaches the controller, what the client gets,
// and what is logged.
TEST_F(HttpServerTest, RoutesMethodsAndLogging) {
  fake_->appendix = "note";
  struct Case {
    std::string method, target, body;
    int status;
    std::string wantBody;  // "*" for any
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  const std::string notFound = "404 page not found\n";
  const std::string notAllowed = "405 Method not allowed\n";
  const Case cases[] = {
      {"GET", "/state", "", 200, "*", {"State"}, {"GET /state"}},
      {"GET", "/statistics", "", 200, "*", {"Statistics"}, {"GET /statistics"}},
      {"POST", "/statistics", "", 404, notFound, {}, {"POST /statistics"}},
      {"HEAD", "/statistics", "", 404, "", {}, {"HEAD /statistics"}},
      {"GET", "/state?verbose=1&x=%41", "", 200, "*", {"State"}, {"GET /state?verbose=1&x=%41"}},
      {"GET", "/st%61te", "", 200, "*", {"State"}, {"GET /st%61te"}},
      {"POST", "/arm", "ignored", 200, "", {"Arm"}, {"POST /arm"}},
      {"POST", "/stop", "", 200, "", {"Stop"}, {"POST /stop", "self.application.Stop() has returned"}},
      {"POST", "/reset", "", 200, "", {"Reset"}, {"POST /reset", "self.application.Reset() has returned"}},
      {"POST", "/commands", R"(["SoftwareTrigger"])", 200, "", {"RunCommands"}, {"POST /commands"}},
      {"GET", "/configuration", "", 200, "*", {"Configuration"}, {"GET /configuration"}},
      {"POST", "/configuration", "{}", 200, "", {"Configure"}, {"POST /configuration"}},
      {"GET", "/user-image-appendix", "", 200, "note", {"GetUserImageAppendix"}, {"GET /user-image-appendix"}},
      {"PUT", "/user-image-appendix", "x", 200, "", {"SetUserImageAppendix"}, {"PUT /user-image-appendix"}},
      // Wrong methods on filtered paths look like missing pages, after the log line.
      {"GET", "/arm", "", 404, notFound, {}, {"GET /arm"}},
      {"HEAD", "/state", "", 404, "", {}, {"HEAD /state"}},
      {"post", "/stop", "", 404, notFound, {}, {"post /stop"}},
      {"GET", "/commands", "", 404, notFound, {}, {"GET /commands"}},
      {"PUT", "/reset", "", 404, notFound, {}, {"PUT /reset"}},
      // The dispatching paths answer 405 themselves.
      {"PUT", "/configuration", "{}", 405, notAllowed, {}, {"PUT /configuration"}},
      {"DELETE", "/configuration", "", 405, notAllowed, {}, {"DELETE /configuration"}},
      {"get", "/configuration", "", 405, notAllowed, {}, {"get /configuration"}},
      {"POST", "/user-image-appendix", "x", 405, notAllowed, {}, {"POST /user-image-appendix"}},
      {"BREW", "/user-image-appendix", "", 405, notAllowed, {}, {"BREW /user-image-appendix"}},
      // The page and the monitor images: GET only, 405 otherwise; without a
      // delivered frame the images are missing.
      {"GET", "/", "", 200, "*", {}, {"GET /"}},
      {"GET", "/?refresh=1", "", 200, "*", {}, {"GET /?refresh=1"}},
      {"GET", "/monitor/image", "", 404, "no frame has been delivered yet\n", {}, {"GET /monitor/image"}},
      {"GET",
       "/monitor/preview.png?max=64",
       "",
       404,
       "no frame has been delivered yet\n",
       {},
       {"GET /monitor/preview.png?max=64"}},
      {"GET",
       "/monitor/preview.png?max=0",
       "",
       400,
       "invalid max \"0\": want a whole number from 1 to 4096\n",
       {},
       {"GET /monitor/preview.png?max=0"}},
      {"POST", "/", "", 405, notAllowed, {}, {"POST /"}},
      {"HEAD", "/monitor/image", "", 405, "", {}, {"HEAD /monitor/image"}},
      {"PUT", "/monitor/preview.png", "x", 405, notAllowed, {}, {"PUT /monitor/preview.png"}},
      {"get", "/monitor/image", "", 405, notAllowed, {}, {"get /monitor/image"}},
      // Paths outside the table: the router's 404, not logged.
      {"GET", "/state/", "", 404, notFound, {}, {}},
      {"GET", "/state/x", "", 404, notFound, {}, {}},
      {"GET", "/states", "", 404, notFound, {}, {}},
      {"GET", "/index.html", "", 404, notFound, {}, {}},
      {"GET", "/monitor", "", 404, notFound, {}, {}},
      {"GET", "/monitor/image/", "", 404, notFound, {}, {}},
      {"GET", "/monitor/preview", "", 404, notFound, {}, {}},
      {"POST", "/ARM", "", 404, notFound, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    fake_->ClearCalls();
    log_.Clear();
    Reply r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.wantBody != "*") {
      EXPECT_EQ(r.body, c.wantBody);
    }
    if (c.status >= 400) {
      EXPECT_EQ(r.Header("Content-Type"), kTextPlain);
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(fake_->Calls(), c.calls);
    EXPECT_EQ(Log(), c.log);
  }
}

TEST_F(HttpServerTest, ControllerErrorsReachTheClient) {
  struct Case {
    std::string label;
    base::Error FakeApplication::*field;
    std::string method, target, body;
    int status;
    std::vector<std::string> log;  // after the request line
  };
  const Case cases[] = {
      {"arm", &FakeApplication::armErr, "POST", "/arm", "", 500, {"unable to Arm: could not arm: <&>"}},
      {"stop", &FakeApplication::stopErr, "POST", "/stop", "", 500, {"unable to Stop: could not arm: <&>"}},
      {"reset", &FakeApplication::resetErr, "POST", "/reset", "", 500, {"unable to Reset: could not arm: <&>"}},
      {"commands", &FakeApplication::commandsErr, "POST", "/commands", "null", 500, {}},
      {"read configuration", &FakeApplication::configurationErr, "GET", "/configuration", "", 500, {}},
      {"write configuration", &FakeApplication::configureErr, "POST", "/configuration", "{}", 500, {}},
      {"appendix refused is a client error",
       &FakeApplication::setAppendixErr,
       "PUT",
       "/user-image-appendix",
       "x",
       400,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (*fake_).*c.field = base::Error::New("could not arm: <&>");
    log_.Clear();
    Reply r = Do(c.method, c.target, c.body);
    (*fake_).*c.field = base::Error();
    EXPECT_EQ(r.status, c.status);
    // Error texts go out as they are: plain text, no escaping.
    EXPECT_EQ(r.body, "could not arm: <&>\n");
    EXPECT_EQ(r.Header("Content-Type"), kTextPlain);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    std::vector<std::string> want = {c.method + " " + c.target};
    want.insert(want.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(Log(), want);
  }
}

TEST_F(HttpServerTest, StateDocument) {
  Reply idle = Do("GET", "/state");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, R"({"state":"IDLE","build_meta":)" + kBuildMetaJson + "}\n");
  // A JSON reply declares no type: it is sniffed as text, without nosniff.
  EXPECT_EQ(idle.Header("Content-Type"), kTextPlain);
  EXPECT_EQ(idle.Header("X-Content-Type-Options"), std::nullopt);

  fake_->state = {"ERROR", "receiver disconnected: <0> & \"gone\""};
  Reply failed = Do("GET", "/state");
  EXPECT_EQ(failed.body,
            R"({"state":"ERROR","error":"receiver disconnected: \u003c0\u003e \u0026 \"gone\"","build_meta":)" +
                kBuildMetaJson + "}\n");
}

TEST_F(HttpServerTest, StatisticsDocument) {
  // Before the first acquisition: zeros and nulls, every key present.
  Reply none = Do("GET", "/statistics");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            R"({"running":false,"frames_sent":0,"frames_lost":0,"bytes_sent":0,"started":null,"duration_s":0,)"
            R"("frames_per_second":0,"megabytes_per_second":0,"send_wait_s":0,"compression_ratio":null,)"
            R"("receivers":0})"
            "\n");

  // The rates are worked out from the counters and the duration.
  fake_->statistics = Statistics{
      .running = true,
      .framesSent = 200,
      .framesLost = 3,
      .bytesSent = 5'000'000,
      .started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1781522591'007)),
      .durationSeconds = 4,
      .sendWaitSeconds = 0.25,
      .compressionRatio = 2.5,
      .receivers = 1,
  };
  Reply running = Do("GET", "/statistics");
  EXPECT_EQ(running.body, R"({"running":true,"frames_sent":200,"frames_lost":3,"bytes_sent":5000000,)"
                          R"("started":"2026-06-15T11:23:11.007Z","duration_s":4,"frames_per_second":50,)"
                          R"("megabytes_per_second":1.25,"send_wait_s":0.25,"compression_ratio":2.5,"receivers":1})"
                          "\n");

  // With series messages: the series, null before the first, last.
  fake_->statistics = Statistics{};
  fake_->statistics.seriesMessages = true;
  EXPECT_EQ(Do("GET", "/statistics").body,
            R"({"running":false,"frames_sent":0,"frames_lost":0,"bytes_sent":0,"started":null,"duration_s":0,)"
            R"("frames_per_second":0,"megabytes_per_second":0,"send_wait_s":0,"compression_ratio":null,)"
            R"("receivers":0,"series_id":null,"series_unique_id":null})"
            "\n");
  fake_->statistics.seriesId = 1781522591007001;
  fake_->statistics.seriesUniqueId = "3f1c2a4e-9b7d-4c1e-8f00-0123456789ab";
  EXPECT_TRUE(Do("GET", "/statistics")
                  .body.ends_with(R"("receivers":0,"series_id":1781522591007001,)"
                                  R"("series_unique_id":"3f1c2a4e-9b7d-4c1e-8f00-0123456789ab"})"
                                  "\n"));

  // Several data ports: each one's receiver and counts after the receivers,
  // before the series.
  fake_->statistics.receivers = 1;
  fake_->statistics.receiverStats = {{.index = 0, .port = 23001, .connected = true, .framesSent = 5, .bytesSent = 50},
                                     {.index = 1, .port = 23002, .connected = false, .framesSent = 4, .bytesSent = 40}};
  EXPECT_TRUE(Do("GET", "/statistics")
                  .body.ends_with(R"("receivers":1,"receiver_stats":[)"
                                  R"({"index":0,"port":23001,"connected":true,"frames_sent":5,"bytes_sent":50},)"
                                  R"({"index":1,"port":23002,"connected":false,"frames_sent":4,"bytes_sent":40}],)"
                                  R"("series_id":1781522591007001,)"
                                  R"("series_unique_id":"3f1c2a4e-9b7d-4c1e-8f00-0123456789ab"})"
                                  "\n"));
}

TEST_F(HttpServerTest, ConfigurationDocument) {
  fake_->configuration.streamerConfig.LZ4Compression = true;
  fake_->configuration.detectorConfig.Features = {{"FrameCount", base::Json(10)}, {"ExposureTime", base::Json(0.5)}};
  fake_->configuration.receiverConfig = base::Json::parse(R"({"b":1,"a":"<x>"})");
  Reply r = Do("GET", "/configuration");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"streamer_config":{"lz4_compression":true},"detector_config":{"ExposureTime":0.5,"FrameCount":10},)"
            R"("receiver_config":{"a":"\u003cx\u003e","b":1}})"
            "\n");

  // A value JSON cannot hold fails the writer: 500 with its text.
  fake_->configuration.detectorConfig.Features = {{"ExposureTime", base::Json(std::nan(""))}};
  Reply bad = Do("GET", "/configuration");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "json: unsupported value: NaN\n");
}

TEST_F(HttpServerTest, WriteConfigurationBodies) {
  struct Case {
    std::string label, body;
    std::string wantError;  // "" when Configure must be called; else the body prefix
  };
  const Case cases[] = {
      {"empty body", "", "could not parse body: EOF\n"},
      {"white space only", " \r\n", "could not parse body: EOF\n"},
      {"malformed", R"({"streamer_config":)", "could not parse body: "},
      {"detector_config in its written object form", R"({"detector_config":{"FrameCount":3}})",
       "could not parse body: "},
      {"document then trailing text", R"({"streamer_config":{"LZ4_Compression":true}} trailing {garbage)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_->configured.reset();
    Reply r = Do("POST", "/configuration", c.body);
    if (c.wantError.empty()) {
      EXPECT_EQ(r.status, 200);
      ASSERT_TRUE(fake_->configured.has_value());
      EXPECT_TRUE(fake_->configured->streamerConfig.LZ4Compression);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_THAT(r.body, StartsWith(c.wantError));
      EXPECT_GT(r.body.size(), std::string("could not parse body: \n").size());
      EXPECT_FALSE(fake_->configured.has_value());
    }
  }

  Reply full = Do("POST", "/configuration",
                  R"({"detector_config":[{"feature":"FrameCount","value":5}],"receiver_config":{"k":[1]}})");
  EXPECT_EQ(full.status, 200);
  ASSERT_TRUE(fake_->configured.has_value());
  ASSERT_EQ(fake_->configured->detectorConfig.Features.size(), 1u);
  EXPECT_EQ(fake_->configured->detectorConfig.Features[0].FeatureName, "FrameCount");
  EXPECT_EQ(fake_->configured->detectorConfig.Features[0].Value, base::Json(5.0));
  EXPECT_EQ(fake_->configured->receiverConfig, base::Json::parse(R"({"k":[1]})"));
}

// Small bounds, so that documents beyond them are short.
class HttpServerBoundsTest : public HttpServerTest {
 protected:
  HttpServerBoundsTest() {
    options_.maxConfigValues = 20;
    options_.maxReceiverConfigBytes = 64;
  }
};

// A document is counted before it is built, and a receiver_config too large
// to copy into every frame header is refused; both name their bound.
TEST_F(HttpServerBoundsTest, ConfigurationDocumentsAreBounded) {
  const std::string ones19 = "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]";
  struct Case {
    std::string label, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"20 values", R"({"receiver_config":{"a":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}})", 200, ""},
      {"21 values", R"({"receiver_config":{"a":)" + ones19 + "}}", 413,
       "413 Request Entity Too Large: the configuration holds more than 20 JSON values\n"},
      {"values after the first document are not read", "{} " + ones19 + ones19, 200, ""},
      {"64 bytes of receiver_config", R"({"receiver_config":{"k":")" + std::string(56, 'x') + R"("}})", 200, ""},
      {"65 bytes of receiver_config", R"({"receiver_config":{"k":")" + std::string(57, 'x') + R"("}})", 413,
       "413 Request Entity Too Large: receiver_config is 65 bytes of JSON, more than 64\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_->ClearCalls();
    Reply r = Do("POST", "/configuration", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(fake_->Calls(), c.status == 200 ? std::vector<std::string>{"Configure"} : std::vector<std::string>{});
  }
}

// GET /metrics: the Prometheus text exposition of the application's
// lifetime counters, its state and receivers, and the build.
TEST_F(HttpServerTest, MetricsExposition) {
  Reply none = Do("GET", "/metrics");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "503 Service Unavailable: no metrics kept\n");

  fake_->metrics = Metrics{
      .framesSentTotal = 1200,
      .framesLostTotal = 7,
      .bytesSentTotal = 9'876'543'210,
      .acquisitionsCompleted = 3,
      .acquisitionsStopped = 2,
      .acquisitionsFailed = 1,
      .sendWaitSecondsTotal = 1.5,
      .framesInFlight = 4,
      .sendQueueBytes = 44'000'000,
  };
  fake_->state = {"RUNNING", ""};
  fake_->statistics.receivers = 1;
  Reply r = Do("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {
           "# TYPE lumrake_frames_sent_total counter\nlumrake_frames_sent_total 1200\n",
           "# TYPE lumrake_frames_lost_total counter\nlumrake_frames_lost_total 7\n",
           "# TYPE lumrake_bytes_sent_total counter\nlumrake_bytes_sent_total 9876543210\n",
           "# TYPE lumrake_acquisitions_total counter\nlumrake_acquisitions_total{end=\"completed\"} 3\n"
           "lumrake_acquisitions_total{end=\"stopped\"} 2\nlumrake_acquisitions_total{end=\"failed\"} 1\n",
           "# TYPE lumrake_send_wait_seconds_total counter\nlumrake_send_wait_seconds_total 1.5\n",
           "# TYPE lumrake_state gauge\nlumrake_state{state=\"IDLE\"} 0\nlumrake_state{state=\"RUNNING\"} 1\n"
           "lumrake_state{state=\"ERROR\"} 0\n",
           "# TYPE lumrake_receivers gauge\nlumrake_receivers 1\n",
           "# TYPE lumrake_frames_in_flight gauge\nlumrake_frames_in_flight 4\n",
           "# TYPE lumrake_send_queue_bytes gauge\nlumrake_send_queue_bytes 44000000\n",
           "# TYPE lumrake_build_info gauge\nlumrake_build_info{version=\"1.2.3\",git_hash=\"abc123\",build_time=\"",
       }) {
    EXPECT_THAT(r.body, HasSubstr(line));
  }
  EXPECT_THAT(r.body, Not(HasSubstr("lumrake_receiver_")));

  // Several data ports: a series per port.
  fake_->metrics->receiverStats = {{.index = 0, .port = 23001, .framesSent = 5, .bytesSent = 50},
                                   {.index = 1, .port = 23002, .framesSent = 4, .bytesSent = 40}};
  EXPECT_THAT(Do("GET", "/metrics").body,
              HasSubstr("# TYPE lumrake_receiver_frames_sent_total counter\n"
                        "lumrake_receiver_frames_sent_total{index=\"0\",port=\"23001\"} 5\n"
                        "lumrake_receiver_frames_sent_total{index=\"1\",port=\"23002\"} 4\n"
                        "# HELP lumrake_receiver_bytes_sent_total Bytes of frame data sent to the receiver of one data "
                        "port since the service started.\n"
                        "# TYPE lumrake_receiver_bytes_sent_total counter\n"
                        "lumrake_receiver_bytes_sent_total{index=\"0\",port=\"23001\"} 50\n"
                        "lumrake_receiver_bytes_sent_total{index=\"1\",port=\"23002\"} 40\n"));
  EXPECT_EQ(Do("POST", "/metrics").status, 405);
}

TEST_F(HttpServerTest, CommandBodies) {
  struct Case {
    std::string label, body;
    int status;
    std::string wantBody;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"list", R"(["SoftwareTrigger","TimestampClockReset"])", 200, "", {"SoftwareTrigger", "TimestampClockReset"}},
      {"null is an empty list", "null", 200, "", {}},
      {"empty list", "[]", 200, "", {}},
      {"only the first value is read", R"(["A"] ["B"])", 200, "", {"A"}},
      {"empty body", "", 400, "EOF\n", {}},
      {"object", R"({"commands":["A"]})", 400, "cannot unmarshal object into a list of strings\n", {}},
      {"text", R"("A")", 400, "cannot unmarshal string into a list of strings\n", {}},
      {"number element", R"(["A",1])", 400, "cannot unmarshal number into a list of strings (element 1)\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_->ClearCalls();
    fake_->commands = {"untouched"};
    Reply r = Do("POST", "/commands", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.wantBody);
    if (c.status == 200) {
      EXPECT_EQ(fake_->commands, c.commands);
    } else {
      EXPECT_THAT(fake_->Calls(), IsEmpty());
    }
  }

  Reply malformed = Do("POST", "/commands", "[\"A\",");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_THAT(malformed.body, HasSubstr("parse error"));
}

// The appendix is raw bytes both ways, and its reply type is sniffed.
TEST_F(HttpServerTest, AppendixBodiesAndContentTypes) {
  struct Case {
    std::string label, appendix;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"text", "run 42: dark frames", kTextPlain},
      {"html", "<html><body>run 42</body></html>", "text/html; charset=utf-8"},
      {"binary", std::string("\x01\x02\x00\xff", 4), "application/octet-stream"},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Do("PUT", "/user-image-appendix", c.appendix).status, 200);
    EXPECT_EQ(fake_->appendix, c.appendix);
    Reply r = Do("GET", "/user-image-appendix");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.appendix);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), std::nullopt);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.appendix.size()));
  }
}

// curl sends "Expect: 100-continue" before a large body and waits for the
// interim reply. An appendix body up to one byte over the controller's bound
// reaches it whole; of a longer one it gets that much to refuse, the rest is
// never read and the connection closes after the reply.
TEST_F(HttpServerTest, LargeAppendixWithExpectContinue) {
  struct Case {
    std::size_t size;
    std::size_t reaches;
    bool closed;
  };
  const Case cases[] = {
      {102400, 102400, false},
      {102401, 102401, false},
      {std::size_t{3} << 20, 102401, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string big(c.size, 'a');
    Conn conn(port_);
    conn.Send(
        fmt::format("PUT /user-image-appendix HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n"
                    "Expect: 100-continue\r\n\r\n",
                    big.size()));
    EXPECT_EQ(conn.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.Send(big);
    Reply r = conn.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(fake_->appendix.size(), c.reaches);
    EXPECT_EQ(r.Header("Connection").has_value(), c.closed);
    if (c.closed) {
      EXPECT_TRUE(conn.ClosedByPeer());
    }
  }
}

// What each route reads of a body. The JSON routes refuse one declared above
// their bound before it is sent (none of it is here); the appendix route
// answers after the first bytes of a 64 MiB body; other routes keep the
// transport's 64 MiB.
TEST_F(HttpServerTest, BodyLimitsPerRoute) {
  struct Case {
    std::string label, head, body;
    int status;
    bool closed;
  };
  auto declared = [](std::string_view method, std::string_view path, std::uint64_t length) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", method, path, length);
  };
  const std::string fourMiB = "[" + std::string(kMaxJsonBodyBytes - 2, ' ') + "]";
  const Case cases[] = {
      {"configuration above 4 MiB", declared("POST", "/configuration", kMaxJsonBodyBytes + 1), "", 413, true},
      {"commands above 4 MiB", declared("POST", "/commands", kMaxJsonBodyBytes + 1), "", 413, true},
      {"configuration of 64 MiB", declared("POST", "/configuration", 64 << 20), "", 413, true},
      {"commands of exactly 4 MiB", declared("POST", "/commands", fourMiB.size()), fourMiB, 200, false},
      {"chunked configuration above 4 MiB",
       "POST /configuration HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       fmt::format("{:x}\r\n{}\r\n", kMaxJsonBodyBytes + 1, std::string(kMaxJsonBodyBytes + 1, ' ')), 413, true},
      {"appendix of 64 MiB", declared("PUT", "/user-image-appendix", 64 << 20), std::string(102401, 'a'), 200, true},
      {"arm with a 5 MiB body", declared("POST", "/arm", 5 << 20), std::string(5 << 20, ' '), 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Conn conn(port_);
    conn.Send(c.head);
    conn.Send(c.body);
    Reply r = conn.Read();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(r.body, "413 Request Entity Too Large\n");
    }
    if (c.closed) {
      EXPECT_TRUE(conn.ClosedByPeer());
    } else {
      conn.Send(RequestText("GET", "/state"));
      EXPECT_EQ(conn.Read().status, 200);
    }
  }
  EXPECT_EQ(fake_->appendix.size(), 102401u);
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"RunCommands", "State", "SetUserImageAppendix", "Arm", "State"}));
}

// Short limits, so that clients run into them quickly.
class HttpServerLimitsTest : public HttpServerTest {
 protected:
  HttpServerLimitsTest() {
    options_.connections.maxConnections = 3;
    options_.connections.maxConnectionsPerClient = 3;
    options_.connections.requestTimeout = std::chrono::milliseconds(400);
    options_.connections.idleTimeout = std::chrono::milliseconds(400);
  }

  // Seconds until the server answers or closes conn (the client gives up
  // after 5), and its reply (status 0: none).
  static double SecondsUntilAnswer(Conn& conn, Reply& reply) {
    auto start = std::chrono::steady_clock::now();
    reply = conn.Read();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// A request must be in within the request time-out from its first byte,
// however steadily it trickles; an idle connection is closed after the idle
// time-out, and one that keeps sending requests stays.
TEST_F(HttpServerLimitsTest, SlowAndIdleClientsAreClosed) {
  Conn partial(port_);
  partial.Send("GET /state HTTP/1.1\r\nHost: x\r\n");
  Reply r;
  double waited = SecondsUntilAnswer(partial, r);
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "408 Request Timeout\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(partial.ClosedByPeer());
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 4.0);

  Conn trickle(port_);
  std::thread feeder([&] {
    for (char c : std::string("GET /state HTTP/1.1\r\nX-Slow: ") + std::string(40, 'x')) {
      trickle.Send(std::string_view(&c, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  waited = SecondsUntilAnswer(trickle, r);
  feeder.join();
  EXPECT_EQ(r.status, 408);
  EXPECT_LT(waited, 1.9);  // the trickle alone lasts over 3 s

  Conn slowBody(port_);
  slowBody.Send("POST /commands HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n[");
  EXPECT_LT(SecondsUntilAnswer(slowBody, r), 4.0);
  EXPECT_EQ(r.status, 408);

  Conn idle(port_);
  idle.Send(RequestText("GET", "/state"));
  EXPECT_EQ(idle.Read().status, 200);
  waited = SecondsUntilAnswer(idle, r);
  EXPECT_EQ(r.status, 0);  // closed without a reply
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 4.0);

  Conn busy(port_);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    busy.Send(RequestText("GET", "/state"));
    EXPECT_EQ(busy.Read().status, 200) << i;
  }
  EXPECT_THAT(fake_->Calls(), ::testing::Each(std::string("State")));
}

// A small cap and per-client share with a long idle time-out, so that the
// connections a test holds stay open until the server closes them to make
// room.
class HttpServerCapTest : public HttpServerTest {
 protected:
  HttpServerCapTest() {
    options_.connections.maxConnections = 4;
    options_.connections.maxConnectionsPerClient = 3;
  }

  // A connection from `from` that has been answered once and is now idle.
  std::unique_ptr<Conn> Idle(const char* from = nullptr) {
    auto c = std::make_unique<Conn>(port_, from);
    c->Send(RequestText("GET", "/state"));
    EXPECT_EQ(c->Read().status, 200);
    return c;
  }
};

// At the cap a new connection closes the one idle longest, so a request
// actually sent is answered; only when every connection is busy with a
// request is the new one refused with 503.
TEST_F(HttpServerCapTest, TheLongestIdleMakesRoomAndBusyOnesAreKept) {
  std::vector<std::unique_ptr<Conn>> held;
  held.push_back(Idle("127.0.0.2"));
  held.push_back(Idle("127.0.0.3"));
  held.push_back(Idle("127.0.0.4"));
  held.push_back(Idle("127.0.0.5"));
  Conn extra(port_, "127.0.0.6");
  extra.Send(RequestText("POST", "/stop"));
  EXPECT_EQ(extra.Read().status, 200);
  EXPECT_TRUE(held[0]->ClosedByPeer());
  held[1]->Send(RequestText("GET", "/state"));
  EXPECT_EQ(held[1]->Read().status, 200);

  // All four busy: no room.
  fake_->holdStop = true;
  fake_->stopsEntered = 0;
  held[1]->Send(RequestText("POST", "/stop"));
  held[2]->Send(RequestText("POST", "/stop"));
  held[3]->Send(RequestText("POST", "/stop"));
  extra.Send(RequestText("POST", "/stop"));
  ASSERT_TRUE(testsupport::Eventually([&] { return fake_->stopsEntered == 4; }));
  Conn refused(port_, "127.0.0.7");
  refused.Send(RequestText("GET", "/state"));
  Reply r = refused.Read();
  // The reply can be lost to a reset when the request arrived first.
  if (r.status != 0) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "503 Service Unavailable\n");
  }
  EXPECT_TRUE(refused.ClosedByPeer());
  fake_->stopRelease.Fire();
  for (Conn* c : {held[1].get(), held[2].get(), held[3].get(), &extra}) EXPECT_EQ(c->Read().status, 200);
}

// One address that floods the port with silent connections pushes out its
// own idle ones, not other clients'; its own next request is still served.
TEST_F(HttpServerCapTest, OneClientFloodingOnlyPushesOutItsOwn) {
  std::unique_ptr<Conn> other = Idle("127.0.0.2");
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<Conn>(port_, "127.0.0.3"));
  Conn asking(port_, "127.0.0.3");
  asking.Send(RequestText("POST", "/stop"));
  EXPECT_EQ(asking.Read().status, 200);
  EXPECT_TRUE(silent[0]->ClosedByPeer());
  other->Send(RequestText("GET", "/state"));
  EXPECT_EQ(other->Read().status, 200);
}

TEST_F(HttpServerTest, PersistentConnection) {
  Conn c(port_);
  // A body the handler ignores is still consumed, so the next request
  // starts in the right place.
  c.Send(RequestText("POST", "/arm", "{\"unused\": true}"));
  EXPECT_EQ(c.Read().status, 200);
  // A reply to HEAD carries headers only, announcing the length.
  c.Send(RequestText("HEAD", "/state"));
  Reply head = c.Read(/*head=*/true);
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.Header("Content-Length"), "19");
  // Two requests sent back to back are answered in order.
  c.Send(RequestText("GET", "/user-image-appendix") + RequestText("GET", "/nope"));
  EXPECT_EQ(c.Read().status, 200);
  Reply notFound = c.Read();
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "404 page not found\n");
  // Headers far beyond Beast's 8 KiB default are accepted.
  c.Send(RequestText("GET", "/state", "", BigHeaders(20, 30000)));
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"Arm", "GetUserImageAppendix", "State"}));

  // "Connection: close" is honoured.
  c.Send(RequestText("GET", "/state", "", "Connection: close\r\n"));
  Reply last = c.Read();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(HttpServerTest, BadRequestsCloseTheConnection) {
  struct Case {
    std::string label, request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"garbage request line", "NOT HTTP\r\n\r\n", 400, "400 Bad Request\n"},
      {"bad escape in path", RequestText("GET", "/st%zzate"), 400, "400 Bad Request\n"},
      {"body above the limit", "PUT /user-image-appendix HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n", 413,
       "413 Request Entity Too Large\n"},
      {"headers above the limit", RequestText("GET", "/state", "", BigHeaders(40, 30000)), 431,
       "431 Request Header Fields Too Large\n"},
      {"one header line above 64 KiB", RequestText("GET", "/state", "", BigHeaders(1, 70000)), 431,
       "431 Request Header Fields Too Large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Conn conn(port_);
    conn.Send(c.request);
    Reply r = conn.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  EXPECT_THAT(fake_->Calls(), IsEmpty());
}

// A stop that waits for the acquisition to end holds only its own
// connection.
TEST_F(HttpServerTest, SlowStopDoesNotBlockOtherConnections) {
  fake_->holdStop = true;
  Conn stopper(port_);
  stopper.Send(RequestText("POST", "/stop"));
  ASSERT_TRUE(fake_->stopEntered.WaitFor(std::chrono::seconds(5)));

  Reply state = Do("GET", "/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(Do("POST", "/arm").status, 200);

  fake_->stopRelease.Fire();
  Reply stopped = stopper.Read();
  EXPECT_EQ(stopped.status, 200);
  EXPECT_THAT(Log(), ::testing::Contains("self.application.Stop() has returned"));
}

TEST(HttpServerListen, BindErrors) {
  auto fake = std::make_shared<FakeApplication>();
  auto first = std::make_unique<HttpServer>(0, fake, TestBuildMeta());
  std::thread serving([&] { (void)first->ServeForever(); });  // "server closed" at Shutdown; not under test
  ASSERT_TRUE(testsupport::Eventually([&] { return first->ListeningPort() != 0; }));
  const std::int64_t taken = first->ListeningPort();

  struct Case {
    std::int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {taken, fmt::format("listen tcp :{}: bind: address already in use", taken)},
      // Never truncated to a 16-bit port: 65536 + taken would otherwise bind
      // the taken port again, 70000 some other one.
      {taken + 65536, fmt::format("listen tcp :{}: bind: invalid port (must be 0 to 65535)", taken + 65536)},
      {70000, "listen tcp :70000: bind: invalid port (must be 0 to 65535)"},
      {-1, "listen tcp :-1: bind: invalid port (must be 0 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(std::make_unique<HttpServer>(c.port, fake, TestBuildMeta())->ServeForever().message(), c.want);
  }
  first->Shutdown();
  serving.join();
}

}  // namespace
}  // namespace lumrake::httpserver
