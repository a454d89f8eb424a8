/*
 * Pins the exact bytes of the stream's message headers: messages are built by hand, passed through
 * MultiPart or PartsFor, and compared with literal JSON. Three of the tests are tables, where a
 * row holds a message and the header it must give, and one loop runs the rows under a SCOPED_TRACE
 * label. Messages start from the frame helper or from an empty SeriesMessage and take their
 * configuration from the piece factories. The remaining tests check what the header text cannot
 * show: that data is shared, that an unwritable piece fails the message, and which of two repeated
 * features counts.
 */
#include "streamer/andor3/series_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumrake::andor3 {
namespace {

using base::Json;

// Fixed values keep the expected headers alike, so a case differs by its number and by what it
// sets itself. No piece is attached and the data is empty; the pixel encoding has no member in a
// frame header.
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

// Covers messages without a series id, whose bytes must stay as they are for readers that know
// nothing of series messages.
TEST(SeriesMessageTest, HeaderBytes) {
  types::DetectorConfig detector;
  // The names are out of order and Alpha comes twice. The header must sort them and keep the later
  // value, so "s&t" vanishes and "u>v" is written, with its bracket escaped.
  detector.Features = {
      {"Zeta", Json(1.5)}, {"Alpha", Json("s&t")}, {"FrameCount", Json(std::int64_t{3})}, {"Alpha", Json("u>v")}};
  // Keys are given as b before a and y before x; the expected header has them sorted at both
  // levels, while the array keeps its order.
  const auto receiver = MakeReceiverPiece(Json::parse(R"({"b":1,"a":{"y":"x<y","x":[true,null]}})"));
  const auto full = MakeDetectorPiece(detector);

  struct Case {
    const char* label;
    SeriesMessage message;
    std::string want;
  };
  std::vector<Case> cases;
  {
    // All three piece pointers are null here, which must give a null receiver, an empty detector
    // object and no appendix member.
    SeriesMessage m = frame(1);
    cases.push_back({"nothing configured", m,
                     R"({"frame_number":1,"image_meta":{"height":32,"lz4_compression":false,"timestamp_clock":5,)"
                     R"("timestamp_system":6,"width":64},"receiver_config":null,"detector_config":{}})"});
  }
  {
    SeriesMessage m = frame(7);
    m.frame->lz4Compression = true;
    // The pieces exist but hold nothing. They must produce the same absent forms as the null
    // pointers of the case before.
    m.pieces.receiverConfig = MakeReceiverPiece(std::nullopt);
    m.pieces.detectorConfig = MakeDetectorPiece({});
    m.pieces.userImageAppendix = MakeAppendixPiece("");
    cases.push_back({"absent receiver, empty snapshot, empty appendix", m,
                     R"({"frame_number":7,"image_meta":{"height":32,"lz4_compression":true,"timestamp_clock":5,)"
                     R"("timestamp_system":6,"width":64},"receiver_config":null,"detector_config":{}})"});
  }
  {
    SeriesMessage m = frame(2);
    // An empty receiver object is a value of its own: it is written as {} and must not collapse
    // into the null of an absent one.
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
    // With neither frame nor start set, the message is the end of the series.
    SeriesMessage end;
    cases.push_back(
        {"end of series", end, R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}})"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parts = c.message.MultiPart();
    // ASSERT leaves the whole test at the first header that cannot be built, because the lines
    // below dereference parts. A mere mismatch is reported by EXPECT and the loop goes on.
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(parts->header, c.want);
    EXPECT_TRUE(parts->data.empty());
  }
}

