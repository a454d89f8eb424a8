// The metadata blocks a camera appends to a filled buffer when
// "MetadataEnable" is on. In memory, in order: the image block (the rows,
// padding included), then further blocks; every block is its data, then a
// 4-byte little-endian block id (CID), then a 4-byte little-endian length
// that counts the CID and the data. A reader walks from the end of the
// buffer. CID 1 is the time stamp block: 8 bytes, little-endian, the
// camera's "TimestampClock" tick count when the frame was exposed.
#pragma once

#include <cstdint>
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

}  // namespace lumrake::andor3
