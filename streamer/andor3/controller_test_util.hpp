// Test support for the controller: a recording Sender and a fixture with an
// opened controller on a small simulated sensor. Status assertions, the
// captured log, polling and the simulated camera's pixels come from
// testsupport/.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "simcam/simcam.hpp"
#include "streamer/andor3/andor3.hpp"
#include "streamer/andor3/andor3sdk/atcore.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/pixels.hpp"
#include "testsupport/status.hpp"

namespace lumrake::andor3::controller_test {

using base::Json;
using testsupport::Eventually;
using testsupport::ExpectedFrame;
using testsupport::LogCapture;
using testsupport::MatchFrame;
using testsupport::PixelValue;

// Records every message it is asked to send; can be told to be not ready or
// to fail the n-th send.
class FakeSender : public streamer::Sender {
 public:
  struct Message {
    std::string header;
    base::Bytes data;
    // The configuration pieces a frame message shares with its neighbours.
    const void* detectorPiece = nullptr;
    const void* receiverPiece = nullptr;
    bool endOfSeries() const { return header.starts_with(R"({"frame_number":0,)"); }
  };

  base::Error IsReady() override {
    std::lock_guard lock(mutex_);
    return notReady_;
  }

  using streamer::Sender::Send;
  base::Error Send(const streamer::Message& message, const Abandon& abandon) override {
    {
      std::unique_lock lock(mutex_);
      const int number = ++entered_;
      cv_.notify_all();
      // Held sends wait in slices, as the real endpoint does, and may be
      // given up between them.
      const auto go = [&] { return !held_ && number != heldSend_; };
      while (!cv_.wait_for(lock, std::chrono::milliseconds(2), go)) {
        if (abandon && abandon()) {
          ++abandoned_;
          cv_.notify_all();
          return streamer::ErrSendAbandoned;
        }
      }
    }
    auto parts = message.MultiPart();
    std::lock_guard lock(mutex_);
    ++sends_;
    if (!parts) return parts.error();
    if (failAt_ != 0 && sends_ >= failAt_) return failure_;
    if (pinData_) pinned_.push_back(parts->data);
    Message m{std::move(parts->header),
              keepData_ ? base::Bytes(parts->data.begin(), parts->data.end()) : base::Bytes()};
    // The controller sends nothing but series messages.
    const auto& series = static_cast<const SeriesMessage&>(message);
    m.detectorPiece = series.pieces.detectorConfig.get();
    m.receiverPiece = series.pieces.receiverConfig.get();
    messages_.push_back(std::move(m));
    cv_.notify_all();
    return {};
  }

  void SetNotReady(base::Error err) {
    std::lock_guard lock(mutex_);
    notReady_ = std::move(err);
  }
  // The n-th send from now on (counting from 1) and every later one fail;
  // 0 makes sends succeed again.
  void FailFrom(int n, base::Error err) {
    std::lock_guard lock(mutex_);
    failAt_ = n == 0 ? 0 : sends_ + n;
    failure_ = std::move(err);
  }
  // While held, every Send waits before it records anything.
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Lets every send go but the n-th (counting every send from the first),
  // which waits until Release.
  void HoldOnly(int n) {
    std::lock_guard lock(mutex_);
    held_ = false;
    heldSend_ = n;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    heldSend_ = 0;
    cv_.notify_all();
  }
  // Waits until count sends have been given up by their caller.
  bool WaitAbandoned(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return abandoned_ >= count; });
  }
  // Waits until count sends have been started.
  bool WaitEntered(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return entered_ >= count; });
  }
  void KeepData(bool keep) {
    std::lock_guard lock(mutex_);
    keepData_ = keep;
  }
  // While pinning, the sender holds every data part it records (as a
  // receiver that never reads would leave them queued); Unpin lets go.
  void PinData(bool pin) {
    std::vector<base::SharedBytes> dropped;
    std::lock_guard lock(mutex_);
    pinData_ = pin;
    if (!pin) dropped.swap(pinned_);
  }

  std::vector<Message> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  // Frame messages (not end-of-series) at index from on.
  int FramesSince(std::size_t from) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (std::size_t i = from; i < messages_.size(); ++i) n += !messages_[i].endOfSeries();
    return n;
  }
  int EndOfSeriesCount() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& m : messages_) n += m.endOfSeries();
    return n;
  }
  // Waits until count end-of-series messages have been sent.
  bool WaitEndOfSeries(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const auto& m : messages_) n += m.endOfSeries();
      return n >= count;
    });
  }
  // Forgets the messages and the sends entered and given up so far.
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    entered_ = 0;
    abandoned_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  base::Error notReady_;
  base::Error failure_;
  int failAt_ = 0;
  int sends_ = 0;
  int entered_ = 0;
  int abandoned_ = 0;
  bool held_ = false;
  int heldSend_ = 0;  // 0: none
  bool keepData_ = true;
  bool pinData_ = false;
  std::vector<base::SharedBytes> pinned_;
};