// What a stream with series messages adds: the start message, series_id as
// the last member of frame headers and end-of-series messages, the end's
// counts, and the frame's own camera time inside image_meta.
TEST(SeriesMessageTest, SeriesMessagesHeaderBytes) {
  const auto receiver = MakeReceiverPiece(Json::parse(R"({"run":"<7>"})"));
  types::DetectorConfig detector;
  detector.Features = {{"PixelEncoding", Json("Mono16")}, {"CycleMode", Json("Fixed")}};
  const auto config = MakeDetectorPiece(detector);
  // Shared by both start cases; the second copies it into its message and changes members of the
  // copy.
  const SeriesStart start{.uniqueId = "3f1c2a4e-9b7d-4c1e-8f00-0123456789ab",
                          .frameCount = 100,
                          .width = 2560,
                          .height = 2160,
                          .encoding = "Mono16",
                          .elementSize = 2,
                          .lz4Compression = false};

  struct Case {
    const char* label;
    SeriesMessage message;
    std::string want;
  };
  std::vector<Case> cases;
  {
    SeriesMessage m = frame(1);
    m.seriesId = 7;
    cases.push_back({"frame of a series", m,
                     R"({"frame_number":1,"image_meta":{"height":32,"lz4_compression":false,"timestamp_clock":5,)"
                     R"("timestamp_system":6,"width":64},"receiver_config":null,"detector_config":{},"series_id":7})"});
  }
  {
    SeriesMessage m = frame(2);
    // The camera's time does not depend on a series id. It belongs between timestamp_clock and
    // timestamp_system, which keeps the keys of image_meta in ascending order.
    m.timestampFrame = 1234567;
    cases.push_back({"frame time without series messages", m,
                     R"({"frame_number":2,"image_meta":{"height":32,"lz4_compression":false,"timestamp_clock":5,)"
                     R"("timestamp_frame":1234567,"timestamp_system":6,"width":64},"receiver_config":null,)"
                     R"("detector_config":{}})"});
  }
  {
    SeriesMessage m = frame(3);
    // Zero is a real time and must be written; the member is left out when the optional is empty.
    // With an appendix present, series_id still comes last.
    m.timestampFrame = 0;
    m.seriesId = 1'781'522'591'000'123;
    m.pieces.receiverConfig = receiver;
    m.pieces.detectorConfig = config;
    m.pieces.userImageAppendix = MakeAppendixPiece("a \"b\"");
    cases.push_back(
        {"frame with everything", m,
         R"({"frame_number":3,"image_meta":{"height":32,"lz4_compression":false,"timestamp_clock":5,)"
         R"("timestamp_frame":0,"timestamp_system":6,"width":64},"receiver_config":{"run":"\u003c7\u003e"},)"
         R"("detector_config":{"CycleMode":"Fixed","PixelEncoding":"Mono16"},"user_image_appendix":"a \"b\"",)"
         R"("series_id":1781522591000123})"});
  }
  {
    // The start header has an order of its own: width before height, and detector_config before
    // receiver_config, the reverse of a frame header.
    SeriesMessage m;
    m.seriesId = 7;
    m.start = start;
    m.pieces.receiverConfig = receiver;
    m.pieces.detectorConfig = config;
    m.pieces.userImageAppendix = MakeAppendixPiece("note");
    cases.push_back(
        {"start with everything", m,
         R"({"type":"start","series_id":7,"series_unique_id":"3f1c2a4e-9b7d-4c1e-8f00-0123456789ab",)"
         R"("frame_count":100,"image_meta":{"width":2560,"height":2160,"encoding":"Mono16","element_size":2,)"
         R"("lz4_compression":false},"detector_config":{"CycleMode":"Fixed","PixelEncoding":"Mono16"},)"
         R"("receiver_config":{"run":"\u003c7\u003e"},"user_image_appendix":"note"})"});
  }
  {
    SeriesMessage m;
    m.seriesId = 8;
    m.start = start;
    // Zero counts and sizes are written as 0, not dropped. The encoding is escaped like any other
    // text, and the detector piece, left null, gives {}.
    m.start->frameCount = 0;
    m.start->encoding = "Mono<32>";
    m.start->elementSize = 0;
    m.start->lz4Compression = true;
    m.pieces.receiverConfig = MakeReceiverPiece(std::nullopt);
    m.pieces.userImageAppendix = MakeAppendixPiece("");
    cases.push_back({"start of no fixed length, nothing configured", m,
                     R"({"type":"start","series_id":8,"series_unique_id":"3f1c2a4e-9b7d-4c1e-8f00-0123456789ab",)"
                     R"("frame_count":0,"image_meta":{"width":2560,"height":2160,"encoding":"Mono\u003c32\u003e",)"
                     R"("element_size":0,"lz4_compression":true},"detector_config":{},"receiver_config":null})"});
  }
  {
    SeriesMessage m;
    m.seriesId = 7;
    // A loss count of 0 is written as 0, whereas the next case, with no count at all, must give
    // null.
    m.counts = SeriesCounts{.framesSent = 100, .framesLost = 0};
    cases.push_back({"end with counts", m,
                     R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{},)"
                     R"("series_id":7,"frames_sent":100,"frames_lost":0})"});
  }
  {
    SeriesMessage m;
    m.seriesId = 9;
    m.counts = SeriesCounts{.framesSent = 3, .framesLost = std::nullopt};
    cases.push_back({"end when the camera cannot count losses", m,
                     R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{},)"
                     R"("series_id":9,"frames_sent":3,"frames_lost":null})"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parts = c.message.MultiPart();
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(parts->header, c.want);
    EXPECT_TRUE(parts->data.empty());
    // Equality with the literal says nothing about the literal itself, so this also proves that
    // the expected text is valid JSON.
    EXPECT_TRUE(Json::accept(parts->header));
    EXPECT_EQ(c.message.FrameRecord() != nullptr, c.message.frame.has_value());

    // Without its frame time, a frame or end header of a series begins as the
    // same header without series messages, up to its closing brace.
    if (c.message.start || c.message.timestampFrame) continue;
    SeriesMessage plain = c.message;
    plain.seriesId.reset();
    plain.counts.reset();
    auto before = plain.MultiPart();
    ASSERT_TRUE(before);
    // The closing brace is cut off because the series header continues with a comma at that point:
    // a plain end header ending in {}} is compared up to {}.
    EXPECT_TRUE(parts->header.starts_with(std::string_view(before->header).substr(0, before->header.size() - 1)))
        << before->header;
  }
}

