// The build metadata shared by the version command, the state document and
// the stream headers. Needs no JSON value type.
#pragma once

#include <string>

#include "base/format.hpp"
#include "base/json_writer.hpp"

namespace lumrake::types {

// Build metadata; JSON keys "version", "build_time", "git_url", "git_hash",
// "camera" in that order.
struct BuildMeta {
  std::string Version;
  base::Time BuildTime;
  std::string GitURL;
  std::string GitHash;
  std::string Camera;
};
void WriteJson(base::JsonWriter& w, const BuildMeta& meta);

}  // namespace lumrake::types
