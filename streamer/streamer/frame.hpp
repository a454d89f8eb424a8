// One frame's description, made once by the acquisition loop: it travels
// with the frame's data to the endpoint (which writes it into the stream
// header), to the meta socket (the same header) and to the frame keeper of
// the monitor routes. The only description of a frame in the code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.hpp"

namespace lumrake::streamer {

// The fields up to data keep the order in which the monitor's users list
// them (aggregate initialisation); later fields come after data.
struct Frame {
  std::int64_t frameNumber = 0;  // 1 for an acquisition's first frame
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t timestampClock = 0;  // camera clock, microseconds
  bool lz4Compression = false;      // data is a bitshuffle-LZ4 stream of the pixels
  // The detector configuration's PixelEncoding when the acquisition was armed;
  // "" when it had none. Short (no allocation on copy for the encodings known).
  std::string pixelEncoding;
  // The pixel rows without padding, little-endian, or their compressed
  // stream; shared with the network and the keeper, never copied.
  base::SharedBytes data;
  std::int64_t timestampSystem = 0;  // host clock, microseconds since the Unix epoch
};

}  // namespace lumrake::streamer
