// Stop racing acquisitions that end by themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "streamer/andor3/andor3.hpp"
#include "streamer/andor3/controller_test_util.hpp"

namespace lumrake::andor3 {
namespace {

using namespace controller_test;
using base::Json;

// Ends the process if the test is still running at the deadline: a
// deadlock would otherwise hang the whole suite.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          if (!done_.WaitFor(limit)) {
            std::fprintf(stderr, "watchdog: no progress within %lld s, probably a deadlock\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    done_.Fire();
    thread_.join();
  }

 private:
  base::OneShot done_;
  std::thread thread_;
};

class StopRaceTest : public ControllerFixture {};

TEST_F(StopRaceTest, EveryAcquisitionEndsExactlyOnce) {
  Watchdog watchdog(std::chrono::seconds(60));
  OpenWith(kSim);
  sender->KeepData(false);
  ConfigureSeries(1, false, {{"ExposureTime", Json(0.00002)}, {"FrameRate", Json(20000.0)}});

  const int kRounds = 1000;
  std::mt19937 random(12345);
  int stoppedByRequest = 0;
  int alreadyEnding = 0;
  int earlyAnswers = 0;
  std::size_t atStop = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Once Stop has returned, the acquisition sends nothing but its
    // end-of-series message.
    ASSERT_EQ(sender->FramesSince(atStop), 0) << "round " << round;
    // Frame counts 1 to 3 change at every round, between acquisitions.
    if (round % 100 == 0) {
      types::Config config;
      config.detectorConfig = Features({{"FrameCount", Json(1.0 + (round / 100) % 3)}});
      ASSERT_OK(controller->Configure(config));
    }
    log.Clear();
    ASSERT_OK(controller->Arm()) << "round " << round;
    // Spread the Stop over the acquisition's short life.
    const auto pause = std::chrono::microseconds(random() % 400);
    std::this_thread::sleep_for(pause);
    const auto err = controller->Stop();
    ASSERT_FALSE(err) << "round " << round << ": " << err.message();
    ASSERT_EQ(StateName(), "IDLE") << "round " << round << ": " << StateError();
    // Stop answers only once the acquisition's end-of-series message is out,
    // whichever way the race went.
    earlyAnswers += sender->EndOfSeriesCount() != round + 1;
    atStop = sender->Count();
    stoppedByRequest += log.Contains("stopped by stopChan");
    for (const auto& l : log.Lines()) alreadyEnding += l.starts_with("-- acquisition already ending by itself");
  }
  ASSERT_TRUE(sender->WaitEndOfSeries(kRounds));
  // One more moment for a stray second end-of-series to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sender->EndOfSeriesCount(), kRounds);
  EXPECT_EQ(sender->FramesSince(atStop), 0);
  EXPECT_EQ(StateName(), "IDLE");
  std::printf("stops: %d taken by the loop, %d found it ending, %d after its end; %d early answers\n", stoppedByRequest,
              alreadyEnding, kRounds - stoppedByRequest - alreadyEnding, earlyAnswers);
  EXPECT_EQ(earlyAnswers, 0);
  // Both sides of the race were run: stops the loop took, and stops that met
  // a series ending by itself.
  EXPECT_GT(stoppedByRequest, 0);
  EXPECT_GT(alreadyEnding, 0);
}

// The same race where the loop ends by failing: Stop must not wait for a
// loop that wants the state lock, and the failure must reach the state.
TEST_F(StopRaceTest, FailingAcquisitionsAgainstStop) {
  Watchdog watchdog(std::chrono::seconds(60));
  OpenWith(kSim);
  sender->KeepData(false);
  ConfigureSeries(3, false, {{"ExposureTime", Json(0.00002)}, {"FrameRate", Json(20000.0)}});
  // Every send fails: the first frame ends each acquisition in ERROR.
  sender->FailFrom(1, base::Error::New("gone"));

  const int kRounds = 300;
  std::mt19937 random(54321);
  int errors = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_OK(controller->Arm()) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    const auto err = controller->Stop();
    const auto [name, text] = controller->State();
    if (name == "ERROR") {
      ++errors;
      EXPECT_EQ(text, "sender could not send frame message: gone");
      ASSERT_OK(controller->Reset());
    } else {
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(name, "IDLE");
    }
  }
  // The loop can only end in ERROR unless the Stop came first.
  EXPECT_GT(errors, 0);
  EXPECT_TRUE(Eventually([&] {
    int closes = 0;
    for (const auto& l : log.Lines())
      closes += l == "could not send close message: sender could not send close message: gone";
    return closes == kRounds;
  }));
}

}  // namespace
}  // namespace lumrake::andor3
