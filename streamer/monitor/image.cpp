/*
 * Turns a frame record into a small 8-bit grey picture. Decode comes first: it rejects encodings
 * and sizes it cannot handle, unpacks compressed data and yields an Image whose byte count matches
 * its dimensions. Preview then shrinks that image by averaging boxes of pixels, picks a dark and a
 * bright limit from the averages and maps each average between them to 0..255. The averaging reads
 * pixels without bounds checks, so it relies on the size check in Decode. No state is kept between
 * calls.
 */
#include "streamer/monitor/image.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include "bitshuffle/lz4.hpp"

namespace lumrake::monitor {

namespace {

// With both sides at most 2^20, a frame has at most 2^40 pixels and 2^42 bytes, so the 64-bit
// products in Decode cannot overflow.
constexpr std::int64_t kMaxSide = 1 << 20;

static_assert(std::endian::native == std::endian::little, "frame pixels are little-endian and read as they are");

// Adds one source row to the running column sums; the caller clears them between output rows.
// memcpy is used because the bytes need not be aligned for Pixel.
template <typename Pixel>
void AddRow(const std::uint8_t* row, std::int64_t width, const std::vector<std::int64_t>& column,
            std::vector<std::uint64_t>& sums) {
  for (std::int64_t x = 0; x < width; ++x) {
    Pixel v;
    std::memcpy(&v, row + x * sizeof(Pixel), sizeof(Pixel));
    sums[column[x]] += v;
  }
}

}  // namespace

// 0 means unsupported, which Decode turns into an error. Names must match exactly, so
// "Mono12Packed" gives 0.
int BytesPerPixel(std::string_view encoding) {
  if (encoding == "Mono8") return 1;
  if (encoding == "Mono12" || encoding == "Mono16") return 2;
  if (encoding == "Mono32") return 4;
  return 0;
}

base::Result<Image> Decode(const Frame& frame) {
  const int bytes = BytesPerPixel(frame.pixelEncoding);
  if (bytes == 0) return base::Fail(base::Errorf("cannot show pixel encoding \"{}\"", frame.pixelEncoding));
  if (frame.width < 1 || frame.width > kMaxSide || frame.height < 1 || frame.height > kMaxSide) {
    return base::Fail(base::Errorf("cannot show a frame of {}x{}", frame.width, frame.height));
  }
  // Uncompressed pixels stay shared with the frame; only decompression replaces them with a new
  // buffer.
  Image image{frame.width, frame.height, bytes, frame.data};
  const std::int64_t count = frame.width * frame.height;
  const std::uint64_t want = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(bytes);
  if (frame.lz4Compression) {
    base::Result<base::Bytes> raw = bitshuffle::DecompressLZ4(frame.data.span(), bytes, count);
    if (!raw) return base::Fail(base::Wrapf(raw.error(), "could not decompress frame"));
    image.pixels = std::make_shared<const base::Bytes>(std::move(*raw));
  }
  // Checked for both paths: a 4x3 Mono16 frame must come to 24 bytes.
  if (image.pixels.size() != want) {
    return base::Fail(base::Errorf("frame data of {}x{} {} should be {} bytes, is {}", frame.width, frame.height,
                                   frame.pixelEncoding, want, image.pixels.size()));
  }
  return image;
}

// Never enlarges. The larger side becomes maxSide and the other is rounded to nearest, but to no
// less than 1: with maxSide 1000, 4000x3000 gives 1000x750 and 5000x2 gives 1000x1.
std::pair<std::int64_t, std::int64_t> PreviewSize(std::int64_t width, std::int64_t height, std::int64_t maxSide) {
  const std::int64_t larger = std::max(width, height);
  if (larger <= maxSide) return {width, height};
  auto side = [&](std::int64_t s) { return std::max<std::int64_t>(1, (s * maxSide + larger / 2) / larger); };
  return {side(width), side(height)};
}

// Each output side must be between 1 and the source side, as PreviewSize yields; otherwise a box
// could be empty and the mean would divide by zero.
std::vector<std::uint32_t> BoxMean(const Image& image, std::int64_t outWidth, std::int64_t outHeight) {
  const std::int64_t w = image.width, h = image.height;
  // The output column of every source column, and the width of each box.
  std::vector<std::int64_t> column(static_cast<std::size_t>(w));
  std::vector<std::int64_t> boxWidth(static_cast<std::size_t>(outWidth));
  // Boxes meet without gaps or overlap, though widths may differ by one: 10 columns into 4 have
  // edges 0, 2, 5, 7, 10.
  for (std::int64_t i = 0; i < outWidth; ++i) {
    const std::int64_t from = i * w / outWidth, to = (i + 1) * w / outWidth;
    boxWidth[i] = to - from;
    for (std::int64_t x = from; x < to; ++x) column[x] = i;
  }
  std::vector<std::uint32_t> out(static_cast<std::size_t>(outWidth * outHeight));
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(outWidth));
  const std::uint8_t* pixels = image.pixels.data();
  const std::int64_t rowBytes = w * image.bytesPerPixel;
  for (std::int64_t j = 0; j < outHeight; ++j) {
    const std::int64_t from = j * h / outHeight, to = (j + 1) * h / outHeight;
    std::fill(sums.begin(), sums.end(), 0);
    for (std::int64_t y = from; y < to; ++y) {
      const std::uint8_t* row = pixels + y * rowBytes;
      switch (image.bytesPerPixel) {
        case 1:
          AddRow<std::uint8_t>(row, w, column, sums);
          break;
        case 2:
          AddRow<std::uint16_t>(row, w, column, sums);
          break;
        default:
          AddRow<std::uint32_t>(row, w, column, sums);
          break;
      }
    }
    const std::uint64_t rows = static_cast<std::uint64_t>(to - from);
    for (std::int64_t i = 0; i < outWidth; ++i) {
      // Division rounds down: a box of 1, 2, 2, 2 gives 1.
      out[j * outWidth + i] = static_cast<std::uint32_t>(sums[i] / (rows * static_cast<std::uint64_t>(boxWidth[i])));
    }
  }
  return out;
}

std::uint32_t Percentile(std::vector<std::uint32_t>& values, double p) {
  const double n = static_cast<double>(values.size() - 1);
  auto k = static_cast<std::size_t>(std::floor(p / 100 * n + 0.5));
  k = std::min(k, values.size() - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// Rounds to nearest by doubling both terms: 200 between 100 and 300 gives 51200 / 400 = 128. When
// lo equals hi the early returns cover every v, so range is never 0.
std::uint8_t Stretch(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  if (v <= lo) return 0;
  if (v >= hi) return 255;
  const std::uint64_t range = hi - lo;
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(v - lo) * 510 + range) / (2 * range));
}

Gray8 Preview(const Image& image, const PreviewOptions& options) {
  const auto [w, h] = PreviewSize(image.width, image.height, options.maxSide);
  std::vector<std::uint32_t> scaled = BoxMean(image, w, h);
  // Percentile works on a copy because scaled must keep its pixel order for the output.
  std::vector<std::uint32_t> order = scaled;
  const std::uint32_t lo = Percentile(order, options.low);
  const std::uint32_t hi = Percentile(order, options.high);
  Gray8 out{w, h, std::vector<std::uint8_t>(scaled.size())};
  for (std::size_t i = 0; i < scaled.size(); ++i) out.pixels[i] = Stretch(scaled[i], lo, hi);
  return out;
}

}  // namespace lumrake::monitor
