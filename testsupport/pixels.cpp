/*
 * Generates the expected pixel pattern from position and frame number, serialises it into bytes,
 * and identifies a frame by regenerating candidates until one is equal.
 */
#include "testsupport/pixels.hpp"

#include <cstddef>

namespace lumrake::testsupport {

std::uint32_t PixelBase(std::uint32_t i) {
  std::uint32_t h = i * 2654435761u;
  h ^= h >> 13;
  h *= 2246822519u;
  h ^= h >> 16;
  // Ranges from 200 to at most 200 + 63 * 48 + 15 = 3239, so it fits in 12 bits.
  return 200 + (i % 64) * 48 + h % 16;
}

std::uint32_t PixelValue(std::uint32_t x, std::uint32_t y, std::uint32_t n) {
  // Each term reduced first, so that no sum wraps for any 32-bit input.
  const std::uint64_t i = (std::uint64_t{x} + 7 * std::uint64_t{y} + 13 * std::uint64_t{n}) % kPixelPeriod;
  return PixelBase(static_cast<std::uint32_t>(i));
}

std::vector<std::uint8_t> ExpectedFrame(int width, int height, std::uint32_t n, int bytesPerPixel) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
              static_cast<std::size_t>(bytesPerPixel));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t v = PixelValue(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), n);
      // Low byte first: 2698 (0x0A8A) gives 8A, 0A, then zeros when pixels take 4 bytes.
      for (int b = 0; b < bytesPerPixel; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
  }
  return out;
}

std::uint32_t MatchFrame(const std::vector<std::uint8_t>& data, int width, int height, std::uint32_t from,
                         int bytesPerPixel, std::uint32_t window) {
  // The lowest match wins. Frames 4093 apart are identical, so the window must stay below that for
  // a unique answer.
  for (std::uint32_t k = from; k < from + window; ++k) {
    if (ExpectedFrame(width, height, k, bytesPerPixel) == data) return k;
  }
  return 0;
}

}  // namespace lumrake::testsupport
