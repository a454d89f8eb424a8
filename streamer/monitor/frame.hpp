// The last delivered frame as the monitor routes see it, and the interface
// through which they ask for it.
#pragma once

#include <optional>

#include "base/bytes.hpp"
#include "streamer/streamer/frame.hpp"

namespace lumrake::monitor {

// The names the monitor's users know: the stream's frame record, as it went
// out (its data part shared with the stream message, never copied), and the
// bytes it holds.
using base::Bytes;
using Frame = streamer::Frame;

// Where the monitor routes get the frame from. Called from HTTP request
// threads, several at once.
class LastFrameSource {
 public:
  virtual ~LastFrameSource() = default;
  // The most recently delivered frame, or nullopt while none has been. Its
  // data is never null.
  virtual std::optional<Frame> LastFrame() = 0;
};

}  // namespace lumrake::monitor
