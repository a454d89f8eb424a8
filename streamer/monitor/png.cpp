#include "streamer/monitor/png.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

namespace lumrake::monitor {

namespace {

// What the libpng callbacks reach: the output and libpng's error message.
struct Output {
  std::string bytes;
  char error[256] = {};
};

void Append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<Output*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), length);
}

void Flush(png_structp) {}

void OnError(png_structp png, png_const_charp message) {
  auto* out = static_cast<Output*>(png_get_error_ptr(png));
  std::strncpy(out->error, message ? message : "unknown error", sizeof out->error - 1);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp, which must not cross C++ objects with
// destructors: this function holds only plain values. Returns false with
// out.error set on failure.
bool Write(png_structp png, png_infop info, const Gray8& picture, Output& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, Append, Flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A preview is asked for often and looked at once: favour speed.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_write_info(png, info);
  const png_byte* row = picture.pixels.data();
  for (std::int64_t y = 0; y < picture.height; ++y, row += picture.width) {
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

base::Result<std::string> EncodePng(const Gray8& picture) {
  Output out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, OnError, OnWarning);
  if (!png) return base::Fail(base::Error::New("could not write PNG: out of memory"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return base::Fail(base::Error::New("could not write PNG: out of memory"));
  }
  out.bytes.reserve(static_cast<std::size_t>(picture.width * picture.height) / 2 + 1024);
  const bool ok = Write(png, info, picture, out);
  png_destroy_write_struct(&png, &info);
  if (!ok) return base::Fail(base::Errorf("could not write PNG: {}", out.error));
  return std::move(out.bytes);
}

}  // namespace lumrake::monitor
