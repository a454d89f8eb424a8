#include "streamer/andor3/padding.hpp"

namespace lumrake::andor3 {

base::Result<Bytes> removePadding(std::span<const std::uint8_t> buffer, std::int64_t width, std::int64_t height,
                                  std::int64_t stride, std::int64_t bytesPerPixel) {
  std::int64_t rowLength = 0;
  std::int64_t total = 0;
  std::int64_t need = 0;  // (height - 1) * stride + rowLength
  const bool bad = width < 0 || height < 0 || stride < 0 || bytesPerPixel < 0 ||
                   __builtin_mul_overflow(width, bytesPerPixel, &rowLength) ||
                   __builtin_mul_overflow(rowLength, height, &total) ||
                   (height > 0 && (__builtin_mul_overflow(height - 1, stride, &need) ||
                                   __builtin_add_overflow(need, rowLength, &need)));
  if (bad) {
    return base::Fail(base::Errorf("invalid frame geometry: width {}, height {}, stride {}, bytes per pixel {}", width,
                                   height, stride, bytesPerPixel));
  }
  const auto got = static_cast<std::int64_t>(buffer.size());
  if (need > got) return base::Fail(base::Errorf("frame buffer too short: need {} bytes, got {}", need, got));

  // Appending fills the vector without zeroing it first.
  Bytes packed;
  packed.reserve(static_cast<std::size_t>(total));
  const std::uint8_t* src = buffer.data();
  if (stride == rowLength) {  // rows back to back: one copy of them, nothing after them
    packed.insert(packed.end(), src, src + total);
    return packed;
  }
  for (std::int64_t r = 0; r < height; ++r) {
    const std::uint8_t* row = src + r * stride;
    packed.insert(packed.end(), row, row + rowLength);
  }
  return packed;
}

}  // namespace lumrake::andor3
