#include "streamer/monitor/frame_keeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "testsupport/allocations.hpp"
#include "testsupport/eventually.hpp"

namespace lumrake::monitor {
namespace {

using testsupport::Eventually;
using namespace std::chrono_literals;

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

// Frame number's message; its data are bytes (24 bytes of the number when
// not given).
RecordMessage FrameMessage(std::int64_t number, std::string encoding, base::SharedBytes bytes = {}) {
  RecordMessage m;
  if (bytes.empty()) bytes = std::make_shared<const base::Bytes>(24, static_cast<std::uint8_t>(number));
  m.frame = Frame{number, 4, 3, 1000 + number, true, std::move(encoding), std::move(bytes), 99};
  return m;
}

// Bytes whose owner counts its release in released.
base::SharedBytes Watched(std::shared_ptr<const base::Bytes> bytes, std::atomic<int>& released) {
  const std::span<const std::uint8_t> span(*bytes);
  return base::SharedBytes(std::shared_ptr<const void>(bytes.get(),
                                                       [bytes, &released](const void*) mutable {
                                                         bytes.reset();
                                                         ++released;
                                                       }),
                           span);
}

class OtherMessage final : public streamer::Message {
 public:
  base::Result<streamer::MessageParts> MultiPart() const override {
    return streamer::MessageParts{"{}", std::make_shared<const base::Bytes>(1)};
  }
};

// A copy function that records the first byte of every frame it copies (a
// frame's number in FrameMessage) and the buffers it wrote into.
struct CopyLog {
  std::vector<int> Copied() {
    std::lock_guard lock(mutex);
    return copied;
  }
  FrameKeeperOptions::CopyBytes Function() {
    return [this](std::span<const std::uint8_t> from, std::span<std::uint8_t> to) {
      std::memcpy(to.data(), from.data(), from.size());
      std::lock_guard lock(mutex);
      copied.push_back(from[0]);
    };
  }
  std::mutex mutex;
  std::vector<int> copied;
};

bool Keeps(FrameKeeper& keeper, std::int64_t number) {
  std::optional<Frame> f = keeper.LastFrame();
  return f && f->frameNumber == number;
}

TEST(FrameKeeperTest, KeepsAByteExactCopyAndLetsTheSentDataGo) {
  auto next = std::make_shared<RecordingSender>();
  FrameKeeper keeper(next, {.copyInterval = 0ns});
  EXPECT_FALSE(keeper.LastFrame());

  // More than a page, with no two neighbouring bytes alike.
  auto pixels = std::make_shared<base::Bytes>(3 * 4096 + 5);
  for (std::size_t i = 0; i < pixels->size(); ++i) pixels->at(i) = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::atomic<int> released{0};
  RecordMessage first = FrameMessage(1, "Mono32", Watched(pixels, released));
  ASSERT_FALSE(keeper.Send(first));
  EXPECT_EQ(next->last, &first) << "the message itself is forwarded";
  first.frame->data.reset();  // the stream is done with the frame
  EXPECT_TRUE(Eventually([&] { return released == 1; })) << "the keeper let go of the sent frame's data";

  ASSERT_TRUE(Eventually([&] { return Keeps(keeper, 1); }));
  std::optional<Frame> kept = keeper.LastFrame();
  EXPECT_EQ(kept->width, 4);
  EXPECT_EQ(kept->height, 3);
  EXPECT_EQ(kept->timestampClock, 1001);
  EXPECT_TRUE(kept->lz4Compression);
  EXPECT_EQ(kept->pixelEncoding, "Mono32");
  EXPECT_EQ(kept->timestampSystem, 99);
  EXPECT_TRUE(base::Bytes(kept->data.begin(), kept->data.end()) == *pixels) << "the copy is byte-exact";
  EXPECT_NE(kept->data.data(), pixels->data()) << "the kept data are a copy";

  // The next frame replaces it, and a reader's copy outlives the keeper.
  const RecordMessage second = FrameMessage(2, "Mono16");
  ASSERT_FALSE(keeper.Send(second));
  ASSERT_TRUE(Eventually([&] { return Keeps(keeper, 2); }));
  EXPECT_EQ(keeper.LastFrame()->pixelEncoding, "Mono16");
  EXPECT_TRUE(Eventually([&] { return second.data().use_count() == 1; }));
  EXPECT_EQ(kept->data.size(), pixels->size()) << "a copy held by a reader is left alone";
  EXPECT_TRUE(base::Bytes(kept->data.begin(), kept->data.end()) == *pixels);
}

// A reader's copy never changes while the keeper makes later ones, however
// many readers hold which copies.
TEST(FrameKeeperTest, CopiesHeldByReadersNeverChange) {
  auto next = std::make_shared<RecordingSender>();
  FrameKeeper keeper(next, {.copyInterval = 0ns});
  std::vector<Frame> held;
  for (std::int64_t n = 1; n <= 12; ++n) {
    ASSERT_FALSE(keeper.Send(FrameMessage(n, "Mono16")));
    ASSERT_TRUE(Eventually([&] { return Keeps(keeper, n); }));
    if (n % 3 == 0) held.push_back(*keeper.LastFrame());  // others are let go at once
  }
  ASSERT_EQ(held.size(), 4u);
  for (const Frame& f : held) {
    SCOPED_TRACE(f.frameNumber);
    EXPECT_TRUE(base::Bytes(f.data.begin(), f.data.end()) == base::Bytes(24, static_cast<std::uint8_t>(f.frameNumber)));
  }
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
    CopyLog log;
    FrameKeeper keeper(next, {.copyInterval = 0ns, .copy = log.Function()});
    ASSERT_FALSE(keeper.Send(FrameMessage(1, "Mono16")));
    ASSERT_TRUE(Eventually([&] { return Keeps(keeper, 1); }));
    next->failWith = c.failWith;
    base::Error err = keeper.Send(c.message());
    EXPECT_EQ(err.message(), c.failWith.message()) << "the endpoint's answer is passed on";
    EXPECT_EQ(next->sent, 2);
    EXPECT_EQ(keeper.LastFrame()->frameNumber, 1);

    // Had the message been taken, its copy would be among those made before
    // the next frame's. (That frame is sent again while a copy still in
    // progress turns it away, so it may be copied more than once.)
    next->failWith = {};
    const RecordMessage later = FrameMessage(2, "Mono16");
    ASSERT_TRUE(Eventually([&] { return !keeper.Send(later) && Keeps(keeper, 2); }));
    const std::vector<int> copied = log.Copied();
    ASSERT_GE(copied.size(), 2u);
    EXPECT_EQ(copied[0], 1);
    EXPECT_TRUE(std::all_of(copied.begin() + 1, copied.end(), [](int n) { return n == 2; }))
        << ::testing::PrintToString(copied);
  }

