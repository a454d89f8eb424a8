// The status page and monitor image handlers, called directly; routing,
// methods and logging are in the route table of httpserver_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/sync.hpp"
#include "bitshuffle/lz4.hpp"
#include "streamer/httpserver/httpserver.hpp"
#include "streamer/httpserver/monitor_cache.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/status.hpp"

namespace lumrake::httpserver {
namespace {

using ::testing::HasSubstr;

// Fills the server's application slot with calls that succeed and return defaults. The tests vary
// only the frame source, so this has no state to set.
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

// Hands out a copy of a public field, so a test can set, replace or edit the current frame between
// two requests. The copy shares ownership of the pixel data, which is what the use_count checks
// below rely on.
class FakeFrames final : public monitor::LastFrameSource {
 public:
  std::optional<monitor::Frame> LastFrame() override { return frame; }
  std::optional<monitor::Frame> frame;
};

// A parameter replaces only its own default. Names and values are percent-decoded before use:
// "low=%31.25&m%61x=1" reads as low 1.25 and max 1. Empty pieces between "&" signs are skipped.
// Low and high are compared after the defaults are filled in, so "low=99.5" alone fails against
// the default high, equal values being refused too.
TEST(PreviewQueryTest, ReadsTheParametersAndNamesWhatIsWrong) {
  // Rows with an error leave the numbers at 0, as these are not compared. Messages about a bad
  // name or value quote the decoded text, so "5%20" is reported as "5 ".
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
  // 1200 pixels of two bytes, low byte first: pixel 258 is stored as 02 01. The largest index,
  // 1199, fits in 16 bits, so no two pixels are equal.
  auto raw = std::make_shared<monitor::Bytes>(40 * 30 * 2);
  for (std::size_t i = 0; i < raw->size() / 2; ++i) {
    (*raw)[2 * i] = static_cast<std::uint8_t>(i);
    (*raw)[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
  }
  // The timestamp needs more than 32 bits, so a header that cut it short would not match. The
  // local raw also owns the buffer, but only until the return; the frame is then the single owner
  // that the use_count checks expect.
  monitor::Frame f{17, 40, 30, 123456789012, compressed, "Mono16", raw};
  if (compressed) f.data = std::make_shared<const monitor::Bytes>(*bitshuffle::CompressLZ4(*raw, 2, 0));
  return f;
}

// Reads four bytes, highest first, as PNG stores its integers: 00 00 00 28 gives 40. Without the
// cast to an unsigned byte, a char of 0x80 or more could be negative and set the upper bits of v.
// The caller must make sure that four bytes exist at that offset.
std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// GoogleTest builds a new fixture for each test, so server and frame source do not carry over. The
// test keeps its own pointer to the source it gives the server, and edits the frame through it.
class MonitorRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frames_ = std::make_shared<FakeFrames>();
    server_ = std::make_unique<HttpServer>(0, std::make_shared<NoController>(), types::BuildMeta{}, frames_);
  }

  // Runs one handler without router or socket and returns the buffered reply. The path is the
  // target up to "?"; when there is none, find gives npos and substr keeps the whole string.
  // Unlike TargetPath, this does not decode escapes.
  ResponseWriter Get(void (HttpServer::*handler)(ResponseWriter&, const Request&), std::string target) {
    ResponseWriter w;
    Request r{"GET", target, target.substr(0, target.find('?')), "", {}, "", ""};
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
    // The explicit length keeps the NUL in the comparison; as a plain C string the literal would
    // end after the star.
    EXPECT_TRUE(w.body().starts_with(std::string_view("II*\0", 4)));
    // Uncompressed: the pixel rows appear as they are, in one piece.
    const monitor::Frame plain = TestFrame(false);
    EXPECT_NE(w.body().find(std::string_view(reinterpret_cast<const char*>(plain.data.data()), plain.data.size())),
              std::string::npos);
  }
  // The preview accepts max=5, but the full image does not take the parameter and answers 400.
  EXPECT_EQ(Get(&HttpServer::MonitorImageHandler, "/monitor/image?max=5").status(), 400);
}

// The max parameter bounds the longer side and the other follows in proportion: with 20, 40 x 30
// becomes 20 x 15. The default of 512 does not enlarge the frame. With 1 the height works out at
// 0.75, and one pixel is expected, not zero.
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
    // Width and height follow the 8-byte signature, the 4-byte chunk length and the 4-byte chunk
    // type, so they sit at offsets 16 and 20. This check keeps both reads inside the body.
    ASSERT_GT(w.body().size(), 24u);
    EXPECT_TRUE(w.body().starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(BigEndian32(w.body(), 16), c.width);  // IHDR
    EXPECT_EQ(BigEndian32(w.body(), 20), c.height);
    EXPECT_TRUE(w.closeAfterReply());  // its thread was lowered to nice 19
  }
}

