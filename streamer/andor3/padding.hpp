// Row padding removal for camera frame buffers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace lumrake::andor3 {

// The frame packed into height rows of width × bytesPerPixel bytes, row r
// taken from offset r × stride of buffer; whatever follows the last row
// (metadata the camera appends) is left out. Never reads past buffer: fails
// with "frame buffer too short: need %d bytes, got %d" when the buffer ends
// before the last row does, and rejects negative or overflowing geometry.
// Its length in bytes (width × bytesPerPixel × height), or the geometry
// error above.
base::Result<std::int64_t> packedSize(std::int64_t width, std::int64_t height, std::int64_t stride,
                                      std::int64_t bytesPerPixel);

// The same frame written into out, which must be exactly packedSize long
// (else "frame buffer of %d bytes for a frame of %d bytes"); allocates
// nothing.
base::Error removePaddingInto(std::span<const std::uint8_t> buffer, std::int64_t width, std::int64_t height,
                              std::int64_t stride, std::int64_t bytesPerPixel, std::span<std::uint8_t> out);

// The same frame packed at the start of buffer itself, rows moved forward
// (no copy elsewhere, nothing allocated); the packed length. Errors as
// removePaddingInto's for the geometry and a short buffer, and "row stride
// %d shorter than a row of %d bytes" when rows would overlap.
base::Result<std::int64_t> removePaddingInPlace(std::span<std::uint8_t> buffer, std::int64_t width, std::int64_t height,
                                                std::int64_t stride, std::int64_t bytesPerPixel);

base::Result<base::Bytes> removePadding(std::span<const std::uint8_t> buffer, std::int64_t width, std::int64_t height,
                                        std::int64_t stride, std::int64_t bytesPerPixel);

}  // namespace lumrake::andor3
