// The program's command line: the four sub-commands with their options,
// arguments and actions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/cli.hpp"
#include "streamer/types/build_meta.hpp"

namespace lumrake::cmd {

// The lumrake command line; each action keeps its own copy of buildMeta.
std::unique_ptr<cli::Cli> NewApp(const types::BuildMeta& buildMeta);

// configdump's device index: the first argument as a decimal integer (sign
// allowed, so +1 and 01 are both 1). Fails with "must supply <device-id>"
// or "'<word>' is not a valid device id: parsing ...".
base::Result<std::int64_t> parseDeviceID(const std::vector<std::string>& args);

}  // namespace lumrake::cmd
