// PNG of an 8-bit grayscale picture, written with libpng into memory.
#pragma once

#include <string>

#include "base/error.hpp"
#include "streamer/monitor/image.hpp"

namespace lumrake::monitor {

// One non-interlaced 8-bit grayscale PNG of the picture (width and height
// at least 1). Fails with "could not write PNG: <libpng's message>".
base::Result<std::string> EncodePng(const Gray8& picture);

}  // namespace lumrake::monitor
