/*
 * Checks decoding and preview scaling against answers worked out by hand. Pixels and MakeImage
 * turn plain numbers into little-endian buffers, which the tests feed to Decode, BoxMean and
 * Preview. The decoding tests compare bytes, buffer addresses and exact error texts; the
 * arithmetic tests pin down rounding, uneven boxes and values near the 32-bit limit. The last test
 * runs the whole preview and uses BoxMean and Stretch, tested separately above it, to compute what
 * it expects.
 */
#include "streamer/monitor/image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "bitshuffle/lz4.hpp"

namespace lumrake::monitor {
namespace {

// Little-endian bytes of values, each bytesPerPixel wide.
std::shared_ptr<const base::Bytes> Pixels(const std::vector<std::uint32_t>& values, int bytesPerPixel) {
  // Bytes above bytesPerPixel are dropped, so a value too wide for its pixel is cut to its low
  // bytes: 0x1234 at one byte per pixel is stored as 0x34.
  auto out = std::make_shared<base::Bytes>(values.size() * bytesPerPixel);
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (int b = 0; b < bytesPerPixel; ++b) (*out)[i * bytesPerPixel + b] = (values[i] >> (8 * b)) & 0xff;
  }
  return out;
}

Image MakeImage(std::int64_t w, std::int64_t h, const std::vector<std::uint32_t>& values, int bytesPerPixel = 2) {
  return Image{w, h, bytesPerPixel, Pixels(values, bytesPerPixel)};
}

TEST(DecodeTest, SharesPlainDataAndDecompressesCompressedData) {
  struct Case {
    const char* encoding;
    int bytes;
    bool compressed;
  } cases[] = {
      {"Mono16", 2, false}, {"Mono12", 2, true}, {"Mono32", 4, false}, {"Mono32", 4, true}, {"Mono8", 1, true}};
  std::vector<std::uint32_t> values(40 * 30);
  // Multiplying by a large odd constant and dropping the low 8 bits spreads the index over all
  // four bytes, so a swapped or lost byte shows up in the comparison.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint32_t>(i * 2654435761u >> 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + (c.compressed ? " compressed" : " plain"));
    std::vector<std::uint32_t> masked = values;
    // The 4-byte mask is written out because shifting a 32-bit one by 32 is undefined. For 2 bytes
    // the mask is (1 << 16) - 1 = 65535, so the Mono12 case also carries values above 12 bits and
    // must get them back unchanged.
    for (auto& v : masked) v &= c.bytes == 4 ? 0xffffffffu : (1u << (8 * c.bytes)) - 1;
    auto raw = Pixels(masked, c.bytes);
    Frame frame{7, 40, 30, 123, c.compressed, c.encoding, raw};
    // raw stays the expected result in both branches; here frame.data alone is replaced by the
    // compressed stream.
    if (c.compressed) {
      auto packed = bitshuffle::CompressLZ4(*raw, c.bytes, 0);
      ASSERT_TRUE(packed) << packed.error().message();
      frame.data = std::make_shared<const base::Bytes>(std::move(*packed));
    }
    auto image = Decode(frame);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, 40);
    EXPECT_EQ(image->height, 30);
    EXPECT_EQ(image->bytesPerPixel, c.bytes);
    EXPECT_EQ(base::Bytes(image->pixels.begin(), image->pixels.end()), *raw);
    if (!c.compressed) {
      EXPECT_EQ(image->pixels.data(), raw->data()) << "plain data must be shared, not copied";
    }
  }
}

