// The actions of the sub-commands, wired up by main.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "streamer/types/build_meta.hpp"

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
  // -series-messages: a start message before every acquisition's first
  // frame, the series' id in every header, its counts in the end message.
  bool seriesMessages = false;
  // IPv4 or IPv6 address or host name of the three ports; "" for all
  // interfaces.
  std::string listenAddress;
  // File holding the token that changing requests must present; "" for
  // no access control.
  std::string tokenFile;
  // Most MiB of frames queued for the receiver; at it, the acquisition loop
  // waits and the camera's own buffers take the rest. At least 1.
  std::int64_t sendQueueMiB = 1024;
  // Buffers lent to the camera per acquisition, each one image size.
  std::int64_t cameraBuffers = 2;
  // HTTP clients: open connections at most, seconds to send a request,
  // seconds a persistent connection may stay idle.
  std::int64_t httpMaxConnections = 1000;
  std::int64_t httpRequestTimeoutSeconds = 30;
  std::int64_t httpIdleTimeoutSeconds = 60;
  // Open connections from one client address at most; 0 for a quarter of
  // httpMaxConnections.
  std::int64_t httpMaxConnectionsPerClient = 0;
  // -allowed-hosts as given: comma-separated names a request's Host may
  // give besides the service's own address; "" for no Host check.
  std::string allowedHosts;
  // -data-allow as given: comma-separated IPv4/IPv6 addresses and CIDR
  // networks the data port lets receivers in from; "" for every address.
  std::string dataAllow;
  // -receivers: data ports from dataPort on, one receiver each (1 to 64);
  // -receiver-block: consecutive frames dealt to one receiver (at least 1).
  std::int64_t receivers = 1;
  std::int64_t receiverBlock = 1;
};

// Runs the service: stream endpoint, camera, HTTP control server, until the
// server fails (returns its error) or SIGTERM/SIGINT ends it: then the
// running acquisition is stopped as POST /stop does, the camera closed and
// the vendor library finalised, and it returns no error (or the close's).
base::Error serve(const ServeOptions& options, const types::BuildMeta& buildMeta);

// The options of the record sub-command, as parsed from its flags.
struct RecordOptions {
  std::string address;  // of the data port, e.g. tcp://localhost:22001
  std::string dir = ".";
  std::string prefix = "series";
  std::int64_t series = 0;  // stop after this many series; 0 never
  std::int64_t timeoutSeconds = 60;
  std::int64_t flushSeconds = 1;  // the longest time frames wait to be flushed to the disk; 0 after every frame
  bool quiet = false;
  // This recorder's place among the receivers of a stream without start
  // messages (a start message's place wins).
  std::int64_t receiverIndex = 0;
  std::int64_t receivers = 1;
  std::int64_t receiverBlock = 1;
};

// Receives the stream and writes one HDF5 file per series until the
// requested number of series ended or SIGINT/SIGTERM arrived (the open file
// is then closed as incomplete). Fails when recording cannot go on, and at
// the end when a series was incomplete.
base::Error record(const RecordOptions& options);

// Lists the attached cameras by index and model.
base::Error devices();

// Prints every feature of one camera as a table or as indented JSON.
base::Error configdump(std::int64_t deviceIndex, bool structured, bool showAll);

}  // namespace lumrake::cmd