// Sent to one of several receivers, the start and end messages of a series
// say which one it is; every other header, and every header for a single
// receiver, is MultiPart's.
TEST(SeriesMessageTest, PlaceOfOneOfSeveralReceivers) {
  SeriesMessage start;
  start.seriesId = 7;
  // elementSize and lz4Compression keep their defaults, which is why the expected head shows 0 and
  // false.
  start.start = SeriesStart{.uniqueId = "u", .frameCount = 10, .width = 4, .height = 2, .encoding = "Mono16"};
  SeriesMessage end;
  end.seriesId = 7;
  // The list adds up to 9 while framesSent is 10, so the expected headers also show that
  // frames_sent is taken from its own field and not summed from the list.
  end.counts = SeriesCounts{.framesSent = 10, .framesLost = 1, .framesSentTo = {4, 3, 2}};
  SeriesMessage frame5 = frame(5);
  frame5.seriesId = 7;
  SeriesMessage plainEnd;  // without series messages

  // Both heads stop before the closing brace, so that each row can append the members that tell
  // the place.
  const std::string startHead =
      R"({"type":"start","series_id":7,"series_unique_id":"u","frame_count":10,"image_meta":{"width":4,"height":2,)"
      R"("encoding":"Mono16","element_size":0,"lz4_compression":false},"detector_config":{},"receiver_config":null)";
  const std::string endHead =
      R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{},"series_id":7,)"
      R"("frames_sent":10,"frames_lost":1)";
  struct Case {
    const char* label;
    // A reference, unlike the tables above: the messages are locals of the test and outlive the
    // array.
    const SeriesMessage& message;
    streamer::Place place;
    std::string want;  // "": MultiPart's header
  };
  // A place reads as index, then number of receivers and block size. For {1, {3, 2}} the end
  // message must report framesSentTo[1], which is 3.
  const Case cases[] = {
      {"start to 0 of 3", start, {0, {3, 2}}, startHead + R"(,"receiver_index":0,"receivers":3,"receiver_block":2})"},
      {"start to 2 of 3", start, {2, {3, 2}}, startHead + R"(,"receiver_index":2,"receivers":3,"receiver_block":2})"},
      {"end to 1 of 3", end, {1, {3, 2}}, endHead + R"(,"receiver_index":1,"receiver_frames_sent":3})"},
      {"end to 2 of 3", end, {2, {3, 2}}, endHead + R"(,"receiver_index":2,"receiver_frames_sent":2})"},
      {"start to the only one", start, {0, {1, 1}}, ""},
      {"end to the only one", end, {0, {1, 1}}, ""},
      {"frame to 2 of 3", frame5, {2, {3, 2}}, ""},
      {"end without series messages", plainEnd, {1, {3, 2}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto parts = c.message.PartsFor(c.place);
    ASSERT_TRUE(parts) << parts.error().message();
    auto multi = c.message.MultiPart();
    ASSERT_TRUE(multi);
    EXPECT_EQ(parts->header, c.want.empty() ? multi->header : c.want);
    EXPECT_TRUE(Json::accept(parts->header));
  }

  // An end message without the count of a receiver cannot be built for it.
  auto missing = end.PartsFor({3, {4, 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not build Orvane message: no count of frames sent to receiver 3");
}

TEST(SeriesMessageTest, DataIsSharedNotCopied) {
  SeriesMessage m = frame(1);
  m.frame->data = std::make_shared<const base::Bytes>(base::Bytes{1, 2, 3});
  auto parts = m.MultiPart();
  ASSERT_TRUE(parts);
  // Equal addresses, not just equal bytes, prove that no copy was made.
  EXPECT_EQ(parts->data.data(), m.frame->data.data());
  EXPECT_EQ(m.FrameRecord(), &*m.frame) << "the record travels with the message";
  EXPECT_EQ(SeriesMessage().FrameRecord(), nullptr) << "the end of the series carries no frame";
}

// NaN has no JSON form, so the piece stores the writer's error, and the message reports it later
// behind its own prefix.
TEST(SeriesMessageTest, UnwritableSnapshotFailsEveryHeader) {
  types::DetectorConfig detector;
  detector.Features = {{"ExposureTime", Json(std::numeric_limits<double>::quiet_NaN())}};
  const auto piece = MakeDetectorPiece(detector);
  ASSERT_FALSE(piece->json);
  const std::string want = "could not build Orvane message: " + piece->json.error().message();
  // Both frames share the one piece, and both must fail with the same text.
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
  // The later of two equal names wins, as it does in the written header, so compression and
  // receivers see the same encoding.
  detector.Features = {{"PixelEncoding", Json("Mono12")}, {"PixelEncoding", Json("Mono32")}};
  EXPECT_EQ(MakeDetectorPiece(detector)->pixelEncoding, Json("Mono32"));
  EXPECT_FALSE(MakeDetectorPiece({})->pixelEncoding.has_value());
}

}  // namespace
}  // namespace lumrake::andor3
