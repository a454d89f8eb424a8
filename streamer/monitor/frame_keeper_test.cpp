#include "streamer/monitor/frame_keeper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumrake::monitor {
namespace {

// Records what reaches it; fails every send while failWith is set.
class RecordingSender final : public streamer::Sender {
 public:
  using streamer::Sender::Send;
  base::Error IsReady() override { return ready; }
  base::Error Send(const streamer::Message& message, const Abandon&) override {
    ++sent;
    last = &message;
    return failWith;
  }
  base::Error ready;
  base::Error failWith;
  int sent = 0;
  const streamer::Message* last = nullptr;
};

// A stream message that carries a frame record, or none.
class RecordMessage final : public streamer::Message {
 public:
  base::Result<streamer::MessageParts> MultiPart() const override {
    return streamer::MessageParts{"{}", frame ? frame->data : base::SharedBytes()};
  }
  const Frame* FrameRecord() const override { return frame ? &*frame : nullptr; }
  std::optional<Frame> frame;
  const base::SharedBytes& data() const { return frame->data; }
};

RecordMessage FrameMessage(std::int64_t number, std::string encoding) {
  RecordMessage m;
  m.frame = Frame{number,
                  4,
                  3,
                  1000 + number,
                  true,
                  std::move(encoding),
                  std::make_shared<const base::Bytes>(24, static_cast<std::uint8_t>(number)),
                  99};
  return m;
}

class OtherMessage final : public streamer::Message {
 public:
  base::Result<streamer::MessageParts> MultiPart() const override {
    return streamer::MessageParts{"{}", std::make_shared<const base::Bytes>(1)};
  }
};

TEST(FrameKeeperTest, KeepsTheLastDeliveredFrameWithoutCopyingIt) {
  auto next = std::make_shared<RecordingSender>();
  FrameKeeper keeper(next);
  EXPECT_FALSE(keeper.LastFrame());

  const RecordMessage first = FrameMessage(1, "Mono32");
  ASSERT_FALSE(keeper.Send(first));
  EXPECT_EQ(next->last, &first) << "the message itself is forwarded";
  const RecordMessage second = FrameMessage(2, "Mono16");
  ASSERT_FALSE(keeper.Send(second));

  std::optional<Frame> kept = keeper.LastFrame();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->frameNumber, 2);
  EXPECT_EQ(kept->width, 4);
  EXPECT_EQ(kept->height, 3);
  EXPECT_EQ(kept->timestampClock, 1002);
  EXPECT_TRUE(kept->lz4Compression);
  EXPECT_EQ(kept->pixelEncoding, "Mono16");
  EXPECT_EQ(kept->timestampSystem, 99);
  EXPECT_EQ(kept->data.data(), second.data().data()) << "the data are shared, not copied";
  EXPECT_EQ(first.data().use_count(), 1) << "the frame before is let go";
}

TEST(FrameKeeperTest, KeepsNothingButDeliveredFrames) {
  const base::Error refused = base::Error::New("0 receiver connected, must be 1 and only 1");
  struct Case {
    const char* name;
    std::function<const streamer::Message&()> message;
    base::Error failWith;
  };
  const RecordMessage endOfSeries;
  const OtherMessage other;
  const RecordMessage undelivered = FrameMessage(9, "Mono16");
  RecordMessage noData = FrameMessage(8, "Mono16");
  noData.frame->data.reset();
  const Case cases[] = {
      {"end of series", [&]() -> const streamer::Message& { return endOfSeries; }, {}},
      {"another message type", [&]() -> const streamer::Message& { return other; }, {}},
      {"a frame the endpoint refused", [&]() -> const streamer::Message& { return undelivered; }, refused},
      {"a frame without data", [&]() -> const streamer::Message& { return noData; }, {}},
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

// Readers never see a frame put together from two sends.
TEST(FrameKeeperTest, ReadersSeeWholeFramesWhileFramesArrive) {
  auto next = std::make_shared<RecordingSender>();
  FrameKeeper keeper(next);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        std::optional<Frame> f = keeper.LastFrame();
        if (!f) continue;
        ++reads;
        const bool whole = f->timestampClock == 1000 + f->frameNumber &&
                           f->data[0] == static_cast<std::uint8_t>(f->frameNumber) &&
                           f->pixelEncoding == (f->frameNumber % 2 ? "Mono32" : "Mono16");
        if (!whole) ++torn;
      }
    });
  }
  std::vector<RecordMessage> messages;
  for (int n = 1; n <= 64; ++n) messages.push_back(FrameMessage(n, n % 2 ? "Mono32" : "Mono16"));
  for (int round = 0; round < 200 || reads < 1000; ++round) {
    for (const auto& m : messages) ASSERT_FALSE(keeper.Send(m));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace lumrake::monitor
