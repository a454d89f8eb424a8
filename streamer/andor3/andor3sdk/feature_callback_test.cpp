// Feature callbacks through the binding: on a library without them, and on
// the simulated camera.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "simcam/simcam.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"
#include "streamer/andor3/andor3sdk/testdata/fake_atcore.hpp"

namespace lumrake::andor3sdk {
namespace {

using namespace std::chrono_literals;

// Passed as the callback's context pointer, so it must outlive the registration. The atomics let
// count run on a different thread from the one that reads the totals.
struct Counter {
  std::atomic<int> calls{0};
  std::atomic<int> wrong{0};  // calls with another handle or feature
  AT_H handle = 0;
};

// A mismatched call adds to wrong and still adds to calls, so the tests check the two totals
// separately.
int count(AT_H handle, const AT_WC* feature, void* context) {
  auto* counter = static_cast<Counter*>(context);
  if (handle != counter->handle || std::wstring_view(feature) != L"BufferOverflowEvent") ++counter->wrong;
  ++counter->calls;
  return 0;
}

// The fake's function table sets no callback functions, so both operations must fail with
// ErrNoFeatureCallbacks and name the feature in the message.
TEST(FeatureCallbackTest, LibraryWithoutTheFunctionsSaysSo) {
  testutil::FakeAtcore fake;
  testutil::ScopedFakeAtcore installed(fake);
  OpenResult opened = Open(0);
  ASSERT_TRUE(opened.err.ok()) << opened.err.message();
  Andor3SDK& camera = *opened.camera;
  EXPECT_FALSE(camera.HasFeatureCallbacks());

  Counter counter;
  const base::Error registered = camera.RegisterFeatureCallback("BufferOverflowEvent", count, &counter);
  EXPECT_EQ(registered.message(),
            "could not register callback for BufferOverflowEvent: the camera library does not export "
            "AT_RegisterFeatureCallback and AT_UnregisterFeatureCallback");
  EXPECT_TRUE(base::Is(registered, ErrNoFeatureCallbacks));
  const base::Error unregistered = camera.UnregisterFeatureCallback("BufferOverflowEvent", count, &counter);
  EXPECT_EQ(unregistered.message(),
            "could not unregister callback for BufferOverflowEvent: the camera library does not export "
            "AT_RegisterFeatureCallback and AT_UnregisterFeatureCallback");
  EXPECT_TRUE(base::Is(unregistered, ErrNoFeatureCallbacks));
  EXPECT_EQ(counter.calls, 0);

  ASSERT_TRUE(camera.Close().ok());
  // Once the camera is closed, ErrClosed takes precedence, although the library still lacks the
  // callback functions.
  EXPECT_TRUE(base::Is(camera.RegisterFeatureCallback("BufferOverflowEvent", count, &counter), ErrClosed));
  EXPECT_TRUE(base::Is(camera.UnregisterFeatureCallback("BufferOverflowEvent", count, &counter), ErrClosed));
}

// Each test calls Start itself, because the simulator options differ. A test that closes the
// camera on its own must also reset camera_, or TearDown closes it a second time.
class SimulatedCameraTest : public ::testing::Test {
 protected:
  // The simulator with options, initialised, its camera 0 open.
  void Start(const std::string& options) {
    // options is appended as it stands, so a non-empty value has to begin with a comma, as in
    // ",fault=...".
    ASSERT_FALSE(simcam::ResetForTest("width=64,height=32" + options));
    auto table = simcam::Load();
    ASSERT_TRUE(table.has_value()) << table.error().message();
    // The simulator's table must be in place before InitialiseLibrary and Open, since the binding
    // makes its vendor calls through it.
    SetVendorForTest(*table);
    ASSERT_TRUE(InitialiseLibrary().ok());
    OpenResult opened = Open(0);
    ASSERT_TRUE(opened.err.ok()) << opened.err.message();
    camera_ = opened.camera;
  }

  void TearDown() override {
    // The camera is closed before the library is finalised, and the vendor table goes last because
    // both of those calls still need it.
    if (camera_) {
      EXPECT_TRUE(camera_->Close().ok());
    }
    EXPECT_TRUE(FinaliseLibrary().ok());
    SetVendorForTest(nullptr);
  }

