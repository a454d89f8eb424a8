#include "streamer/andor3/frame_metadata.hpp"

#include <cstddef>

namespace lumrake::andor3 {

namespace {

std::uint64_t LittleEndian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

base::Result<std::uint64_t> ReadTimestampTicks(std::span<const std::uint8_t> buffer) {
  constexpr std::size_t kFraming = 8;  // CID and length
  std::size_t end = buffer.size();
  // Every block takes at least its framing, so the walk ends.
  while (end > 0) {
    if (end < kFraming) {
      return base::Fail(base::Errorf("metadata block ending at byte {}: too short for its framing", end));
    }
    const auto cid = static_cast<std::uint32_t>(LittleEndian(buffer.data() + end - 8, 4));
    const std::uint64_t length = LittleEndian(buffer.data() + end - 4, 4);
    if (length < 4) {
      return base::Fail(
          base::Errorf("metadata block ending at byte {}: length {} is shorter than its id", end, length));
    }
    const std::uint64_t data = length - 4;
    if (data > end - kFraming) {
      return base::Fail(
          base::Errorf("metadata block ending at byte {}: {} data bytes do not fit in the buffer", end, data));
    }
    if (cid == kImageBlockId) break;
    if (cid == kTimestampBlockId) {
      if (data != 8) {
        return base::Fail(
            base::Errorf("metadata time stamp block ending at byte {}: {} data bytes, must be 8", end, data));
      }
      return LittleEndian(buffer.data() + end - kFraming - 8, 8);
    }
    end -= kFraming + static_cast<std::size_t>(data);
  }
  return base::Fail(base::Errorf("no metadata time stamp block in a buffer of {} bytes", buffer.size()));
}

}  // namespace lumrake::andor3
