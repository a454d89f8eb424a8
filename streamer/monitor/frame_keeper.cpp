#include "streamer/monitor/frame_keeper.hpp"

#include <utility>

namespace lumrake::monitor {

base::Error FrameKeeper::Send(const streamer::Message& message, const Abandon& abandon) {
  base::Error err = next_->Send(message, abandon);
  if (err) return err;
  const streamer::Frame* frame = message.FrameRecord();
  if (!frame || frame->data.empty()) return err;

  // The frame replaced here is dropped after the lock is released (its data
  // may be the last reference to a pool slot).
  std::optional<Frame> previous = *frame;
  {
    base::MutexLock guard(lock_);
    kept_.swap(previous);
  }
  return err;
}

std::optional<Frame> FrameKeeper::LastFrame() {
  base::MutexLock guard(lock_);
  return kept_;
}

}  // namespace lumrake::monitor
