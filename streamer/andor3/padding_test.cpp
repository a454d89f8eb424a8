/*
 * Tests the copying and the in-place removal of padding on buffers whose bytes count up from 0, so
 * an expected byte tells the offset it came from. Bad input goes through both variants and must
 * give the same message, and for good input the copy serves as the reference for the in-place
 * result.
 */
#include "streamer/andor3/padding.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace lumrake::andor3 {
namespace {

// The values wrap to 0 after 255, so bytes 256 apart look alike in the larger buffers.
base::Bytes iota(std::size_t n) {
  base::Bytes b(n);
  std::iota(b.begin(), b.end(), 0);
  return b;
}

TEST(RemovePaddingTest, KeepsThePackedPartOfEveryRow) {
  const base::Bytes buffer = iota(20);
  auto packed = removePadding(buffer, 4, 2, 10, 2);
  ASSERT_TRUE(packed) << packed.error().message();
  // Bytes 8 and 9 are the first row's padding; 18 and 19 follow the last row.
  EXPECT_EQ(*packed, (base::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17}));
}

TEST(RemovePaddingTest, NeverReadsPastTheBuffer) {
  // The last row needs only its packed length: 10 + 8 = 18 bytes suffice.
  auto exact = removePadding(iota(18), 4, 2, 10, 2);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 16u);

  struct Case {
    const char* label;
    std::size_t size;
    std::int64_t width, height, stride, bpp;
    std::string want;
  };
  // The 64 × 32 case needs 31 × 144 + 64 × 2 = 4592 bytes. In the overflowing one a row of 2^41
  // bytes still fits in 64 bits, but 2^40 such rows do not.
  const Case cases[] = {
      {"one byte short", 17, 4, 2, 10, 2, "frame buffer too short: need 18 bytes, got 17"},
      {"empty buffer", 0, 4, 2, 10, 2, "frame buffer too short: need 18 bytes, got 0"},
      {"area of interest smaller than the sensor", 1000, 64, 32, 144, 2,
       "frame buffer too short: need 4592 bytes, got 1000"},
      {"negative width", 100, -4, 2, 10, 2, "invalid frame geometry: width -4, height 2, stride 10, bytes per pixel 2"},
      {"overflowing geometry", 100, 1LL << 40, 1LL << 40, 10, 2,
       "invalid frame geometry: width 1099511627776, height 1099511627776, stride 10, bytes per pixel 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = removePadding(iota(c.size), c.width, c.height, c.stride, c.bpp);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    base::Bytes buffer = iota(c.size);
    auto inPlace = removePaddingInPlace(buffer, c.width, c.height, c.stride, c.bpp);
    ASSERT_FALSE(inPlace);
    EXPECT_EQ(inPlace.error().message(), c.want);
  }
}

// In place, the packed rows end up at the start of the buffer exactly as a
// copy would have them, for strides far from and close to the row length.
TEST(RemovePaddingTest, InPlaceMatchesTheCopy) {
  struct Case {
    std::int64_t width, height, stride, bpp;
  };
  // Stride 9 moves rows of 8 bytes by a single byte per row, so source and target overlap. Strides
  // 12 and 10 for rows of 12 and 10 bytes, and the single row, take the early return for packed
  // frames.
  const Case cases[] = {{4, 3, 10, 2}, {4, 5, 9, 2}, {64, 32, 144, 2}, {3, 4, 12, 4}, {8, 1, 20, 2}, {5, 3, 10, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " stride " << c.stride);
    // The 7 extra bytes stand for data after the last row, which must not reach the result.
    base::Bytes buffer = iota(static_cast<std::size_t>(c.height * c.stride + 7));
    // The copy has to come first, since the in-place call overwrites the buffer both start from.
    auto copied = removePadding(buffer, c.width, c.height, c.stride, c.bpp);
    ASSERT_TRUE(copied);
    auto packed = removePaddingInPlace(buffer, c.width, c.height, c.stride, c.bpp);
    ASSERT_TRUE(packed) << packed.error().message();
    ASSERT_EQ(*packed, static_cast<std::int64_t>(copied->size()));
    EXPECT_EQ(base::Bytes(buffer.begin(), buffer.begin() + *packed), *copied);
  }
  // 40 bytes exceed the 2 × 6 + 8 = 20 needed, so the length check passes and the stride alone
  // causes the refusal.
  base::Bytes overlapping = iota(40);
  auto refused = removePaddingInPlace(overlapping, 4, 3, 6, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "row stride 6 shorter than a row of 8 bytes");
}

TEST(RemovePaddingTest, ZeroRowsGiveNothing) {
  auto got = removePadding({}, 4, 0, 10, 2);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace lumrake::andor3
