// The last delivered frame as the monitor routes see it, and the interface
// through which they ask for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumrake::monitor {

using Bytes = std::vector<std::uint8_t>;

// One frame as it went out on the stream: its header fields and its data
// part, shared with the stream message (never copied). data holds the pixel
// rows without padding, little-endian, or their bitshuffle-LZ4 stream when
// lz4Compression is set.
struct Frame {
  std::int64_t frameNumber = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t timestampClock = 0;  // camera clock, microseconds
  bool lz4Compression = false;
  std::string pixelEncoding;          // the header's PixelEncoding; "" when it had none
  std::shared_ptr<const Bytes> data;  // never null in a frame from LastFrameSource
};

// Where the monitor routes get the frame from. Called from HTTP request
// threads, several at once.
class LastFrameSource {
 public:
  virtual ~LastFrameSource() = default;
  // The most recently delivered frame, or nullopt while none has been.
  virtual std::optional<Frame> LastFrame() = 0;
};

}  // namespace lumrake::monitor
