// The status page and monitor image handlers, called directly; routing,
// methods and logging are in the route table of httpserver_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bitshuffle/lz4.hpp"
#include "streamer/httpserver/httpserver.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/status.hpp"

namespace lumrake::httpserver {
namespace {

using ::testing::HasSubstr;

class NoController final : public Application {
 public:
  base::Error Arm() override { return {}; }
  base::Result<types::Config> Configuration() override { return types::Config{}; }
  base::Error Configure(const types::Config&) override { return {}; }
  std::string GetUserImageAppendix() override { return ""; }
  base::Error Reset() override { return {}; }
  base::Error RunCommands(std::vector<std::string>) override { return {}; }
  base::Error SetUserImageAppendix(std::string) override { return {}; }
  std::pair<std::string, std::string> State() override { return {"IDLE", ""}; }
  base::Error Stop() override { return {}; }
  httpserver::Statistics Statistics() override { return {}; }
};

class FakeFrames final : public monitor::LastFrameSource {
 public:
  std::optional<monitor::Frame> LastFrame() override { return frame; }
  std::optional<monitor::Frame> frame;
};

TEST(PreviewQueryTest, ReadsTheParametersAndNamesWhatIsWrong) {
  struct Case {
    std::string target;
    std::int64_t max;
    double low, high;
    std::string error;  // "" for none
  } cases[] = {
      {"/monitor/preview.png", 512, 0.5, 99.5, ""},
      {"/monitor/preview.png?", 512, 0.5, 99.5, ""},
      {"/monitor/preview.png?max=64&low=2&high=98", 64, 2, 98, ""},
      {"/monitor/preview.png?&high=100&&low=0&max=4096&", 4096, 0, 100, ""},
      {"/monitor/preview.png?low=%31.25&m%61x=1", 1, 1.25, 99.5, ""},
      {"/monitor/preview.png?low=1e1", 512, 10, 99.5, ""},
      {"/monitor/preview.png?max=0", 0, 0, 0, R"(invalid max "0": want a whole number from 1 to 4096)"},
      {"/monitor/preview.png?max=4097", 0, 0, 0, R"(invalid max "4097": want a whole number from 1 to 4096)"},
      {"/monitor/preview.png?max=12.5", 0, 0, 0, R"(invalid max "12.5": want a whole number from 1 to 4096)"},
      {"/monitor/preview.png?max=-3", 0, 0, 0, R"(invalid max "-3": want a whole number from 1 to 4096)"},
      {"/monitor/preview.png?max=", 0, 0, 0, R"(invalid max "": want a whole number from 1 to 4096)"},
      {"/monitor/preview.png?max", 0, 0, 0, R"(invalid max "": want a whole number from 1 to 4096)"},
      {"/monitor/preview.png?max=99999999999999999999", 0, 0, 0,
       R"(invalid max "99999999999999999999": want a whole number from 1 to 4096)"},
      {"/monitor/preview.png?low=abc", 0, 0, 0, R"(invalid low "abc": want a percentile from 0 to 100)"},
      {"/monitor/preview.png?high=100.5", 0, 0, 0, R"(invalid high "100.5": want a percentile from 0 to 100)"},
      {"/monitor/preview.png?low=-1", 0, 0, 0, R"(invalid low "-1": want a percentile from 0 to 100)"},
      {"/monitor/preview.png?low=nan", 0, 0, 0, R"(invalid low "nan": want a percentile from 0 to 100)"},
      {"/monitor/preview.png?high=inf", 0, 0, 0, R"(invalid high "inf": want a percentile from 0 to 100)"},
      {"/monitor/preview.png?low=5%20", 0, 0, 0, R"(invalid low "5 ": want a percentile from 0 to 100)"},
      {"/monitor/preview.png?low=60&high=40", 0, 0, 0, "low (60) must be below high (40)"},
      {"/monitor/preview.png?low=99.5", 0, 0, 0, "low (99.5) must be below high (99.5)"},
      {"/monitor/preview.png?maxx=5", 0, 0, 0, R"(unknown query parameter "maxx" (known: max, low, high))"},
      {"/monitor/preview.png?t%0a=1", 0, 0, 0, R"(unknown query parameter "t\n" (known: max, low, high))"},
      {"/monitor/preview.png?max=5&max=6", 0, 0, 0, "query parameter max given more than once"},
      {"/monitor/preview.png?low=%zz", 0, 0, 0, R"(malformed query parameter "low=%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    base::Result<monitor::PreviewOptions> got = ReadPreviewQuery(c.target);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->maxSide, c.max);
    EXPECT_EQ(got->low, c.low);
    EXPECT_EQ(got->high, c.high);
  }
}

// A 40 x 30 Mono16 frame whose pixels are all different.
monitor::Frame TestFrame(bool compressed) {
  auto raw = std::make_shared<monitor::Bytes>(40 * 30 * 2);
  for (std::size_t i = 0; i < raw->size() / 2; ++i) {
    (*raw)[2 * i] = static_cast<std::uint8_t>(i);
    (*raw)[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
  }
  monitor::Frame f{17, 40, 30, 123456789012, compressed, "Mono16", raw};
  if (compressed) f.data = std::make_shared<const monitor::Bytes>(*bitshuffle::CompressLZ4(*raw, 2, 0));
  return f;
}

std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

class MonitorRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frames_ = std::make_shared<FakeFrames>();
    server_ = std::make_unique<HttpServer>(0, std::make_shared<NoController>(), types::BuildMeta{}, frames_);
  }