TEST(DecodeTest, RefusesWhatItCannotShow) {
  // Eight bytes fit 2 x 2 pixels of two bytes. The 0x2 case would need 0 bytes, so its expected
  // text also shows that the sides are checked before the data length. The length cases need 2 * 3
  // * 2 = 12 and 2 * 2 * 4 = 16 bytes.
  auto four = std::make_shared<const base::Bytes>(8);
  struct Case {
    Frame frame;
    const char* error;
  } cases[] = {
      {{1, 2, 2, 0, false, "Mono12Packed", four}, "cannot show pixel encoding \"Mono12Packed\""},
      {{1, 2, 2, 0, false, "", four}, "cannot show pixel encoding \"\""},
      {{1, 0, 2, 0, false, "Mono16", four}, "cannot show a frame of 0x2"},
      {{1, 2, 3, 0, false, "Mono16", four}, "frame data of 2x3 Mono16 should be 12 bytes, is 8"},
      {{1, 2, 2, 0, false, "Mono32", four}, "frame data of 2x2 Mono32 should be 16 bytes, is 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto image = Decode(c.frame);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), c.error);
  }
}

// In the 30 x 20 case with max 4 the short side is 20 * 4 / 30 = 2.67, rounded to 3. In the 1000 x
// 3 case with max 10 it is 0.03, which rounds to 0 and is raised to 1. The 100 x 50 case shows
// that small images are not enlarged.
TEST(PreviewTest, SizeKeepsTheAspectWithTheLargerSideAtMax) {
  struct Case {
    std::int64_t w, h, max, wantW, wantH;
  } cases[] = {
      {2560, 2160, 512, 512, 432}, {2160, 2560, 512, 432, 512}, {100, 50, 512, 100, 50}, {512, 512, 512, 512, 512},
      {1000, 3, 10, 10, 1},        {3, 1000, 10, 1, 10},        {30, 20, 4, 4, 3},       {2560, 2160, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} max {}", c.w, c.h, c.max));
    EXPECT_EQ(PreviewSize(c.w, c.h, c.max), std::make_pair(c.wantW, c.wantH));
  }
}

TEST(PreviewTest, BoxMeanAveragesUnevenBoxesRoundingDown) {
  // 5 x 3: columns split [0,2) [2,5), rows [0,1) [1,3).
  const std::vector<std::uint32_t> values = {
      1,  2,  3,  4,  5,   //
      10, 20, 30, 40, 50,  //
      11, 21, 31, 41, 51,
  };
  // The values all fit in one byte, so the three pixel widths must give the same means. The lower
  // boxes sum to 62 and 243, and 62 / 4 = 15.5 and 243 / 6 = 40.5 round down to 15 and 40.
  for (int bytes : {1, 2, 4}) {
    SCOPED_TRACE(bytes);
    EXPECT_THAT(BoxMean(MakeImage(5, 3, values, bytes), 2, 2),
                testing::ElementsAre(1, 4, (10 + 20 + 11 + 21) / 4, (30 + 40 + 50 + 31 + 41 + 51) / 6));
  }
  // Full size is the identity; large 32-bit values do not overflow the sums.
  EXPECT_EQ(BoxMean(MakeImage(5, 3, values), 5, 3), values);
  // The sum is four times 4294967295 less 2, so the exact mean is 4294967294.5 and the result ends
  // in 4. A 32-bit sum would wrap long before that.
  EXPECT_THAT(BoxMean(MakeImage(2, 2, {4294967295u, 4294967295u, 4294967293u, 4294967295u}, 4), 1, 1),
              testing::ElementsAre(4294967294u));
}

TEST(PreviewTest, PercentileByNearestRank) {
  std::vector<std::uint32_t> ramp(101);
  std::iota(ramp.rbegin(), ramp.rend(), 0u);  // 100 down to 0: order must not matter
  struct Case {
    double p;
    std::uint32_t want;
  } cases[] = {{0, 0}, {0.5, 1}, {0.49, 0}, {50, 50}, {99.5, 100}, {99.4, 99}, {100, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    // Percentile reorders its argument, so each case works on a fresh copy of the descending ramp.
    std::vector<std::uint32_t> values = ramp;
    EXPECT_EQ(Percentile(values, c.p), c.want);
  }
  // With one value n - 1 is 0, so the index is floor(0.5) = 0 whatever p is.
  std::vector<std::uint32_t> one = {42};
  EXPECT_EQ(Percentile(one, 99.5), 42u);
}

// Halves round up: 15 in [10, 20] gives 5 * 255 / 10 = 127.5, hence 128. When lo equals hi the two
// end rules decide without a division: 5 gives 0 and 6 gives 255. The last case needs a product
// wider than 32 bits.
TEST(PreviewTest, StretchMapsTheRangeOntoEightBits) {
  struct Case {
    std::uint32_t v, lo, hi;
    std::uint8_t want;
  } cases[] = {
      {0, 10, 20, 0},
      {10, 10, 20, 0},
      {20, 10, 20, 255},
      {4000000000u, 10, 20, 255},
      {15, 10, 20, 128},
      {11, 10, 20, 26},
      {1, 0, 2, 128},
      {1, 0, 3, 85},
      {5, 5, 5, 0},
      {6, 5, 5, 255},
      {2147483648u, 0, 4294967295u, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} in [{}, {}]", c.v, c.lo, c.hi));
    EXPECT_EQ(Stretch(c.v, c.lo, c.hi), c.want);
  }
}

TEST(PreviewTest, StretchesTheScaledImageBetweenItsPercentiles) {
  // 40 x 20 ramp along x with two hot pixels; scaled to 8 x 4 each box is
  // 5 x 5 and the box means of a row run 2, 7, ..., 37 (+ 100 per row).
  std::vector<std::uint32_t> values(40 * 20);
  for (int y = 0; y < 20; ++y) {
    // y / 5 is constant within a box, so the row term passes through the averaging unchanged and
    // the mean of x decides the rest: columns 0 to 4 average 2.
    for (int x = 0; x < 40; ++x) values[y * 40 + x] = x + 100 * (y / 5);
  }
  const Image image = MakeImage(40, 20, values);
  Gray8 full = Preview(image, {8, 0, 100});
  ASSERT_EQ(full.width, 8);
  ASSERT_EQ(full.height, 4);
  // Percentiles 0 and 100 are the smallest and largest box means: 2 and 337.
  EXPECT_EQ(full.pixels.front(), 0);
  EXPECT_EQ(full.pixels.back(), 255);
  EXPECT_EQ(full.pixels[1], Stretch(7, 2, 337));
  // Index 8 + 3 is the second row's fourth box: columns 15 to 19 average 17, plus 100 for the row.
  EXPECT_EQ(full.pixels[8 + 3], Stretch(117, 2, 337));

  // low 25 / high 75 over 32 values: ranks 8 and 23 of the sorted means.
  std::vector<std::uint32_t> means = BoxMean(image, 8, 4);
  std::sort(means.begin(), means.end());
  // Rank 8 is the first mean of the second row, 102, and rank 23 the last of the third row, 237.
  // The top row therefore falls below lo and the bottom row above hi.
  const std::uint32_t lo = means[8], hi = means[23];
  Gray8 clipped = Preview(image, {8, 25, 75});
  // The comparison goes pixel by pixel, so it needs the means in image order and not the sorted
  // list.
  const std::vector<std::uint32_t> unsorted = BoxMean(image, 8, 4);
  for (std::size_t i = 0; i < unsorted.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clipped.pixels[i], Stretch(unsorted[i], lo, hi));
  }
  EXPECT_EQ(clipped.pixels.front(), 0);
  EXPECT_EQ(clipped.pixels.back(), 255);
}

}  // namespace
}  // namespace lumrake::monitor