  auto next = std::make_shared<RecordingSender>();
  next->ready = refused;
  EXPECT_EQ(FrameKeeper(next).IsReady().message(), refused.message());
}

// Under a burst of frames the keeper copies one per interval, measured from
// one hand-over to the next on the clock it is given.
TEST(FrameKeeperTest, CopiesAtMostOneFramePerInterval) {
  auto next = std::make_shared<RecordingSender>();
  CopyLog log;
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{} + 1h};
  const auto start = now.load();
  FrameKeeper keeper(next, {.copyInterval = 200ms, .clock = [&] { return now.load(); }, .copy = log.Function()});

  std::vector<RecordMessage> frames;
  for (int n = 1; n <= 200; ++n) frames.push_back(FrameMessage(n, "Mono16"));
  auto burst = [&](std::size_t from, std::size_t to) {
    for (std::size_t n = from; n <= to; ++n) ASSERT_FALSE(keeper.Send(frames[n - 1]));
  };

  burst(1, 50);
  ASSERT_TRUE(Eventually([&] { return Keeps(keeper, 1); }));
  now = start + 199ms;
  burst(51, 100);
  now = start + 200ms;
  burst(101, 150);
  ASSERT_TRUE(Eventually([&] { return Keeps(keeper, 101); }));
  now = start + 200ms + 199ms;
  burst(151, 200);
  now = start + 400ms;
  ASSERT_TRUE(Eventually([&] { return !keeper.Send(frames[199]) && Keeps(keeper, 200); }));
  EXPECT_EQ(log.Copied(), (std::vector<int>{1, 101, 200}));
}

