#include "streamer/monitor/frame_keeper.hpp"

#include <utility>

namespace lumrake::monitor {

base::Error FrameKeeper::Send(const streamer::Message& message, const Abandon& abandon) {
  base::Error err = next_->Send(message, abandon);
  if (err) return err;
  const auto* frame = dynamic_cast<const andor3::SeriesMessage*>(&message);
  if (!frame || !frame->header.image || !frame->data) return err;

  // The references replaced here are dropped after the lock is released.
  std::shared_ptr<const andor3::DetectorPiece> detector = frame->header.detectorConfig;
  std::shared_ptr<const Bytes> data = frame->data;
  {
    std::lock_guard guard(lock_);
    kept_ = true;
    frameNumber_ = frame->header.frameNumber;
    meta_ = *frame->header.image;
    detector_.swap(detector);
    data_.swap(data);
  }
  return err;
}

std::optional<Frame> FrameKeeper::LastFrame() {
  Frame out;
  std::shared_ptr<const andor3::DetectorPiece> detector;
  {
    std::lock_guard guard(lock_);
    if (!kept_) return std::nullopt;
    out.frameNumber = frameNumber_;
    out.width = meta_.width;
    out.height = meta_.height;
    out.timestampClock = meta_.timestampClock;
    out.lz4Compression = meta_.lz4Compression;
    out.data = data_;
    detector = detector_;
  }
  if (detector && detector->pixelEncoding && detector->pixelEncoding->is_string()) {
    out.pixelEncoding = detector->pixelEncoding->get<std::string>();
  }
  return out;
}

}  // namespace lumrake::monitor