TEST_F(MonitorRoutesTest, AFrameThatCannotBeShownIsAServerError) {
  monitor::Frame frame = TestFrame(false);
  frame.pixelEncoding = "Mono12Packed";
  frames_->frame = frame;
  for (auto handler : {&HttpServer::MonitorImageHandler, &HttpServer::MonitorPreviewHandler}) {
    ResponseWriter w = Get(handler, "/monitor/x");
    EXPECT_EQ(w.status(), 500);
    // Client and log get the same reason: the reply adds a line break, the log puts the frame
    // number in front.
    EXPECT_EQ(w.body(), "cannot show pixel encoding \"Mono12Packed\"\n");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_THAT(log_.Text(), HasSubstr("unable to show frame 17: cannot show pixel encoding \"Mono12Packed\""));
}

// Images are made once per frame and parameters, and what is kept holds no
// frame data: after the reply only the frame's source holds it.
TEST_F(MonitorRoutesTest, ImagesAreMadeOncePerFrameAndHoldNoFrameData) {
  frames_->frame = TestFrame(false);
  const std::string first = Get(&HttpServer::MonitorPreviewHandler, "/monitor/preview.png?max=20").body();
  // The handler's own copy of the frame is gone by now, so a higher count would mean that
  // something kept for later requests still holds the pixels.
  EXPECT_EQ(frames_->frame->data.use_count(), 1);
  // The same frame and parameters: the kept image, byte for byte, even when
  // the source's data changed under the same frame identity.
  auto changed = std::make_shared<monitor::Bytes>(frames_->frame->data.begin(), frames_->frame->data.end());
  (*changed)[0] ^= 0xff;
  // With frame number and timestamp unchanged, the altered pixel could reach the reply only
  // through an image made anew.
  frames_->frame->data = std::move(changed);
  EXPECT_EQ(Get(&HttpServer::MonitorPreviewHandler, "/monitor/preview.png?max=20").body(), first);
  // Other parameters, or a new frame: made anew.
  EXPECT_NE(Get(&HttpServer::MonitorPreviewHandler, "/monitor/preview.png?max=21").body(), first);
  // A new frame is shown once the last image of the kind is no longer fresh.
  frames_->frame->frameNumber = 18;
  // Polls, because the kept image of frame 17 may still be the answer for a while after the number
  // changes.
  EXPECT_TRUE(testsupport::Eventually([&] {
    return Get(&HttpServer::MonitorPreviewHandler, "/monitor/preview.png?max=20").header().Get("X-Frame-Number") ==
           "18";
  }));
  EXPECT_EQ(frames_->frame->data.use_count(), 1);
}

// One request makes an image; another asking for the same kind meanwhile
// (of the same or a newer frame) waits for it and shares it; one asking for
// another kind while no worker is free gets nothing once its wait is over.
TEST(MonitorCacheTest, SameKindSharedOthersWaitForATurn) {
  MonitorCache cache(1, std::chrono::milliseconds(300));
  // These two fix the order of events without sleeping: entered reports that the first make is
  // running, release lets it finish.
  base::OneShot entered, release;
  // Builds a make function that returns an image with the key to keep it under, which may differ
  // from the key asked for. Key and body are captured by value because the function outlives this
  // call; the one-shots are shared, hence by reference.
  auto make = [&](std::string key, std::string body, bool block) {
    return [&entered, &release, key, body, block] {
      if (block) {
        entered.Fire();
        release.Wait();
      }
      MonitorImage image;
      image.body = body;
      return std::pair<std::string, MonitorImage>(key, std::move(image));
    };
  };
  // Passed where an image already made or in the making must answer. It still returns a pair so
  // that its type suits Get.
  auto never = [] {
    ADD_FAILURE() << "made when it should have been shared";
    return std::pair<std::string, MonitorImage>();
  };
  std::optional<MonitorCache::Entry> a, b;
  std::thread first([&] { a = cache.Get("png", "f1", make("f1", "one", true)); });
  // Without this wait the tiff request below could take the only worker first.
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  std::thread second([&] { b = cache.Get("png", "f2", never); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cache.Get("tiff", "f1", make("f1", "tiff", false)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  release.Fire();
  // The threads write a and b without a lock, so both must have ended before these are read.
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*(*a)->body, "one");
  // The tiff request gave up before its make ran, so it is not counted.
  EXPECT_EQ(cache.Made(), 1);

  // Kept: the same frame's image again without making it.
  std::optional<MonitorCache::Entry> again = cache.Get("png", "f1", never);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  // A make that found a newer frame keeps its image under that frame's key.
  ASSERT_TRUE(cache.Get("tiff", "f2", make("f3", "three", false)));
  std::optional<MonitorCache::Entry> newer = cache.Get("tiff", "f3", never);
  ASSERT_TRUE(newer);
  EXPECT_EQ(*(*newer)->body, "three");
  // Once the kind's last image is no longer fresh, a new frame's is made.
  EXPECT_TRUE(testsupport::Eventually([&] {
    // While the image of f1 is fresh this yields "one" and makes nothing, so repeated polls do not
    // raise the count.
    std::optional<MonitorCache::Entry> got = cache.Get("png", "f9", make("f9", "nine", false));
    return got && *(*got)->body == "nine";
  }));
  // The three are "one", "three" and "nine".
  EXPECT_EQ(cache.Made(), 3);
}

TEST_F(MonitorRoutesTest, PageIsOneSelfContainedHtmlDocument) {
  ResponseWriter w = Get(&HttpServer::StatusPageHandler, "/");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(w.body().starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(w.body().ends_with("</html>\n"));
  // Nothing loaded from elsewhere.
  for (const char* outside : {"http://", "https://", "<link", "src=\"", "@import"}) {
    // This is a plain text search, so an address in a comment or a namespace attribute fails it
    // too, as does an inline image in a double-quoted src attribute.
    EXPECT_THAT(w.body(), ::testing::Not(HasSubstr(outside))) << outside;
  }
}

}  // namespace
}  // namespace lumrake::httpserver
