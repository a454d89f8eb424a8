// The values that describe the build, and the BuildMeta record made of them.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "streamer/types/build_meta.hpp"

namespace lumrake::cmd {

// The release number.
extern const std::string_view buildMetaVersion;
// Supplied by the build: decimal seconds since the Unix epoch, the source
// repository's address and the revision; empty when the build has none.
extern const std::string_view buildMetaBuildTime;
extern const std::string_view buildMetaGitURL;
extern const std::string_view buildMetaGitHash;

// The record for these values: texts trimmed, the build time read as whole
// Unix seconds ("" meaning 0; not trimmed, so any stray character is an
// error), Camera the binding's camera family. Fails with
// "could not convert '<buildTime>' to number: parsing ...".
base::Result<types::BuildMeta> NewBuildMeta(std::string_view version, std::string_view buildTime,
                                            std::string_view gitURL, std::string_view gitHash);

}  // namespace lumrake::cmd
