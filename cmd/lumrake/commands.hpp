// The actions of the sub-commands, wired up by main.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "streamer/types/detector_config.hpp"

namespace lumrake::cmd {

// Prints the build metadata as five aligned lines, or as one JSON line.
base::Error version(const types::BuildMeta& buildMeta, bool structured);

// The options of the serve sub-command, as parsed from its flags.
struct ServeOptions {
  std::int64_t controlPort = 22000;
  std::int64_t dataPort = 22001;
  std::int64_t metaPort = 22002;
  bool heartbeat = false;
  std::int64_t heartbeatIntervalSeconds = 10;
  // HTTP clients: open connections at most, seconds to send a request,
  // seconds a persistent connection may stay idle.
  std::int64_t httpMaxConnections = 1000;
  std::int64_t httpRequestTimeoutSeconds = 30;
  std::int64_t httpIdleTimeoutSeconds = 60;
};

// Runs the service: stream endpoint, camera, HTTP control server. Returns
// only with an error.
base::Error serve(const ServeOptions& options, const types::BuildMeta& buildMeta);

// Lists the attached cameras by index and model.
base::Error devices();

// Prints every feature of one camera as a table or as indented JSON.
base::Error configdump(std::int64_t deviceIndex, bool structured, bool showAll);

}  // namespace lumrake::cmd
