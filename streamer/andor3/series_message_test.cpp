#include "streamer/andor3/series_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumrake::andor3 {
namespace {

using base::Json;

SeriesMessage frame(std::int64_t number) {
  SeriesMessage m;
  m.frame = streamer::Frame{.frameNumber = number,
                            .width = 64,
                            .height = 32,
                            .timestampClock = 5,
                            .lz4Compression = false,
                            .pixelEncoding = "Mono16",
                            .data = {},
                            .timestampSystem = 6};
  return m;
}

TEST(SeriesMessageTest, HeaderBytes) {
  types::DetectorConfig detector;
  detector.Features = {
      {"Zeta", Json(1.5)}, {"Alpha", Json("s&t")}, {"FrameCount", Json(std::int64_t{3})}, {"Alpha", Json("u>v")}};
  const auto receiver = MakeReceiverPiece(Json::parse(R"({"b":1,"a":{"y":"x<y","x":[true,null]}})"));
  const auto full = MakeDetectorPiece(detector);

  struct Case {
    const char* label;
    SeriesMessage message;
    std::string want;
  };
  std::vector<Case> cases;
  {
    SeriesMessage m = frame(1);
    cases.push_back({"nothing configured", m,
                     R"({"frame_number":1,"image_meta":{"height":32,"lz4_compression":false,"timestamp_clock":5,)"
                     R"("timestamp_system":6,"width":64},"receiver_config":null,"detector_config":{}})"});
  }
  {
    SeriesMessage m = frame(7);
    m.frame->lz4Compression = true;
    m.pieces.receiverConfig = MakeReceiverPiece(std::nullopt);
    m.pieces.detectorConfig = MakeDetectorPiece({});
    m.pieces.userImageAppendix = MakeAppendixPiece("");
    cases.push_back({"absent receiver, empty snapshot, empty appendix", m,
                     R"({"frame_number":7,"image_meta":{"height":32,"lz4_compression":true,"timestamp_clock":5,)"
                     R"("timestamp_system":6,"width":64},"receiver_config":null,"detector_config":{}})"});
  }
  {
    SeriesMessage m = frame(2);
    m.pieces.receiverConfig = MakeReceiverPiece(Json::object());
    cases.push_back({"empty receiver object", m,
                     R"({"frame_number":2,"image_meta":{"height":32,"lz4_compression":false,"timestamp_clock":5,)"
                     R"("timestamp_system":6,"width":64},"receiver_config":{},"detector_config":{}})"});
  }
  {
    SeriesMessage m = frame(3);
    m.pieces.receiverConfig = receiver;
    m.pieces.detectorConfig = full;
    m.pieces.userImageAppendix = MakeAppendixPiece("<b>\"tag\" & co</b>");
    cases.push_back(
        {"everything, with escapes", m,
         R"({"frame_number":3,"image_meta":{"height":32,"lz4_compression":false,"timestamp_clock":5,)"
         R"("timestamp_system":6,"width":64},"receiver_config":{"a":{"x":[true,null],"y":"x\u003cy"},"b":1},)"
         R"("detector_config":{"Alpha":"u\u003ev","FrameCount":3,"Zeta":1.5},)"
         R"("user_image_appendix":"\u003cb\u003e\"tag\" \u0026 co\u003c/b\u003e"})"});
  }
  {
    SeriesMessage end;
    cases.push_back(
        {"end of series", end, R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}})"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parts = c.message.MultiPart();
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(parts->header, c.want);
    EXPECT_TRUE(parts->data.empty());
  }
}

TEST(SeriesMessageTest, DataIsSharedNotCopied) {
  SeriesMessage m = frame(1);
  m.frame->data = std::make_shared<const base::Bytes>(base::Bytes{1, 2, 3});
  auto parts = m.MultiPart();
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->data.data(), m.frame->data.data());
  EXPECT_EQ(m.FrameRecord(), &*m.frame) << "the record travels with the message";
  EXPECT_EQ(SeriesMessage().FrameRecord(), nullptr) << "the end of the series carries no frame";
}

TEST(SeriesMessageTest, UnwritableSnapshotFailsEveryHeader) {
  types::DetectorConfig detector;
  detector.Features = {{"ExposureTime", Json(std::numeric_limits<double>::quiet_NaN())}};
  const auto piece = MakeDetectorPiece(detector);
  ASSERT_FALSE(piece->json);
  const std::string want = "could not build Orvane message: " + piece->json.error().message();
  for (std::int64_t n : {1, 2}) {
    SeriesMessage m = frame(n);
    m.pieces.detectorConfig = piece;
    auto parts = m.MultiPart();
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message(), want);
  }
}

TEST(SeriesMessageTest, DetectorPieceKeepsThePixelEncoding) {
  types::DetectorConfig detector;
  detector.Features = {{"PixelEncoding", Json("Mono12")}, {"PixelEncoding", Json("Mono32")}};
  EXPECT_EQ(MakeDetectorPiece(detector)->pixelEncoding, Json("Mono32"));
  EXPECT_FALSE(MakeDetectorPiece({})->pixelEncoding.has_value());
}

}  // namespace
}  // namespace lumrake::andor3
