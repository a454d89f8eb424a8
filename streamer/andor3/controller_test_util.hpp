// Test support for the controller: a recording Sender, a captured log, the
// simulated camera's pixel formula, and a fixture with an opened controller
// on a small simulated sensor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "simcam/simcam.hpp"
#include "streamer/andor3/andor3.hpp"
#include "streamer/andor3/andor3sdk/atcore.hpp"

// Fails the test with the error's text unless expr gives no error; more
// context may be streamed in.
#define ASSERT_OK(expr) \
  if (const ::lumrake::base::Error e_ = (expr); !e_) { \
  } else                                              \
    FAIL() << e_.message() << " "
#define EXPECT_OK(expr) \
  if (const ::lumrake::base::Error e_ = (expr); !e_) { \
  } else                                              \
    ADD_FAILURE() << e_.message() << " "

namespace lumrake::andor3::testing {

using base::Json;

// Records every message it is asked to send; can be told to be not ready or
// to fail the n-th send.
class FakeSender : public streamer::Sender {
 public:
  struct Message {
    std::string header;
    Bytes data;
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
      ++entered_;
      cv_.notify_all();
      // Held sends wait in slices, as the real endpoint does, and may be
      // given up between them.
      while (!cv_.wait_for(lock, std::chrono::milliseconds(2), [&] { return !held_; })) {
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
    Message m{std::move(parts->header), keepData_ ? *parts->data : Bytes()};
    if (const auto* frame = dynamic_cast<const SeriesMessage*>(&message)) {
      m.detectorPiece = frame->header.detectorConfig.get();
      m.receiverPiece = frame->header.receiverConfig.get();
    }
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
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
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
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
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
  bool keepData_ = true;
};

// Log messages (without their prefix), captured while alive.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view line) {
      // "YYYY/MM/DD HH:MM:SS.uuuuuu /path/file.cpp:LINE: message\n"
      const auto pathStart = line.find(' ', line.find(' ') + 1);
      auto start = line.find(": ", pathStart);
      std::string_view message = start == std::string_view::npos ? line : line.substr(start + 2);
      if (message.ends_with('\n')) message.remove_suffix(1);
      std::lock_guard lock(mutex_);
      if (lines_.size() < kMaxLines) lines_.emplace_back(message);
    });
  }
  ~LogCapture() { base::SetLogSinkForTest({}); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  bool Contains(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l == text) return true;
    }
    return false;
  }
  // Index of the first line equal to text, or -1.
  int IndexOf(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i] == text) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  static constexpr std::size_t kMaxLines = 200000;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The simulated camera's pixel value at column x, row y of frame n.
inline std::uint32_t PixelValue(std::uint32_t x, std::uint32_t y, std::uint32_t n) {
  constexpr std::uint32_t P = 4093;
  const std::uint32_t i = (x + 7 * y + 13 * n) % P;
  std::uint32_t h = i * 2654435761u;
  h ^= h >> 13;
  h *= 2246822519u;
  h ^= h >> 16;
  return 200 + (i % 64) * 48 + (h % 16);
}

// A packed frame (no padding), little-endian pixels of bytesPerPixel bytes.
inline Bytes ExpectedFrame(int width, int height, std::uint32_t n, int bytesPerPixel) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(width * height * bytesPerPixel));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t v = PixelValue(x, y, n);
      for (int b = 0; b < bytesPerPixel; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
  }
  return out;
}

// The camera frame number whose pixels data holds, searched from n (frames
// the camera drops under load skip numbers), or 0 when none matches.
inline std::uint32_t MatchFrame(const Bytes& data, int width, int height, std::uint32_t n, int bytesPerPixel) {
  for (std::uint32_t k = n; k < n + 50; ++k) {
    if (ExpectedFrame(width, height, k, bytesPerPixel) == data) return k;
  }
  return 0;
}

// Checks that the first count messages hold simulator frames in increasing
// camera order (Mono16 on the fixture's sensor, padding removed).
#define EXPECT_FRAMES_IN_ORDER(messages, count)                                              \
  do {                                                                                        \
    std::uint32_t n_ = 0;                                                                     \
    for (int i_ = 0; i_ < (count); ++i_) {                                                    \
      n_ = ::lumrake::andor3::testing::MatchFrame((messages)[i_].data, kWidth, kHeight, n_ + 1, 2); \
      EXPECT_NE(n_, 0u) << "frame " << i_ + 1;                                                \
    }                                                                                         \
  } while (0)

inline types::DetectorConfig Features(std::vector<std::pair<std::string, Json>> features) {
  types::DetectorConfig config;
  for (auto& [name, value] : features) config.Features.push_back({name, std::move(value)});
  return config;
}

// Polls pred every millisecond until it holds or timeout passes. The default
// is generous: a machine whose cores are busy with other work must not fail
// a test that is only slow.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An opened controller on a 64×32 simulated sensor with 16 bytes of row
// padding. Tests may reset the simulator with other options before Open.
class ControllerFixture : public ::testing::Test {
 protected:
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 32;
  static constexpr const char* kSim = "width=64,height=32,row_padding=16";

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
    std::vector<std::pair<std::string, Json>> features = {
        {"ExposureTime", Json(0.0001)}, {"FrameRate", Json(20.0)},
        {"CycleMode", Json("Fixed")},   {"FrameCount", Json(static_cast<double>(frameCount))}};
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

  std::string StateName() { return controller->State().first; }
  std::string StateError() { return controller->State().second; }
  bool WaitState(const std::string& name) {
    return Eventually([&] { return StateName() == name; });
  }

  LogCapture log;
  std::shared_ptr<FakeSender> sender;
  std::shared_ptr<Controller> controller;
};

}  // namespace lumrake::andor3::testing