  // A Fixed series of frames with no buffer queued: every frame is lost.
  // Returns once the series has ended by itself.
  void LoseFrames(int frames) {
    // Fixed mode with a FrameCount makes the series stop without an AcquisitionStop. At 200 frames
    // per second, five frames take about 25 ms, and the 1 ms exposure fits within the 5 ms frame
    // period.
    ASSERT_TRUE(camera_->SetEnumString("CycleMode", "Fixed").ok());
    ASSERT_TRUE(camera_->SetInt("FrameCount", frames).ok());
    ASSERT_TRUE(camera_->SetFloat("ExposureTime", 0.001).ok());
    ASSERT_TRUE(camera_->SetFloat("FrameRate", 200).ok());
    ASSERT_TRUE(camera_->Command("AcquisitionStart").ok());
    // The deadline turns a series that never ends into a test failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (*camera_->GetBool("CameraAcquiring")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the series did not end";
      std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<Andor3SDK> camera_;
};

TEST_F(SimulatedCameraTest, CallbackCountsEveryLostFrameUntilUnregistered) {
  Start("");
  ASSERT_TRUE(camera_->HasFeatureCallbacks());
  // EventEnable applies to the event that EventSelector currently names, so the selection has to
  // come first.
  ASSERT_TRUE(camera_->SetEnumString("EventSelector", "BufferOverflowEvent").ok());
  ASSERT_TRUE(camera_->SetBool("EventEnable", true).ok());

  Counter counter;
  // Set before registering, because registration already calls count once, and a handle of 0 would
  // be counted as wrong.
  counter.handle = 100;  // the simulator's first camera handle
  ASSERT_TRUE(camera_->RegisterFeatureCallback("BufferOverflowEvent", count, &counter).ok());
  EXPECT_EQ(counter.calls, 1) << "a callback is called once when registered";

  LoseFrames(5);
  // One call at registration plus one for each of the five lost frames gives 6.
  EXPECT_EQ(counter.calls, 1 + 5);
  EXPECT_EQ(counter.wrong, 0);
  EXPECT_EQ(camera_->GetInt("BufferOverflowEvent"), 5);

  ASSERT_TRUE(camera_->UnregisterFeatureCallback("BufferOverflowEvent", count, &counter).ok());
  // Three more frames are lost, but calls stays at 6. The feature reads 3 rather than 8, since its
  // count restarts with each acquisition.
  LoseFrames(3);
  EXPECT_EQ(counter.calls, 1 + 5) << "called after it was unregistered";
  EXPECT_EQ(camera_->GetInt("BufferOverflowEvent"), 3) << "counts from the last start";
}

TEST_F(SimulatedCameraTest, FailuresNameTheFeature) {
  struct Case {
    std::string options;
    bool unregister;
    std::string feature;
    std::string want;
  };
  // The first row fails with status 2 because the feature name is unknown. The other two use a
  // fault option to make the vendor call return 17, which checkError names COMM.
  const Case cases[] = {
      {"", false, "NoSuchFeature",
       "could not register callback for NoSuchFeature: ANDOR3 SDK ERROR (2): NOTIMPLEMENTED"},
      {",fault=RegisterFeatureCallback@1=17", false, "BufferOverflowEvent",
       "could not register callback for BufferOverflowEvent: ANDOR3 SDK ERROR (17): COMM"},
      {",fault=UnregisterFeatureCallback:BufferOverflowEvent@1=17", true, "BufferOverflowEvent",
       "could not unregister callback for BufferOverflowEvent: ANDOR3 SDK ERROR (17): COMM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Start(c.options);
    Counter counter;
    const base::Error err = c.unregister ? camera_->UnregisterFeatureCallback(c.feature, count, &counter)
                                         : camera_->RegisterFeatureCallback(c.feature, count, &counter);
    EXPECT_EQ(err.message(), c.want);
    // The handle can stay 0 here, because count is not expected to run in any row.
    EXPECT_EQ(counter.calls, 0) << "a failed registration calls nothing";
    ASSERT_TRUE(camera_->Close().ok());
    // With the pointer cleared, the next Start opens a new camera, and after the last row TearDown
    // skips its own close.
    camera_.reset();
  }
}

}  // namespace
}  // namespace lumrake::andor3sdk
