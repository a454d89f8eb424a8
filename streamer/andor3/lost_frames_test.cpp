#include "streamer/andor3/lost_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lumrake::andor3 {
namespace {

// Plays events on a ledger and on a plain model: 'q' queues a buffer, 'L'
// loses a frame (placed where the queue count stands). Then every Before
// within the reach must be the model's count of losses placed before it,
// and one beyond the reach at least that.
void Play(const std::string& events, std::size_t reach, std::int64_t queuedBefore = 0) {
  SCOPED_TRACE(events.size() < 64 ? events : std::to_string(events.size()) + " events");
  std::atomic<std::int64_t> queued{queuedBefore};
  LostFrames lost(&queued, reach);
  std::vector<std::int64_t> places;
  for (char e : events) {
    if (e == 'q') {
      queued.fetch_add(1);
    } else {
      lost.Count();
      places.push_back(queued.load() - queuedBefore);
    }
  }
  ASSERT_EQ(lost.Total(), static_cast<std::int64_t>(places.size()));
  const std::int64_t latest = places.empty() ? 0 : places.back();
  for (std::int64_t k = -1; k <= queued.load() - queuedBefore + 2; ++k) {
    const auto want =
        static_cast<std::int64_t>(std::count_if(places.begin(), places.end(), [&](std::int64_t p) { return p < k; }));
    if (k > latest - static_cast<std::int64_t>(reach)) {
      EXPECT_EQ(lost.Before(k), want) << "before frame " << k;
    } else {
      EXPECT_GE(lost.Before(k), want) << "before frame " << k;
      EXPECT_LE(lost.Before(k), lost.Total()) << "before frame " << k;
    }
  }
}

TEST(LostFramesTest, PlacesEachLossAmongTheFramesFilled) {
  const struct {
    const char* events;
    std::size_t reach;
  } cases[] = {
      {"", 4},
      {"qqq", 4},
      // Three buffers filled, then two losses: none before frame 3, both before frame 4.
      {"qqqLL", 4},
      {"qqqLLqLqqLLL", 4},
      // Losses before the first buffer is queued lie before every frame.
      {"LLqqL", 4},
      // Long runs between losses, longer than the reach.
      {"qqqqqqqqqqqqLqqqqqqqqqqqqqqqqqqLLq", 3},
      {"qLqLqLqLqLqLqLqLqLqLqL", 2},
  };
  for (const auto& c : cases) Play(c.events, c.reach);
  // Buffers queued before the acquisition are not its own.
  Play("qqLqL", 4, 1000);

  std::mt19937 random(12345);
  std::string events;
  for (int i = 0; i < 5000; ++i) events += random() % 3 == 0 ? 'L' : 'q';
  Play(events, 16);
}

TEST(LostFramesTest, RestartForgetsTheLossesButNotTheStart) {
  std::atomic<std::int64_t> queued{7};
  LostFrames lost(&queued, 8);
  queued += 2;
  lost.Count();  // as a library calls a callback when it is registered
  lost.Restart();
  EXPECT_EQ(lost.Total(), 0);
  EXPECT_EQ(lost.Before(3), 0);
  queued += 1;
  lost.Count();
  EXPECT_EQ(lost.Total(), 1);
  EXPECT_EQ(lost.Before(3), 0);
  EXPECT_EQ(lost.Before(4), 1);
}

TEST(LostFramesTest, WithoutACountOfBuffersEveryLossIsBeforeEveryFrame) {
  LostFrames lost(nullptr, 1);
  lost.Count();
  lost.Count();
  EXPECT_EQ(lost.Before(0), 0);
  EXPECT_EQ(lost.Before(1), 2);
  EXPECT_EQ(lost.Before(1000), 2);
}

// A reader never sees a half-written loss: with a loss after every buffer
// queued, the losses before frame k are min(k - 1, total) for a total
// between the ones read before and after.
TEST(LostFramesTest, ReadersSeeWholeLossesWhileTheyAreCounted) {
  constexpr std::int64_t kLosses = 200000;
  std::atomic<std::int64_t> queued{0};
  LostFrames lost(&queued, kLosses);
  std::thread camera([&] {
    for (std::int64_t i = 0; i < kLosses; ++i) {
      queued.fetch_add(1);
      lost.Count();
    }
  });
  std::int64_t checked = 0;
  std::string wrong;
  while (wrong.empty() && lost.Total() < kLosses) {
    const std::int64_t before = lost.Total();
    const std::int64_t k = before + 1 + checked % 4;
    const std::int64_t got = lost.Before(k);
    const std::int64_t after = lost.Total();
    if (got < std::min(k - 1, before) || got > std::min(k - 1, after)) {
      wrong = "before frame " + std::to_string(k) + ": " + std::to_string(got) + " with totals " +
              std::to_string(before) + " and " + std::to_string(after);
    }
    ++checked;
  }
  camera.join();
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(lost.Before(kLosses), kLosses - 1);
}

}  // namespace
}  // namespace lumrake::andor3
