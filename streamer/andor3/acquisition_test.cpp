// The acquisition loop's accounting against the simulated camera: the send
// wait, a camera that fails its waits at once, and the lifetime counters.
#include "streamer/andor3/acquisition.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "streamer/andor3/andor3.hpp"
#include "streamer/andor3/controller_test_util.hpp"

namespace lumrake::andor3 {
namespace {

using namespace controller_test;
using base::Json;
using Clock = std::chrono::steady_clock;

class AcquisitionTest : public ControllerFixture {
 protected:
  // A run until stopped at 20 frames/s.
  void ConfigureContinuous() { ConfigureSeries(0, false, {{"CycleMode", Json("Continuous")}}); }
};

// While every frame buffer is held downstream, the loop waits for one in
// slices; the time waited counts once into the send wait, so the send wait
// never exceeds the time since the arm.
TEST_F(AcquisitionTest, SendWaitCountsABufferWaitOnce) {
  // A budget of one byte: the camera gets its 2 buffers and no more.
  controller = std::make_shared<Controller>(sender, ControllerOptions{.sendQueueBytes = 1});
  OpenWith(kSim);
  ConfigureContinuous();
  sender->PinData(true);
  ASSERT_OK(controller->Arm());
  ASSERT_TRUE(Eventually([&] { return sender->FramesSince(0) >= 2; }));
  // One second of waiting for a buffer; counted once per slice it is one
  // second, counted again from the start after every slice it would be
  // about 25.
  ASSERT_TRUE(Eventually([&] { return controller->Statistics().sendWaitSeconds >= 1.0; }));
  const andor3::Statistics during = controller->Statistics();
  EXPECT_LE(during.sendWaitSeconds, during.durationSeconds + 0.05);
  EXPECT_EQ(during.framesSent, 2) << "no frame goes out while every buffer is held";

  ASSERT_OK(controller->Stop());
  sender->PinData(false);
  const andor3::Statistics after = controller->Statistics();
  EXPECT_FALSE(after.running);
  EXPECT_LE(after.sendWaitSeconds, after.durationSeconds);
  EXPECT_EQ(StateName(), "IDLE");
}

// A camera library whose every wait times out at once, counting the waits.
struct TimesOutAtOnce {
  static inline const andor3sdk::AtcoreTable* sim = nullptr;
  static inline andor3sdk::AtcoreTable table;
  static inline std::atomic<int> waits{0};

  static int WaitBuffer(andor3sdk::AT_H, andor3sdk::AT_U8**, int*, unsigned int) {
    waits.fetch_add(1);
    return 13;  // AT_ERR_TIMEDOUT
  }
  static void Install() {
    waits = 0;
    sim = *simcam::Load();
    table = *sim;
    table.WaitBuffer = WaitBuffer;
    andor3sdk::SetVendorForTest(&table);
  }
};

// A run whose camera waits fail at once is not a busy loop: each such wait
// is followed by a pause (so 20 waits take at least 19 pauses), and the run
// still ends as it did, stopped, with its end-of-series message.
TEST_F(AcquisitionTest, WaitThatFailsAtOnceIsRetriedAfterAPause) {
  ASSERT_OK(simcam::ResetForTest(kSim));
  TimesOutAtOnce::Install();
  ASSERT_OK(controller->Open());
  ConfigureContinuous();
  log.Clear();
  const auto armed = Clock::now();
  ASSERT_OK(controller->Arm());
  ASSERT_TRUE(Eventually([&] { return TimesOutAtOnce::waits.load() >= 20; }));
  const auto elapsed = Clock::now() - armed;
  EXPECT_GE(elapsed, 19 * std::chrono::milliseconds(10)) << "waits that fail at once are retried at once";
  EXPECT_EQ(StateName(), "RUNNING") << StateError();
  ASSERT_OK(controller->Stop());
  EXPECT_EQ(StateName(), "IDLE");
  EXPECT_EQ(sender->Count(), 1u) << "only the end-of-series message";
  EXPECT_TRUE(log.Contains("stopped by stopChan"));
}

// The lifetime counters only ever grow: across a completed series, a
// stopped run, a failed one and its Reset, read all the while by another
// thread; at the end they hold the sum of the acquisitions.
TEST_F(AcquisitionTest, LifetimeCountersNeverDecrease) {
  OpenWith(kSim);
  std::atomic<bool> done{false};
  std::atomic<int> decreases{0}, reads{0};
  std::thread reader([&] {
    LifetimeCounters last;
    while (!done) {
      const LifetimeCounters now = controller->Lifetime();
      const bool down = now.framesSent < last.framesSent || now.framesLost < last.framesLost ||
                        now.bytesSent < last.bytesSent || now.acquisitionsCompleted < last.acquisitionsCompleted ||
                        now.acquisitionsStopped < last.acquisitionsStopped ||
                        now.acquisitionsFailed < last.acquisitionsFailed;
      if (down) ++decreases;
      ++reads;
      last = now;
    }
  });

  std::int64_t frames = 0, bytes = 0, lost = 0;
  const auto add = [&] {
    const andor3::Statistics s = controller->Statistics();
    frames += s.framesSent;
    bytes += s.bytesSent;
    lost += s.framesLost;
  };
  // Completed.
  ConfigureSeries(3);
  ArmAndCollect();
  add();
  // Stopped.
  ConfigureContinuous();
  ASSERT_OK(controller->Arm());
  ASSERT_TRUE(Eventually([&] { return controller->Statistics().framesSent >= 2; }));
  ASSERT_OK(controller->Stop());
  add();
  // Failed at its second frame, then reset.
  ConfigureSeries(3);
  sender->FailFrom(2, base::Error::New("connection lost"));
  ASSERT_OK(controller->Arm());
  ASSERT_TRUE(WaitState("ERROR"));
  ASSERT_TRUE(Eventually([&] { return controller->Lifetime().acquisitionsFailed == 1; }));
  add();
  sender->FailFrom(0, {});
  ASSERT_OK(controller->Reset());
  ASSERT_TRUE(Eventually([&] { return reads.load() > 100; }));
  done = true;
  reader.join();

  const LifetimeCounters total = controller->Lifetime();
  EXPECT_EQ(decreases.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(total.framesSent, frames);
  EXPECT_EQ(total.bytesSent, bytes);
  EXPECT_EQ(total.framesLost, lost);
  EXPECT_EQ(total.acquisitionsCompleted, 1);
  EXPECT_EQ(total.acquisitionsStopped, 1);
  EXPECT_EQ(total.acquisitionsFailed, 1);
  EXPECT_GE(total.framesSent, 3 + 2 + 1);
}

}  // namespace
}  // namespace lumrake::andor3
