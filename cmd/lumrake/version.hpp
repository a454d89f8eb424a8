// The version sub-command's output, written to any stream.
#pragma once

#include <ostream>

#include "base/error.hpp"
#include "streamer/types/build_meta.hpp"

namespace lumrake::cmd {

// Five "%-12s %s" lines (Version, Build time, Git URL, Git hash, Camera),
// or with structured one compact JSON line. A build time that cannot be
// written as RFC 3339 fails the JSON form, and then nothing is written.
base::Error WriteVersion(std::ostream& out, const types::BuildMeta& meta, bool structured);

}  // namespace lumrake::cmd
