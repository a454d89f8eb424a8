#include "streamer/monitor/frame_keeper.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumrake::monitor {
namespace {

// Records what reaches it; fails every send while failWith is set.
class RecordingSender final : public streamer::Sender {
 public:
  using streamer::Sender::Send;
  base::Error IsReady() override { return ready; }
  base::Error Send(const streamer::OrvaneMessage& message, const Abandon&) override {
    ++sent;
    last = &message;
    return failWith;
  }
  base::Error ready;
  base::Error failWith;
  int sent = 0;
  const streamer::OrvaneMessage* last = nullptr;
};

andor3::orvaneMessage FrameMessage(std::int64_t number, std::string encoding) {
  andor3::orvaneMessage m;
  m.Meta.FrameNumber = number;
  m.Meta.ImageMeta = andor3::imageMeta{3, true, 1000 + number, 99, 4};
  types::DetectorConfig config;
  config.Features.push_back({"PixelEncoding", base::Json(std::move(encoding))});
  m.Meta.DetectorConfig = andor3::MakeDetectorPiece(config);
  m.Data = std::make_shared<const Bytes>(24, static_cast<std::uint8_t>(number));
  return m;
}

class OtherMessage final : public streamer::OrvaneMessage {
 public:
  base::Result<streamer::MessageParts> MultiPart() const override {
    return streamer::MessageParts{"{}", std::make_shared<const Bytes>(1)};
  }
};

TEST(FrameKeeperTest, KeepsTheLastDeliveredFrameWithoutCopyingIt) {
  auto next = std::make_shared<RecordingSender>();
  FrameKeeper keeper(next);
  EXPECT_FALSE(keeper.LastFrame());

  const andor3::orvaneMessage first = FrameMessage(1, "Mono32");
  ASSERT_FALSE(keeper.Send(first));
  EXPECT_EQ(next->last, &first) << "the message itself is forwarded";
  const andor3::orvaneMessage second = FrameMessage(2, "Mono16");
  ASSERT_FALSE(keeper.Send(second));

  std::optional<Frame> kept = keeper.LastFrame();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->frameNumber, 2);
  EXPECT_EQ(kept->width, 4);
  EXPECT_EQ(kept->height, 3);
  EXPECT_EQ(kept->timestampClock, 1002);
  EXPECT_TRUE(kept->lz4Compression);
  EXPECT_EQ(kept->pixelEncoding, "Mono16");
  EXPECT_EQ(kept->data.get(), second.Data.get()) << "the data are shared, not copied";
  EXPECT_EQ(first.Data.use_count(), 1) << "the frame before is let go";
}

TEST(FrameKeeperTest, KeepsNothingButDeliveredFrames) {
  const base::Error refused = base::Error::New("0 receiver connected, must be 1 and only 1");
  struct Case {
    const char* name;
    std::function<const streamer::OrvaneMessage&()> message;
    base::Error failWith;
  };
  const andor3::orvaneMessage endOfSeries;
  const OtherMessage other;
  const andor3::orvaneMessage undelivered = FrameMessage(9, "Mono16");
  const Case cases[] = {
      {"end of series", [&]() -> const streamer::OrvaneMessage& { return endOfSeries; }, {}},
      {"another message type", [&]() -> const streamer::OrvaneMessage& { return other; }, {}},
      {"a frame the endpoint refused", [&]() -> const streamer::OrvaneMessage& { return undelivered; }, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = std::make_shared<RecordingSender>();
    FrameKeeper keeper(next);
    ASSERT_FALSE(keeper.Send(FrameMessage(1, "Mono16")));
    next->failWith = c.failWith;
    base::Error err = keeper.Send(c.message());
    EXPECT_EQ(err.message(), c.failWith.message()) << "the endpoint's answer is passed on";
    EXPECT_EQ(next->sent, 2);
    ASSERT_TRUE(keeper.LastFrame());
    EXPECT_EQ(keeper.LastFrame()->frameNumber, 1);
  }

  auto next = std::make_shared<RecordingSender>();
  next->ready = refused;
  EXPECT_EQ(FrameKeeper(next).IsReady().message(), refused.message());
}

}  // namespace
}  // namespace lumrake::monitor