  ResponseWriter Get(void (HttpServer::*handler)(ResponseWriter&, const Request&), std::string target) {
    ResponseWriter w;
    Request r{"GET", target, target.substr(0, target.find('?')), "", {}};
    (server_.get()->*handler)(w, r);
    return w;
  }

  std::shared_ptr<FakeFrames> frames_;
  std::unique_ptr<HttpServer> server_;
  testsupport::LogCapture log_;
};

TEST_F(MonitorRoutesTest, ImageIsTheFramesPixelsAsTiff) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    frames_->frame = TestFrame(compressed);
    ResponseWriter w = Get(&HttpServer::MonitorImageHandler, "/monitor/image");
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.header().Get("Content-Type"), "image/tiff");
    EXPECT_EQ(w.header().Get("X-Frame-Number"), "17");
    EXPECT_EQ(w.header().Get("X-Timestamp-Clock"), "123456789012");
    EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
    EXPECT_TRUE(w.body().starts_with(std::string_view("II*\0", 4)));
    // Uncompressed: the pixel rows appear as they are, in one piece.
    const monitor::Frame plain = TestFrame(false);
    EXPECT_NE(w.body().find(std::string_view(reinterpret_cast<const char*>(plain.data->data()), plain.data->size())),
              std::string::npos);
  }
  EXPECT_EQ(Get(&HttpServer::MonitorImageHandler, "/monitor/image?max=5").status(), 400);
}

TEST_F(MonitorRoutesTest, PreviewIsAPngOfTheRequestedSize) {
  frames_->frame = TestFrame(true);
  struct Case {
    std::string target;
    std::uint32_t width, height;
  } cases[] = {{"/monitor/preview.png", 40, 30},
               {"/monitor/preview.png?max=20", 20, 15},
               {"/monitor/preview.png?max=1&low=0&high=100", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseWriter w = Get(&HttpServer::MonitorPreviewHandler, c.target);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.header().Get("Content-Type"), "image/png");
    EXPECT_EQ(w.header().Get("X-Frame-Number"), "17");
    EXPECT_EQ(w.header().Get("X-Timestamp-Clock"), "123456789012");
    ASSERT_GT(w.body().size(), 24u);
    EXPECT_TRUE(w.body().starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(BigEndian32(w.body(), 16), c.width);  // IHDR
    EXPECT_EQ(BigEndian32(w.body(), 20), c.height);
  }
}

TEST_F(MonitorRoutesTest, AFrameThatCannotBeShownIsAServerError) {
  monitor::Frame frame = TestFrame(false);
  frame.pixelEncoding = "Mono12Packed";
  frames_->frame = frame;
  for (auto handler : {&HttpServer::MonitorImageHandler, &HttpServer::MonitorPreviewHandler}) {
    ResponseWriter w = Get(handler, "/monitor/x");
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "cannot show pixel encoding \"Mono12Packed\"\n");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_THAT(log_.Text(), HasSubstr("unable to show frame 17: cannot show pixel encoding \"Mono12Packed\""));
}

TEST_F(MonitorRoutesTest, PageIsOneSelfContainedHtmlDocument) {
  ResponseWriter w = Get(&HttpServer::StatusPageHandler, "/");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(w.body().starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(w.body().ends_with("</html>\n"));
  // Nothing loaded from elsewhere.
  for (const char* outside : {"http://", "https://", "<link", "src=\"", "@import"}) {
    EXPECT_THAT(w.body(), ::testing::Not(HasSubstr(outside))) << outside;
  }
}

}  // namespace
}  // namespace lumrake::httpserver
