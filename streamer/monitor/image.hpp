// Decoding a kept frame into pixels, and the 8-bit preview of them: scaled
// down by box averaging, contrast stretched between two percentiles.
//
// Everything here runs on request, in the asking thread; nothing touches the
// frame path.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "streamer/monitor/frame.hpp"

namespace lumrake::monitor {

// Grayscale pixels, row after row, each a little-endian unsigned value of
// bytesPerPixel bytes.
struct Image {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int bytesPerPixel = 0;     // 1, 2 or 4
  base::SharedBytes pixels;  // exactly width * height * bytesPerPixel bytes
};

// Bytes per pixel of an encoding that can be shown: Mono8 1, Mono12 and
// Mono16 2, Mono32 4; 0 for any other (Mono12Packed among them).
int BytesPerPixel(std::string_view encoding);

// The frame's pixels. An uncompressed frame shares its data (no copy); a
// compressed one is decompressed into a new buffer.
// Errors: "cannot show pixel encoding \"E\"", "cannot show a frame of WxH"
// (a side not in 1..1048576), "frame data of WxH E should be N bytes, is M"
// and "could not decompress frame: %w".
base::Result<Image> Decode(const Frame& frame);

// The preview's size: (width, height) unchanged when the larger side is at
// most maxSide, else scaled so that the larger side is maxSide and the
// other round(side * maxSide / larger), at least 1. maxSide must be >= 1.
std::pair<std::int64_t, std::int64_t> PreviewSize(std::int64_t width, std::int64_t height, std::int64_t maxSide);

// The image scaled to outWidth x outHeight (each at most the image's side,
// at least 1): output pixel (i, j) is the mean, rounded down, of the source
// pixels in columns [i*W/outWidth, (i+1)*W/outWidth) and rows
// [j*H/outHeight, (j+1)*H/outHeight), with integer division. Row after row.
std::vector<std::uint32_t> BoxMean(const Image& image, std::int64_t outWidth, std::int64_t outHeight);

// The p-th percentile (0 <= p <= 100) of values by nearest rank: the value
// at index floor(p / 100 * (n - 1) + 0.5) of the values sorted ascending.
// values must not be empty; their order is changed.
std::uint32_t Percentile(std::vector<std::uint32_t>& values, double p);

// The 8-bit value of v stretched between lo and hi: 0 at or below lo, 255
// at or above hi, else (v - lo) * 255 / (hi - lo) rounded half up.
std::uint8_t Stretch(std::uint32_t v, std::uint32_t lo, std::uint32_t hi);

struct PreviewOptions {
  std::int64_t maxSide = 512;  // 1 or more
  double low = 0.5;            // percentiles, 0 <= low < high <= 100
  double high = 99.5;
};

// An 8-bit grayscale picture, row after row.
struct Gray8 {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The image at PreviewSize, by BoxMean, each pixel stretched between the
// low and high percentiles of the scaled pixels.
Gray8 Preview(const Image& image, const PreviewOptions& options);

}  // namespace lumrake::monitor
