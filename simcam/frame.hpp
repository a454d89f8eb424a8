// The simulated camera's frames: every byte follows from the frame number,
// so a receiver can check what it got.
//
// With P = 4093 and base(i) = 200 + (i mod 64) * 48 + (hash(i) mod 16), the
// pixel at row y, column x of frame n is base((x + 7y + 13n) mod P). Mono12
// and Mono16 store it as 16-bit little-endian, Mono32 as 32-bit
// little-endian. Mono12Packed stores pixels a, b of each pair as the three
// little-endian bytes of (a | b << 12); a row of odd width ends with the
// last pixel in one and a half bytes, the unused upper half zero. After the
// pixels every row carries the row padding, bytes of 0xEE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumrake::simcam {

inline constexpr std::uint32_t kPatternPeriod = 4093;
inline constexpr std::uint8_t kPaddingByte = 0xEE;

// base(i) for i in 0 .. kPatternPeriod - 1.
std::uint32_t PatternBase(std::uint32_t i);

// "PixelEncoding" options, by index.
enum class Encoding { Mono12 = 0, Mono12Packed = 1, Mono16 = 2, Mono32 = 3 };

// Bytes of one row of width pixels, without padding: width × bytes per
// pixel, rounded up.
std::size_t PackedRowBytes(std::size_t width, Encoding encoding);

struct FrameGeometry {
  int width = 0;
  int height = 0;
  Encoding encoding = Encoding::Mono16;
  int rowPadding = 0;
  bool operator==(const FrameGeometry&) const = default;
};

// Writes whole frames. Building it precomputes one encoded row source of
// P + width pixels (two for Mono12Packed, for even and odd starts), so that
// a frame is one memcpy per row plus the padding: no per-pixel work.
class FrameRenderer {
 public:
  explicit FrameRenderer(const FrameGeometry& geometry);

  const FrameGeometry& geometry() const { return geometry_; }
  std::size_t rowBytes() const { return rowBytes_; }
  std::size_t stride() const { return rowBytes_ + static_cast<std::size_t>(geometry_.rowPadding); }
  std::size_t imageSize() const { return stride() * static_cast<std::size_t>(geometry_.height); }

  // Writes frame n (counted from 1) into dst[0 .. imageSize()).
  void Render(std::uint8_t* dst, std::uint64_t n) const;

 private:
  const std::uint8_t* rowSource(std::uint32_t start) const;

  FrameGeometry geometry_;
  std::size_t rowBytes_ = 0;
  std::vector<std::uint8_t> source_;
  std::vector<std::uint8_t> oddSource_;  // Mono12Packed: pixels from index 1
};

}  // namespace lumrake::simcam
