/*
 * Prints the build metadata as padded text or as one JSON line, with standard output as the
 * sub-command's stream.
 */
#include "cmd/lumrake/version.hpp"

#include <fmt/format.h>

#include <iostream>

#include "base/format.hpp"
#include "base/json_writer.hpp"
#include "cmd/lumrake/commands.hpp"

namespace lumrake::cmd {

base::Error WriteVersion(std::ostream& out, const types::BuildMeta& meta, bool structured) {
  if (structured) {
    base::JsonWriter w;
    types::WriteJson(w, meta);
    // The whole text is built before out is touched, so a failure cannot leave half a line.
    auto json = w.Finish();
    if (!json) return json.error();
    out << *json << '\n';
    return {};
  }
  // The label is padded to 12 characters: "Camera:" gets five spaces, then one more before its
  // value.
  out << fmt::format("{:<12} {}\n", "Version:", meta.Version)
      << fmt::format("{:<12} {}\n", "Build time:", base::FormatTime(meta.BuildTime))
      << fmt::format("{:<12} {}\n", "Git URL:", meta.GitURL) << fmt::format("{:<12} {}\n", "Git hash:", meta.GitHash)
      << fmt::format("{:<12} {}\n", "Camera:", meta.Camera);
  return {};
}

base::Error version(const types::BuildMeta& buildMeta, bool structured) {
  return WriteVersion(std::cout, buildMeta, structured);
}

}  // namespace lumrake::cmd
