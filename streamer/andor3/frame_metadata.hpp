// The metadata blocks a camera appends to a filled buffer when
// "MetadataEnable" is on. In memory, in order: the image block (the rows,
// padding included), then further blocks; every block is its data, then a
// 4-byte little-endian block id (CID), then a 4-byte little-endian length
// that counts the CID and the data. A reader walks from the end of the
// buffer. CID 1 is the time stamp block: 8 bytes, little-endian, the
// camera's "TimestampClock" tick count when the frame was exposed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"

namespace lumrake::andor3 {

inline constexpr std::uint32_t kImageBlockId = 0;
inline constexpr std::uint32_t kTimestampBlockId = 1;

// The tick count of the time stamp block of buffer, walking the blocks
// from its end back to the image block. Reads nothing outside buffer and
// allocates nothing. Fails, saying what is wrong and at which byte, when a
// block's framing does not fit in the buffer, when the time stamp block is
// not 8 bytes, or when the walk reaches the image block (or the start of
// the buffer) without finding a time stamp block.
base::Result<std::uint64_t> ReadTimestampTicks(std::span<const std::uint8_t> buffer);

// ticks of a clock of frequency ticks a second, in whole microseconds
// (rounded down), computed without floating point so that equal tick
// differences give equal microsecond differences to within 1. None for a
// frequency that is not positive or a time beyond 2^63 - 1 microseconds.
std::optional<std::int64_t> TicksToMicros(std::uint64_t ticks, std::int64_t frequency);

// The second detector of frames lost at the camera, for cameras and
// libraries without the buffer-overflow event: a camera on its internal
// trigger stamps its frames one frame period apart, so a gap of more than
// 1.5 periods between two consecutive frames received means
// round(gap / period) - 1 frames were lost between them. Losses before the
// first frame and after the last cannot be seen. Used by one thread;
// allocates nothing.
class TickGapLosses {
 public:
  // periodTicks: the frame period in clock ticks; not positive (or not
  // finite) detects nothing.
  explicit TickGapLosses(double periodTicks = 0);

  // The frames lost just before the frame stamped ticks, measured from the
  // last frame given: 0 for the first frame, after Forget, for a gap of at
  // most 1.5 periods and for a clock that went back (a reset of the clock).
  std::int64_t Next(std::uint64_t ticks);
  // A frame came without a time stamp: the gap after it cannot be measured.
  void Forget() { last_.reset(); }
  bool Detecting() const { return period_ > 0; }

 private:
  double period_;
  std::optional<std::uint64_t> last_;
};

}  // namespace lumrake::andor3
