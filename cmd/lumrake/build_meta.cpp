/*
 * Supplies the build's text values, from a generated header where there is one and from a fixed
 * literal otherwise, so that the code compiles either way; NewBuildMeta then turns such values
 * into a record and reports a build time that is no number.
 */
#include "cmd/lumrake/build_meta.hpp"

#include "cli/flags.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"

#if __has_include("cmd/lumrake/build_meta_values.hpp")
#include "cmd/lumrake/build_meta_values.hpp"
#define LUMRAKE_VALUE(name) ::lumrake::cmd::generated::name
#else
#define LUMRAKE_VALUE(name) ""
#endif

namespace lumrake::cmd {

const std::string_view buildMetaVersion = "0.1.0";
const std::string_view buildMetaBuildTime = LUMRAKE_VALUE(kBuildTime);
const std::string_view buildMetaGitURL = LUMRAKE_VALUE(kGitURL);
const std::string_view buildMetaGitHash = LUMRAKE_VALUE(kGitHash);

namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  // Without this return, a text of nothing but white space would call substr at npos, which
  // throws.
  if (first == std::string_view::npos) return "";
  auto last = s.find_last_not_of(kSpace);
  // For " ab \n" first is 1 and last is 2, so the length is 2.
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

base::Result<types::BuildMeta> NewBuildMeta(std::string_view version, std::string_view buildTime,
                                            std::string_view gitURL, std::string_view gitHash) {
  if (buildTime.empty()) buildTime = "0";
  auto seconds = cli::ParseInt(buildTime, 10);
  if (!seconds) return base::Fail(base::Wrapf(seconds.error(), "could not convert '{}' to number", buildTime));
  return types::BuildMeta{
      .Version = trimSpace(version),
      .BuildTime = base::Time::FromUnixSeconds(*seconds),
      .GitURL = trimSpace(gitURL),
      .GitHash = trimSpace(gitHash),
      .Camera = std::string(andor3sdk::Camera),
  };
}

}  // namespace lumrake::cmd
