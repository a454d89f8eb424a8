/*
 * Writes a TIFF into a string by giving libtiff file callbacks that work on a MemoryFile instead
 * of a disk file. EncodeTiff opens the handle, sets the tags, writes the pixels as one strip,
 * writes the directory and closes the handle before it takes the string. The callbacks and the
 * error handler share the same MemoryFile, so it must outlive the handle.
 */
#include "streamer/monitor/tiff.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace lumrake::monitor {

namespace {

// The file libtiff writes to: a growing string with a position.
struct MemoryFile {
  std::string bytes;
  // May lie beyond the end after a Seek: Read then returns 0 bytes, and Write fills the gap with
  // zeros.
  std::size_t at = 0;
  std::string error;  // libtiff's last error message
};

MemoryFile& File(thandle_t h) { return *static_cast<MemoryFile*>(h); }

tmsize_t Read(thandle_t h, void* buffer, tmsize_t size) {
  MemoryFile& f = File(h);
  // The inner min keeps the unsigned subtraction from wrapping when the position is past the end:
  // at 10 of 8 bytes, 8 - 8 leaves 0 to read.
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(size), f.bytes.size() - std::min(f.at, f.bytes.size()));
  if (n > 0) std::memcpy(buffer, f.bytes.data() + f.at, n);
  f.at += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t Write(thandle_t h, void* buffer, tmsize_t size) {
  MemoryFile& f = File(h);
  const std::size_t n = static_cast<std::size_t>(size);
  // Grows only when the write passes the end, so going back to overwrite earlier bytes, such as
  // the directory offset in the header, keeps what follows.
  if (f.bytes.size() < f.at + n) f.bytes.resize(f.at + n);
  std::memcpy(f.bytes.data() + f.at, buffer, n);
  f.at += n;
  return size;
}

toff_t Seek(thandle_t h, toff_t offset, int whence) {
  MemoryFile& f = File(h);
  // A negative offset arrives as a huge unsigned number, and the addition wraps to the right
  // place: 100 plus the unsigned form of -4 is 96.
  std::size_t base = whence == SEEK_CUR ? f.at : whence == SEEK_END ? f.bytes.size() : 0;
  f.at = base + static_cast<std::size_t>(offset);
  return f.at;
}

int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return File(h).bytes.size(); }
// Returning 0 says that mapping is not available, so libtiff goes through Read instead.
int Map(thandle_t, void**, toff_t*) { return 0; }
void Unmap(thandle_t, void*, toff_t) {}

int KeepError(TIFF*, void* file, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  // Each message replaces the one before, and text beyond 511 characters is cut off.
  static_cast<MemoryFile*>(file)->error = module && *module ? fmt::format("{}: {}", module, text) : text;
  return 1;  // handled: nothing goes to standard error
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

}  // namespace

base::Result<std::string> EncodeTiff(const Image& image) {
  MemoryFile file;
  file.bytes.reserve(image.pixels.size() + 512);
  // libtiff's own message wins; the given text is used when libtiff reported none.
  auto fail = [&file](std::string_view what) {
    return base::Fail(
        base::Errorf("could not write TIFF: {}", file.error.empty() ? what : std::string_view(file.error)));
  };

  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return fail("out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepError, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreWarning, nullptr);
  // "wl": write, little-endian.
  std::unique_ptr<TIFF, TiffClose> tiff(
      TIFFClientOpenExt("frame.tiff", "wl", &file, Read, Write, Seek, Close, Size, Map, Unmap, options.get()));
  if (!tiff) return fail("cannot open");
  TIFF* t = tiff.get();
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  // Rows per strip equal the height, which makes strip 0 the whole image and lets one write call
  // below carry all the pixels.
  if (!TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) || !TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) ||
      !TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(image.bytesPerPixel * 8)) ||
      !TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1)) ||
      !TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(SAMPLEFORMAT_UINT)) ||
      !TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK)) ||
      !TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_NONE)) ||
      !TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG)) ||
      !TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height)) {
    return fail("cannot set tags");
  }
  // Uncompressed, in the host's (little-endian) byte order: libtiff only
  // reads the buffer, although its signature takes it non-const.
  void* data = const_cast<std::uint8_t*>(image.pixels.data());
  if (TIFFWriteEncodedStrip(t, 0, data, static_cast<tmsize_t>(image.pixels.size())) < 0) {
    return fail("cannot write the pixels");
  }
  if (!TIFFWriteDirectory(t)) return fail("cannot write the directory");
  // Closing can still write, and TIFFClose returns no status, so the handle is closed before the
  // last look at file.error and before the bytes are moved out.
  tiff.reset();
  if (!file.error.empty()) return fail("");
  return std::move(file.bytes);
}

}  // namespace lumrake::monitor
