// Baseline TIFF of a grayscale image, written with libtiff into memory.
#pragma once

#include <string>

#include "base/error.hpp"
#include "streamer/monitor/image.hpp"

namespace lumrake::monitor {

// One uncompressed little-endian ("II") TIFF: a single strip of the image's
// rows, minimum-is-black grayscale, unsigned samples of 8, 16 or 32 bits
// (bytesPerPixel * 8). Fails with "could not write TIFF: <libtiff's message>".
base::Result<std::string> EncodeTiff(const Image& image);

}  // namespace lumrake::monitor
