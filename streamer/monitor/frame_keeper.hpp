// A stream endpoint that remembers the last frame it delivered.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "streamer/andor3/series_message.hpp"
#include "streamer/monitor/frame.hpp"
#include "streamer/streamer/message.hpp"

namespace lumrake::monitor {

// Sits between the controller and the real endpoint: forwards every call
// unchanged and, after a frame message was sent successfully, keeps
// references to that frame's data and detector piece (shared, immutable:
// no copy, no allocation). End-of-series messages, messages of other types
// and failed sends leave the kept frame as it was.
class FrameKeeper final : public streamer::Sender, public LastFrameSource {
 public:
  explicit FrameKeeper(std::shared_ptr<streamer::Sender> next) : next_(std::move(next)) {}

  base::Error IsReady() override { return next_->IsReady(); }
  using streamer::Sender::Send;
  base::Error Send(const streamer::Message& message, const Abandon& abandon) override;

  // The kept frame, built on each call; nullopt until one was delivered.
  std::optional<Frame> LastFrame() override;

 private:
  std::shared_ptr<streamer::Sender> next_;

  std::mutex lock_;  // guards the members below
  bool kept_ = false;
  std::int64_t frameNumber_ = 0;
  andor3::ImageMeta meta_;
  std::shared_ptr<const andor3::DetectorPiece> detector_;
  std::shared_ptr<const Bytes> data_;
};

}  // namespace lumrake::monitor
