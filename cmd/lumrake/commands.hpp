// The actions of the sub-commands, wired up by main.
#pragma once

#include <cstdint>
#include <string>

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
  // IPv4 or IPv6 address or host name of the three ports; "" for all
  // interfaces.
  std::string listenAddress;
  // File holding the token that changing requests must present; "" for
  // no access control.
  std::string tokenFile;
};

// Runs the service: stream endpoint, camera, HTTP control server, until the
// server fails (returns its error) or SIGTERM/SIGINT ends it: then the
// running acquisition is stopped as POST /stop does, the camera closed and
// the vendor library finalised, and it returns no error (or the close's).
base::Error serve(const ServeOptions& options, const types::BuildMeta& buildMeta);

// Lists the attached cameras by index and model.
base::Error devices();

// Prints every feature of one camera as a table or as indented JSON.
base::Error configdump(std::int64_t deviceIndex, bool structured, bool showAll);

}  // namespace lumrake::cmd
