// The serve options that need more than parsing: the listen address and the
// access token, each turned into what the service uses before anything is
// bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumrake::cmd {

// The numeric address the control, data and meta ports listen on: "" (all
// interfaces) for "", the address itself for an IPv4 or IPv6 address, and
// the first address a host name resolves to (IPv4 or IPv6, as the system
// orders them), so that all three ports share it. Fails with
// `could not resolve listen address "name": <resolver's reason>`.
base::Result<std::string> ResolveListenAddress(std::string_view text);

// A token file larger than this is refused.
inline constexpr std::size_t kMaxTokenFileBytes = 4096;

// The token held in the file at path, without surrounding white space.
// Fails with `could not read token file "path": <reason>` or
// `token file "path" holds no token`, or, for white space or other
// characters outside visible ASCII inside the token,
// `token file "path": the token must be one word of visible ASCII
// characters`. The token never appears in an error.
base::Result<std::string> ReadTokenFile(const std::string& path);

}  // namespace lumrake::cmd