// Checks that the first count messages hold simulator frames in increasing
// camera order (Mono16 on the fixture's sensor, padding removed).
#define EXPECT_FRAMES_IN_ORDER(messages, count)                                                 \
  do {                                                                                          \
    std::uint32_t n_ = 0;                                                                       \
    for (int i_ = 0; i_ < (count); ++i_) {                                                      \
      n_ = ::lumrake::testsupport::MatchFrame((messages)[i_].data, kWidth, kHeight, n_ + 1, 2); \
      EXPECT_NE(n_, 0u) << "frame " << i_ + 1;                                                  \
    }                                                                                           \
  } while (0)

inline types::DetectorConfig Features(std::vector<std::pair<std::string, Json>> features) {
  types::DetectorConfig config;
  for (auto& [name, value] : features) config.Features.push_back({name, std::move(value)});
  return config;
}

// An opened controller on a 64×32 simulated sensor with 16 bytes of row
// padding. Tests may reset the simulator with other options before Open.
class ControllerFixture : public ::testing::Test {
 protected:
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 32;
  static constexpr const char* kSim = "width=64,height=32,row_padding=16";
  // One camera buffer: (64 × 2 + 16) bytes a row.
  static constexpr std::int64_t kImageSize = (kWidth * 2 + 16) * kHeight;
  // The buffers Arm lends with the default options.
  static std::size_t DefaultLent() {
    return LentBuffers(ControllerOptions{}.sendQueueBytes, kImageSize, kDefaultCameraBuffers);
  }

  void SetUp() override {
    auto sim = simcam::Load();
    ASSERT_TRUE(sim) << sim.error().message();
    andor3sdk::SetVendorForTest(*sim);
    sender = std::make_shared<FakeSender>();
    controller = std::make_shared<Controller>(sender);
  }

  void TearDown() override {
    controller.reset();  // stops an acquisition that is still running
    andor3sdk::SetVendorForTest(nullptr);
  }

  // Resets the simulator with options and opens the controller.
  void OpenWith(const std::string& options) {
    ASSERT_FALSE(simcam::ResetForTest(options)) << options;
    auto err = controller->Open();
    ASSERT_FALSE(err) << err.message();
  }

  // A Fixed series of frameCount frames at 20 Hz: quick enough, yet slow
  // enough that a machine whose cores are busy with other work does not
  // make the camera drop frames (which would leave the series short of its
  // count): the loop may stall for 100 ms before both buffers are full.
  void ConfigureSeries(std::int64_t frameCount, bool lz4 = false, std::vector<std::pair<std::string, Json>> more = {}) {
    types::Config config;
    config.streamerConfig.LZ4Compression = lz4;
    std::vector<std::pair<std::string, Json>> features = {{"ExposureTime", Json(0.0001)},
                                                          {"FrameRate", Json(20.0)},
                                                          {"CycleMode", Json("Fixed")},
                                                          {"FrameCount", Json(static_cast<double>(frameCount))}};
    for (auto& f : more) features.push_back(std::move(f));
    config.detectorConfig = Features(std::move(features));
    auto err = controller->Configure(config);
    ASSERT_FALSE(err) << err.message();
  }

  // Arms, waits for the end-of-series message and for the state the end
  // leaves (IDLE unless told otherwise), and returns every message sent so
  // far. A step that does not happen fails the test.
  std::vector<FakeSender::Message> ArmAndCollect(const std::string& endState = "IDLE") {
    if (base::Error err = controller->Arm()) {
      ADD_FAILURE() << "Arm: " << err.message();
      return {};
    }
    EXPECT_TRUE(sender->WaitEndOfSeries(1)) << "no end-of-series message";
    EXPECT_TRUE(WaitState(endState)) << "state " << StateName() << ", not " << endState;
    return sender->Messages();
  }

  // Arms a Continuous series at 50 frames/s (metadata as told) while the
  // sender holds every send: returns once the camera's buffers are full and
  // it has lost at least `lost` frames, the first send still held. The log
  // is cleared before the arm.
  void ArmHeldUntilLost(std::int64_t lost, bool metadata) {
    ConfigureSeries(0, false,
                    {{"CycleMode", Json("Continuous")}, {"FrameRate", Json(50.0)}, {"MetadataEnable", Json(metadata)}});
    log.Clear();
    sender->Hold();
    ASSERT_FALSE(controller->Arm());
    ASSERT_TRUE(sender->WaitEntered(1));
    ASSERT_TRUE(Eventually([&] {
      auto config = controller->Configuration();
      return config && config->detectorConfig.Get("BufferOverflowEvent").value_or(Json(0)).get<std::int64_t>() >= lost;
    }));
  }

  std::string StateName() { return controller->State().first; }
  std::string StateError() { return controller->State().second; }
  bool WaitState(const std::string& name) {
    return Eventually([&] { return StateName() == name; });
  }

  LogCapture log;
  std::shared_ptr<FakeSender> sender;
  std::shared_ptr<Controller> controller;
};

}  // namespace lumrake::andor3::controller_test
