/*
 * Renders the simulated camera's frames by copying rows out of a pattern encoded in advance. The
 * constructor encodes one pattern period plus one row width of pixels; Render then derives a start
 * pixel from the frame number, shifts it for each row and copies from that offset. Render is const
 * and writes only to its destination, so it needs no lock on the renderer.
 */
#include "simcam/frame.hpp"

#include <cstring>

namespace lumrake::simcam {
namespace {

// Pixel j of the endless row pattern.
std::uint32_t patternAt(std::size_t j) { return PatternBase(static_cast<std::uint32_t>(j % kPatternPeriod)); }

// Pixels first, first + 1, ... (count of them, rounded up to pairs) packed
// in threes of bytes.
std::vector<std::uint8_t> packedSource(std::size_t first, std::size_t count) {
  std::vector<std::uint8_t> out;
  out.reserve((count + 1) / 2 * 3);
  for (std::size_t j = first; j < first + count; j += 2) {
    const std::uint32_t a = patternAt(j);
    const std::uint32_t b = patternAt(j + 1);
    // The first pixel takes the low 12 bits: 0x123 and 0x456 give 0x456123, stored as bytes 23 61
    // 45. Both values must fit in 12 bits.
    const std::uint32_t both = a | b << 12;
    out.push_back(static_cast<std::uint8_t>(both));
    out.push_back(static_cast<std::uint8_t>(both >> 8));
    out.push_back(static_cast<std::uint8_t>(both >> 16));
  }
  return out;
}

}  // namespace

std::uint32_t PatternBase(std::uint32_t i) {
  std::uint32_t h = i * 2654435761u;
  h ^= h >> 13;
  h *= 2246822519u;
  h ^= h >> 16;
  // The result lies between 200 and 200 + 63 * 48 + 15 = 3239, so it fits in the 12 bits that
  // packing allows.
  return 200 + (i % 64) * 48 + (h % 16);
}

std::size_t PackedRowBytes(std::size_t width, Encoding encoding) {
  switch (encoding) {
    case Encoding::Mono12Packed:
      return (width * 3 + 1) / 2;
    case Encoding::Mono32:
      return width * 4;
    case Encoding::Mono12:
    case Encoding::Mono16:
      break;
  }
  return width * 2;
}

FrameRenderer::FrameRenderer(const FrameGeometry& geometry)
    : geometry_(geometry), rowBytes_(PackedRowBytes(static_cast<std::size_t>(geometry.width), geometry.encoding)) {
  // A row starts anywhere in 0 .. P-1 and runs width pixels on.
  const std::size_t pixels = kPatternPeriod + static_cast<std::size_t>(geometry.width);
  switch (geometry.encoding) {
    case Encoding::Mono12Packed:
      source_ = packedSource(0, pixels);
      // An odd start falls in the middle of a packed pair, so this second copy begins one pixel
      // later: start 5 is found at byte (5 - 1) / 2 * 3 = 6.
      oddSource_ = packedSource(1, pixels);
      break;
    case Encoding::Mono32:
      source_.resize(pixels * 4);
      for (std::size_t j = 0; j < pixels; ++j) {
        const std::uint32_t v = patternAt(j);
        for (int b = 0; b < 4; ++b) source_[j * 4 + b] = static_cast<std::uint8_t>(v >> (8 * b));
      }
      break;
    case Encoding::Mono12:
    case Encoding::Mono16:
      source_.resize(pixels * 2);
      for (std::size_t j = 0; j < pixels; ++j) {
        const std::uint32_t v = patternAt(j);
        source_[j * 2] = static_cast<std::uint8_t>(v);
        source_[j * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
      }
      break;
  }
}

const std::uint8_t* FrameRenderer::rowSource(std::uint32_t start) const {
  switch (geometry_.encoding) {
    case Encoding::Mono12Packed:
      return start % 2 == 0 ? source_.data() + start / 2 * 3 : oddSource_.data() + (start - 1) / 2 * 3;
    case Encoding::Mono32:
      return source_.data() + static_cast<std::size_t>(start) * 4;
    case Encoding::Mono12:
    case Encoding::Mono16:
      break;
  }
  return source_.data() + static_cast<std::size_t>(start) * 2;
}

void FrameRenderer::Render(std::uint8_t* dst, std::uint64_t n) const {
  const std::size_t padding = static_cast<std::size_t>(geometry_.rowPadding);
  const bool halfByteAtEnd = geometry_.encoding == Encoding::Mono12Packed && geometry_.width % 2 == 1;
  // n is reduced first so that the product cannot overflow for large frame numbers.
  std::uint32_t start = static_cast<std::uint32_t>((13 * (n % kPatternPeriod)) % kPatternPeriod);
  for (int y = 0; y < geometry_.height; ++y) {
    std::memcpy(dst, rowSource(start), rowBytes_);
    // With an odd width the last byte's upper half holds bits of the next pattern pixel, which
    // must be cleared.
    if (halfByteAtEnd) dst[rowBytes_ - 1] &= 0x0F;
    if (padding != 0) std::memset(dst + rowBytes_, kPaddingByte, padding);
    dst += rowBytes_ + padding;
    start += 7;
    if (start >= kPatternPeriod) start -= kPatternPeriod;
  }
}

}  // namespace lumrake::simcam
