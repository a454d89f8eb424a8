// The simulated camera's pixel values, computed independently of the
// simulator's own frame generator, for tests that check frames byte by byte.
//
// Frame n (counted from 1 since the acquisition started, dropped frames
// included) holds at column x, row y (within the AOI) the value
// base((x + 7y + 13n) mod 4093), where, in wrapping 32-bit arithmetic,
//   h = i * 2654435761;  h ^= h >> 13;  h *= 2246822519;  h ^= h >> 16;
//   base(i) = 200 + (i mod 64) * 48 + (h mod 16).
#pragma once

#include <cstdint>
#include <vector>

namespace lumrake::testsupport {

// The period of the pixel pattern.
inline constexpr std::uint32_t kPixelPeriod = 4093;

// base(i) for i in [0, kPixelPeriod).
std::uint32_t PixelBase(std::uint32_t i);

// The value at column x, row y of frame n.
std::uint32_t PixelValue(std::uint32_t x, std::uint32_t y, std::uint32_t n);

// Frame n as delivered without row padding: width × height pixels, row after
// row, each little-endian in bytesPerPixel bytes (2 for Mono12 and Mono16, 4
// for Mono32).
std::vector<std::uint8_t> ExpectedFrame(int width, int height, std::uint32_t n, int bytesPerPixel);

// The frame number k in [from, from + window) whose pixels data holds (the
// camera drops frames under load, which skips numbers), or 0 when none does.
std::uint32_t MatchFrame(const std::vector<std::uint8_t>& data, int width, int height, std::uint32_t from,
                         int bytesPerPixel, std::uint32_t window = 50);

}  // namespace lumrake::testsupport
