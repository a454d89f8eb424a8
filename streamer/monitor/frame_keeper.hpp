// A stream endpoint that keeps its own copy of a recently delivered frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "streamer/monitor/frame.hpp"
#include "streamer/streamer/message.hpp"

namespace lumrake::monitor {

inline constexpr std::chrono::milliseconds kDefaultCopyInterval{200};

struct FrameKeeperOptions {
  // Least time between two frames handed to the copy thread (measured from
  // one hand-over to the next). Each copy reads and writes a whole frame
  // (11 MB at full frame: a few milliseconds of one core and that much
  // memory bandwidth) and holds the sent frame's data, which may be a
  // camera buffer, while it runs. Shorter shows viewers a more recent frame
  // at the cost of more copies; longer copies less, but the kept frame lags
  // the stream by up to this much. 0 copies every frame that arrives while
  // no copy is in progress.
  std::chrono::nanoseconds copyInterval = kDefaultCopyInterval;
  // For tests. The clock Send reads for the interval; steady_clock::now
  // when unset.
  std::function<std::chrono::steady_clock::time_point()> clock{};
  // For tests. Copies a frame's bytes, from, into to (of the same size), on
  // the copy thread; memcpy when unset.
  using CopyBytes = std::function<void(std::span<const std::uint8_t> from, std::span<std::uint8_t> to)>;
  CopyBytes copy{};
};

// Sits between the controller and the real endpoint: forwards every call
// unchanged and keeps its own copy of a recently delivered frame for the
// monitor routes, so that no reader ever holds the stream's frame data (a
// camera buffer goes back to the camera as soon as the stream is done with
// it, however long a viewer takes).
//
// After a message carrying a frame with data (Message::FrameRecord) was sent
// successfully, when no copy is in progress and at least copyInterval has
// passed since the last hand-over, Send hands the frame's record (a
// reference to its data, not a copy of them) to the keeper's copy thread
// and returns at once. The copy thread copies the bytes into a buffer of
// the keeper's own, lets go of the reference, and then publishes the copy
// as the kept frame. Frames arriving meanwhile are not kept: the kept frame
// is the last one copied, which while frames arrive is at most about
// copyInterval older than the last one delivered, and at the end of a fast
// series may be an earlier frame of it. Messages without a frame (end of
// series, heartbeats), frames without data and failed sends change nothing.
//
// Threads and ownership:
// - Send (the acquisition loop, the controller's end path) takes no lock,
//   copies no pixels, allocates nothing (for pixel encodings of up to
//   kEncodingCapacity characters) and never waits for the copy thread: the
//   hand-over is one atomic, handover_.
// - The hand-over record (handed_, lastHandover_, handedBefore_) belongs to
//   the Send that claimed handover_ (kIdle -> kClaimed), then, from
//   kHanded, to the copy thread until it sets kIdle again; the sent frame's
//   data are held from the hand-over until the copy of them is done (when
//   the keeper was their last holder, their owner's release runs on the
//   copy thread).
// - The copy buffers belong to the copy thread while it fills one; a
//   published copy is shared, read-only, by kept_ and by every reader that
//   took it through LastFrame. When its last holder lets go, the buffer is
//   kept for the copy thread's next copy (one at most), so copies reuse a
//   buffer that nobody holds and make a fresh one while readers hold the
//   others. A copy may outlive the keeper.
// - lock_ guards kept_ only, for the copy thread (publishing) and the
//   readers (copying the record out).
class FrameKeeper final : public streamer::Sender, public LastFrameSource {
 public:
  // Pixel encodings up to this long are handed over without allocating.
  static constexpr std::size_t kEncodingCapacity = 32;

  // Starts the copy thread.
  explicit FrameKeeper(std::shared_ptr<streamer::Sender> next, FrameKeeperOptions options = {});
  // Stops the copy thread: a copy in progress is finished and published,
  // a frame handed over but not yet copied is let go uncopied. No Send may
  // run meanwhile.
  ~FrameKeeper() override;
  FrameKeeper(const FrameKeeper&) = delete;
  FrameKeeper& operator=(const FrameKeeper&) = delete;

  base::Error IsReady() override { return next_->IsReady(); }
  using streamer::Sender::Send;
  // The endpoint's answer to message, unchanged.
  base::Error Send(const streamer::Message& message, const Abandon& abandon) override;

  // The kept frame: its record and a reference to the keeper's copy of its
  // bytes (never the sent frame's data); nullopt until the first copy is
  // done.
  std::optional<Frame> LastFrame() override EXCLUDES(lock_);

 private:
  // Copy buffers that nobody holds any more (frame_keeper.cpp).
  class Spares;

  // The states of handover_.
  static constexpr int kIdle = 0;      // no copy in progress
  static constexpr int kClaimed = 1;   // a Send looks at the interval and fills handed_
  static constexpr int kHanded = 2;    // handed_ waits for or is in the copy thread
  static constexpr int kStopping = 3;  // the destructor runs; final

  // Hands frame to the copy thread when it is idle and the interval has
  // passed; else does nothing.
  void handOver(const Frame& frame);
  // The copy thread's body: copies each frame handed over until kStopping.
  void copyLoop() EXCLUDES(lock_);

  const std::shared_ptr<streamer::Sender> next_;
  const FrameKeeperOptions options_;

  // Transitions: kIdle -> kClaimed (a Send, compare-exchange: one at a time);
  // kClaimed -> kIdle (that Send, interval not passed) or -> kHanded (that
  // Send, after filling handed_; wakes the copy thread); kHanded -> kIdle
  // (the copy thread, after the copy is published); any -> kStopping (the
  // destructor).
  std::atomic<int> handover_{kIdle};
  Frame handed_;  // the frame handed over; its data empty while kIdle
  std::chrono::steady_clock::time_point lastHandover_{};
  bool handedBefore_ = false;

  const std::shared_ptr<Spares> spares_;

  base::Mutex lock_;  // a leaf: nothing is called while it is held
  std::optional<Frame> kept_ GUARDED_BY(lock_);

  std::thread copier_;  // last: started once everything above is ready
};

}  // namespace lumrake::monitor
