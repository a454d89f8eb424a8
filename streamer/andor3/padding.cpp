/*
 * Strips row padding from camera frame buffers: into a span the caller provides, into a new
 * vector, or within the buffer itself. layoutOf validates the geometry and computes the sizes for
 * every entry point. The functions that take a buffer then compare its length with the bytes
 * needed, and touch pixel data only after that. Nothing is kept between calls.
 */
#include "streamer/andor3/padding.hpp"

#include <cstring>

namespace lumrake::andor3 {

namespace {

// Sizes in bytes. The last row counts in need without its padding: width 4, height 2, stride 10
// and 2 bytes per pixel give rowLength 8, total 16 and need 10 + 8 = 18.
struct Layout {
  std::int64_t rowLength = 0;
  std::int64_t total = 0;
  std::int64_t need = 0;  // (height - 1) * stride + rowLength
};

base::Result<Layout> layoutOf(std::int64_t width, std::int64_t height, std::int64_t stride,
                              std::int64_t bytesPerPixel) {
  Layout l;
  // The chain stops at the first failure, so the products are formed from non-negative values
  // only. With height 0 the last part is skipped and need stays 0, which lets an empty buffer pass
  // for a frame without rows.
  const bool bad = width < 0 || height < 0 || stride < 0 || bytesPerPixel < 0 ||
                   __builtin_mul_overflow(width, bytesPerPixel, &l.rowLength) ||
                   __builtin_mul_overflow(l.rowLength, height, &l.total) ||
                   (height > 0 && (__builtin_mul_overflow(height - 1, stride, &l.need) ||
                                   __builtin_add_overflow(l.need, l.rowLength, &l.need)));
  if (bad) {
    return base::Fail(base::Errorf("invalid frame geometry: width {}, height {}, stride {}, bytes per pixel {}", width,
                                   height, stride, bytesPerPixel));
  }
  return l;
}

}  // namespace

base::Result<std::int64_t> packedSize(std::int64_t width, std::int64_t height, std::int64_t stride,
                                      std::int64_t bytesPerPixel) {
  auto l = layoutOf(width, height, stride, bytesPerPixel);
  if (!l) return base::Fail(l.error());
  return l->total;
}

base::Error removePaddingInto(std::span<const std::uint8_t> buffer, std::int64_t width, std::int64_t height,
                              std::int64_t stride, std::int64_t bytesPerPixel, std::span<std::uint8_t> out) {
  auto l = layoutOf(width, height, stride, bytesPerPixel);
  if (!l) return l.error();
  const auto got = static_cast<std::int64_t>(buffer.size());
  if (l->need > got) return base::Errorf("frame buffer too short: need {} bytes, got {}", l->need, got);
  // The copies below write exactly total bytes, so a smaller out would be overrun and a larger one
  // left partly unwritten.
  if (static_cast<std::int64_t>(out.size()) != l->total) {
    return base::Errorf("frame buffer of {} bytes for a frame of {} bytes", out.size(), l->total);
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (l->total == 0) return {};
  const std::uint8_t* src = buffer.data();
  std::uint8_t* dst = out.data();
  if (stride == l->rowLength) {  // rows back to back: one copy of them, nothing after them
    std::memcpy(dst, src, static_cast<std::size_t>(l->total));
    return {};
  }
  const auto row = static_cast<std::size_t>(l->rowLength);
  // A stride below the row length is accepted here, unlike in place: rows then share source bytes,
  // which are only read, and the last one still ends at need.
  for (std::int64_t r = 0; r < height; ++r) std::memcpy(dst + r * l->rowLength, src + r * stride, row);
  return {};
}

base::Result<std::int64_t> removePaddingInPlace(std::span<std::uint8_t> buffer, std::int64_t width, std::int64_t height,
                                                std::int64_t stride, std::int64_t bytesPerPixel) {
  auto l = layoutOf(width, height, stride, bytesPerPixel);
  if (!l) return base::Fail(l.error());
  const auto got = static_cast<std::int64_t>(buffer.size());
  if (l->need > got) return base::Fail(base::Errorf("frame buffer too short: need {} bytes, got {}", l->need, got));
  // Row 0 is already where it belongs, so with one row or none the stride does not matter.
  if (stride == l->rowLength || height <= 1) return l->total;  // already packed
  if (stride < l->rowLength) {
    return base::Fail(base::Errorf("row stride {} shorter than a row of {} bytes", stride, l->rowLength));
  }
  // Each row moves towards the start, never past the rows still to move.
  std::uint8_t* p = buffer.data();
  const auto row = static_cast<std::size_t>(l->rowLength);
  // memmove, because a row can overlap its own target: with rows of 8 bytes and stride 9, row 1
  // moves from bytes 9-16 to 8-15. Going upwards matters too, as row r ends at (r + 1) ×
  // rowLength, at or before the start of row r + 1.
  for (std::int64_t r = 1; r < height; ++r) std::memmove(p + r * l->rowLength, p + r * stride, row);
  return l->total;
}

base::Result<base::Bytes> removePadding(std::span<const std::uint8_t> buffer, std::int64_t width, std::int64_t height,
                                        std::int64_t stride, std::int64_t bytesPerPixel) {
  auto l = layoutOf(width, height, stride, bytesPerPixel);
  if (!l) return base::Fail(l.error());
  // Checked before the vector is made, so a short buffer costs no allocation.
  const auto got = static_cast<std::int64_t>(buffer.size());
  if (l->need > got) return base::Fail(base::Errorf("frame buffer too short: need {} bytes, got {}", l->need, got));
  base::Bytes packed(static_cast<std::size_t>(l->total));
  if (base::Error err = removePaddingInto(buffer, width, height, stride, bytesPerPixel, packed)) return base::Fail(err);
  return packed;
}

}  // namespace lumrake::andor3