// A copy in progress holds neither Send nor the readers: Send returns at
// once and takes no new frame, LastFrame answers with the copy before.
TEST(FrameKeeperTest, SendDoesNotWaitForACopyInProgress) {
  auto next = std::make_shared<RecordingSender>();
  std::atomic<bool> block{false};
  base::OneShot started, release;
  CopyLog log;
  auto copy = log.Function();
  FrameKeeper keeper(next,
                     {.copyInterval = 0ns, .copy = [&](std::span<const std::uint8_t> from, std::span<std::uint8_t> to) {
                        if (block) {
                          started.Fire();
                          release.Wait();
                        }
                        copy(from, to);
                      }});
  ASSERT_FALSE(keeper.Send(FrameMessage(1, "Mono16")));
  ASSERT_TRUE(Eventually([&] { return Keeps(keeper, 1); }));

  block = true;
  std::atomic<int> released{0};
  RecordMessage second = FrameMessage(2, "Mono16", Watched(std::make_shared<base::Bytes>(24, 2), released));
  ASSERT_FALSE(keeper.Send(second));
  second.frame->data.reset();
  ASSERT_TRUE(started.WaitFor(30s)) << "the copy of frame 2 began";

  // On a thread of its own, so that a Send that waited fails the test
  // instead of hanging it.
  std::atomic<bool> done{false};
  std::vector<RecordMessage> more;
  for (int n = 3; n <= 20; ++n) more.push_back(FrameMessage(n, "Mono16"));
  std::thread sender([&] {
    for (const RecordMessage& m : more) EXPECT_FALSE(keeper.Send(m));
    std::optional<Frame> f = keeper.LastFrame();
    EXPECT_TRUE(f && f->frameNumber == 1) << "readers see the copy before";
    done = true;
  });
  const bool returned = Eventually([&] { return done.load(); });
  EXPECT_TRUE(returned) << "Send and LastFrame returned while the copy was blocked";
  EXPECT_EQ(released, 0) << "the frame being copied is held";
  release.Fire();
  sender.join();
  EXPECT_EQ(next->sent, 20) << "every message was forwarded";

  ASSERT_TRUE(Eventually([&] { return Keeps(keeper, 2); }));
  EXPECT_TRUE(Eventually([&] { return released == 1; })) << "and let go once copied";
  block = false;
  const RecordMessage last = FrameMessage(21, "Mono16");
  ASSERT_TRUE(Eventually([&] { return !keeper.Send(last) && Keeps(keeper, 21); }));
  EXPECT_EQ(log.Copied(), (std::vector<int>{1, 2, 21})) << "frames sent during a copy are not kept";
}

TEST(FrameKeeperTest, SendAllocatesNothing) {
  auto next = std::make_shared<RecordingSender>();
  FrameKeeper keeper(next, {.copyInterval = 0ns});
  const std::string longest(FrameKeeper::kEncodingCapacity, 'M');
  std::vector<RecordMessage> messages;
  for (int n = 1; n <= 200; ++n) messages.push_back(FrameMessage(n, n % 2 ? longest : "Mono12Packed"));
  const RecordMessage endOfSeries;
  {
    const testsupport::ThreadAllocations allocations;
    for (const RecordMessage& m : messages) ASSERT_FALSE(keeper.Send(m));
    ASSERT_FALSE(keeper.Send(endOfSeries));
    EXPECT_EQ(allocations.Count(), 0);
  }
  EXPECT_TRUE(Eventually([&] { return keeper.LastFrame().has_value(); })) << "frames were handed over meanwhile";
}

// Destroying the keeper stops its thread and lets go of a frame handed over
// but not yet copied; nothing waits or leaks (the sanitizer builds check).
TEST(FrameKeeperTest, DestructionLetsGoOfAHandedOverFrame) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> released{0};
    {
      FrameKeeper keeper(std::make_shared<RecordingSender>(), {.copyInterval = 0ns});
      RecordMessage m = FrameMessage(1, "Mono16", Watched(std::make_shared<base::Bytes>(4096, 1), released));
      ASSERT_FALSE(keeper.Send(m));
      m.frame->data.reset();
    }
    EXPECT_EQ(released, 1);
  }
}

// Readers never see a frame put together from two sends.
TEST(FrameKeeperTest, ReadersSeeWholeFramesWhileFramesArrive) {
  auto next = std::make_shared<RecordingSender>();
  FrameKeeper keeper(next, {.copyInterval = 0ns});
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        std::optional<Frame> f = keeper.LastFrame();
        if (!f) continue;
        ++reads;
        const auto number = static_cast<std::uint8_t>(f->frameNumber);
        const bool whole = f->timestampClock == 1000 + f->frameNumber && f->data.size() == 24 && f->data[0] == number &&
                           f->data[23] == number && f->pixelEncoding == (f->frameNumber % 2 ? "Mono32" : "Mono16");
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
