// A run of bytes: frame data, compressed streams, stream message parts.
#pragma once

#include <cstdint>
#include <vector>

namespace lumrake::base {

using Bytes = std::vector<std::uint8_t>;

}  // namespace lumrake::base
