// A stream endpoint that remembers the last frame it delivered.
#pragma once

#include <memory>
#include <optional>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "streamer/monitor/frame.hpp"
#include "streamer/streamer/message.hpp"

namespace lumrake::monitor {

// Sits between the controller and the real endpoint: forwards every call
// unchanged and, after a message carrying a frame (Message::FrameRecord)
// was sent successfully, keeps a copy of that frame's record, whose data is
// shared (no copy of the pixels, no allocation). Messages without a frame
// (end of series, heartbeats), frames without data and failed sends leave
// the kept frame as it was.
class FrameKeeper final : public streamer::Sender, public LastFrameSource {
 public:
  explicit FrameKeeper(std::shared_ptr<streamer::Sender> next) : next_(std::move(next)) {}

  base::Error IsReady() override { return next_->IsReady(); }
  using streamer::Sender::Send;
  base::Error Send(const streamer::Message& message, const Abandon& abandon) override EXCLUDES(lock_);

  // A copy of the kept frame; nullopt until one was delivered.
  std::optional<Frame> LastFrame() override EXCLUDES(lock_);

 private:
  std::shared_ptr<streamer::Sender> next_;

  base::Mutex lock_;  // a leaf: nothing is called while it is held
  std::optional<Frame> kept_ GUARDED_BY(lock_);
};

}  // namespace lumrake::monitor
