// The encoders, read back with the libraries' own readers.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "streamer/monitor/png.hpp"
#include "streamer/monitor/tiff.hpp"

namespace lumrake::monitor {
namespace {

TEST(TiffTest, WritesEachSampleSizeAsItIsReadBack) {
  for (int bytes : {1, 2, 4}) {
    SCOPED_TRACE(bytes);
    const std::int64_t w = 7, h = 5;  // odd sizes: no row or strip alignment to hide behind
    auto pixels = std::make_shared<base::Bytes>(w * h * bytes);
    // 37 is odd and the largest buffer has 7 * 5 * 4 = 140 bytes, so no value repeats within it
    // (11, 48, 85 and so on) and a swapped byte or shifted row shows.
    for (std::size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto tiff = EncodeTiff(Image{w, h, bytes, pixels});
    ASSERT_TRUE(tiff) << tiff.error().message();
    ASSERT_GE(tiff->size(), 8u);
    EXPECT_EQ(tiff->substr(0, 4), std::string("II*\0", 4));  // little-endian, classic TIFF

    char path[] = "/tmp/lumrake-tiff-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // libtiff opens the file.
    std::ofstream(path, std::ios::binary).write(tiff->data(), static_cast<std::streamsize>(tiff->size()));
    TIFF* t = TIFFOpen(path, "r");
    ASSERT_NE(t, nullptr);
    // TIFFGetField takes untyped pointers, so the widths of these variables must match the tags:
    // 32 bits for the two sizes, 16 for the others.
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0, format = 0, photometric = 0, compression = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
    EXPECT_EQ(bits, bytes * 8);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(format, SAMPLEFORMAT_UINT);
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(compression, COMPRESSION_NONE);
    base::Bytes back(pixels->size());
    for (std::uint32_t y = 0; y < height; ++y) {
      // Rows are packed without padding: row 3 of the 2-byte image starts at 3 * 7 * 2 = 42.
      ASSERT_EQ(TIFFReadScanline(t, back.data() + y * w * bytes, y), 1);
    }
    EXPECT_EQ(back, *pixels);
    EXPECT_EQ(TIFFReadDirectory(t), 0) << "one image only";
    TIFFClose(t);
    std::remove(path);
  }
}

TEST(PngTest, WritesGrayPixelsAsTheyAreReadBack) {
  struct Case {
    std::int64_t w, h;
  } cases[] = {{1, 1}, {13, 7}, {512, 432}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    Gray8 picture{c.w, c.h, std::vector<std::uint8_t>(c.w * c.h)};
    // The i / 13 term keeps the rows apart: at width 512, one row advances i * 7 by 3584, a
    // multiple of 256, so without the term all rows would be equal.
    for (std::size_t i = 0; i < picture.pixels.size(); ++i)
      picture.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
    auto png = EncodePng(picture);
    ASSERT_TRUE(png) << png.error().message();

    png_image image;
    // libpng's simplified reader needs the struct zeroed and the version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size())) << image.message;
    EXPECT_EQ(image.width, c.w);
    EXPECT_EQ(image.height, c.h);
    EXPECT_EQ(image.format, PNG_FORMAT_GRAY);
    std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(image));
    // A row stride of 0 stands for packed rows, so back can be compared with the pixels directly.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(back, picture.pixels);
  }
}

TEST(PngTest, ReportsLibpngsRefusal) {
  auto png = EncodePng(Gray8{0, 3, {}});
  ASSERT_FALSE(png);
  EXPECT_TRUE(png.error().message().starts_with("could not write PNG: ")) << png.error().message();
  // Only the prefix is pinned; the reason after it is the library's own text, so the test just
  // asks that there is some.
  EXPECT_GT(png.error().message().size(), std::string("could not write PNG: ").size());
}

}  // namespace
}  // namespace lumrake::monitor
