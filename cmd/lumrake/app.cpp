/*
 * Builds the command line: NewApp registers each sub-command, declares its options and installs an
 * action that turns the parsed values into a call of version, serve, devices, configdump or
 * record. Declaring an option yields a pointer, and the actions capture those pointers rather than
 * the values. They read through them only when they run, which has to be after the command line
 * was parsed. parseDeviceID converts configdump's positional argument before that action goes near
 * the camera library.
 */
#include "cmd/lumrake/app.hpp"

#include "cli/flags.hpp"
#include "cmd/lumrake/commands.hpp"

namespace lumrake::cmd {

// The empty check has to come first, since args[0] is read right after it. Only the spelling is
// judged here: "7" gives 7 even when no such camera is attached, and configdump finds that out
// when it opens the device. Further arguments are ignored.
base::Result<std::int64_t> parseDeviceID(const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail(base::Error::New("must supply <device-id>"));
  auto id = cli::ParseInt(args[0], 10);
  if (!id) return base::Fail(base::Wrapf(id.error(), "'{}' is not a valid device id", args[0]));
  return *id;
}

std::unique_ptr<cli::Cli> NewApp(const types::BuildMeta& buildMeta) {
  auto app = cli::New("lumrake");

  cli::SubCommand& versionCmd = app->AddSubCommand("version", "Outputs build version");
  bool* versionStructured = versionCmd.FlagSet.Bool("structured", false, "output build version as structured data");
  // The option is captured as a pointer and read inside the action; capturing its value here would
  // freeze the default, false, whatever the user typed.
  versionCmd.Action = [buildMeta, versionStructured](const std::vector<std::string>&) {
    return version(buildMeta, *versionStructured);
  };

  cli::SubCommand& serveCmd = app->AddSubCommand("serve", "Starts the server (main functionality)");
  std::int64_t* controlPort = serveCmd.FlagSet.Int("control-port", 22000, "Control port (HTTP)");
  std::int64_t* dataPort = serveCmd.FlagSet.Int("data-port", 22001, "Data port (Orvane ZMQ PUSH)");
  std::int64_t* metaPort = serveCmd.FlagSet.Int("meta-port", 22002, "Meta port (Orvane ZMQ PUB)");
  bool* heartbeat = serveCmd.FlagSet.Bool(
      "heartbeat", false, "Makes the streamer send heartbeat pulses. Can be good to keep networks alive");
  std::int64_t* heartbeatInterval =
      serveCmd.FlagSet.Int("heartbeat-interval", 10, "How often to send heartbea message in seconds");
  bool* seriesMessages = serveCmd.FlagSet.Bool(
      "series-messages", false,
      "Sends a start message before every acquisition's first frame, the series' id in every frame header and the "
      "series' counts in its end message");
  std::string* listenAddress = serveCmd.FlagSet.String(
      "listen-address", "",
      "Address (IPv4, IPv6 or host name) the control, data and meta ports listen on; empty: all interfaces");
  std::string* tokenFile = serveCmd.FlagSet.String(
      "token-file", "",
      "File holding the token every request but GET and HEAD must send as 'Authorization: Bearer <token>'");
  std::int64_t* cameraBuffers = serveCmd.FlagSet.Int(
      "camera-buffers", 2,
      "Fewest frame buffers lent to the camera (more when -send-queue-mb holds more), each one image in size "
      "(e.g. 11 MB at full frame)");
  // -camera-buffers counts images while this option counts MiB: at 11 MB an image, the default
  // 1024 MiB, about 1074 MB, has room for 97 images.
  std::int64_t* sendQueueMiB = serveCmd.FlagSet.Int(
      "send-queue-mb", 1024,
      "Most MiB of frames in flight, the camera's buffers included; when all of them wait for the receiver the "
      "camera drops frames");
  std::int64_t* httpMaxConnections = serveCmd.FlagSet.Int(
      "http-max-connections", 1000,
      "Open control connections at most; above it the longest idle one is closed to make room, and with none "
      "idle the new one is answered 503 and closed");
  std::int64_t* httpRequestTimeout = serveCmd.FlagSet.Int(
      "http-request-timeout", 30, "Seconds a control client has to send a request's headers and body");
  std::int64_t* httpIdleTimeout =
      serveCmd.FlagSet.Int("http-idle-timeout", 60, "Seconds an idle persistent control connection is kept open");
  // 0 is a marker, not a ban on connections: with the default -http-max-connections of 1000 it
  // stands for 250 per client.
  std::int64_t* httpMaxConnectionsPerClient = serveCmd.FlagSet.Int(
      "http-max-connections-per-client", 0,
      "Open control connections from one client address at most (0: a quarter of -http-max-connections); above "
      "it that client's longest idle connection is closed");
  std::string* allowedHosts = serveCmd.FlagSet.String(
      "allowed-hosts", "",
      "Comma-separated host names the control port answers to besides its own address; a request with another "
      "Host header gets 421. Empty: Host is not checked");
  std::string* dataAllow = serveCmd.FlagSet.String(
      "data-allow", "",
      "Comma-separated IPv4/IPv6 addresses or CIDR networks (e.g. 127.0.0.1,10.0.0.0/8) the data port lets "
      "receivers connect from; others are refused in their ZeroMQ handshake. Empty: every address");
  // Receivers count from 0 and the division drops the remainder. With -receivers 2 and
  // -receiver-block 3, frames 1 to 3 give 0 and go to receiver 0, frames 4 to 6 give 1 and go to
  // receiver 1, and frame 7 gives 6 / 3 = 2, which mod 2 is receiver 0 again.
  std::int64_t* receivers = serveCmd.FlagSet.Int(
      "receivers", 1,
      "Receivers the frames are dealt among (1 to 64), one on each data port from -data-port on; frame n goes to "
      "receiver ((n-1) / -receiver-block) mod N, every other message to all");
  std::int64_t* receiverBlock = serveCmd.FlagSet.Int(
      "receiver-block", 1, "Consecutive frames dealt to one receiver before the next one's turn (with -receivers)");
  // Capturing by value copies the option pointers and, although buildMeta is a reference
  // parameter, the whole object it refers to, so the action does not depend on the caller's
  // object.
  serveCmd.Action = [=](const std::vector<std::string>&) {
    // Every field is assigned from an option, so the defaults declared above win over those in
    // ServeOptions; change both to keep them in step. A new option needs a field, a declaration
    // above and an assignment here, or serve sees only the field's own default.
    ServeOptions options;
    options.controlPort = *controlPort;
    options.dataPort = *dataPort;
    options.metaPort = *metaPort;
    options.heartbeat = *heartbeat;
    options.heartbeatIntervalSeconds = *heartbeatInterval;
    options.seriesMessages = *seriesMessages;
    options.listenAddress = *listenAddress;
    options.tokenFile = *tokenFile;
    options.sendQueueMiB = *sendQueueMiB;
    options.cameraBuffers = *cameraBuffers;
    options.httpMaxConnections = *httpMaxConnections;
    options.httpRequestTimeoutSeconds = *httpRequestTimeout;
    options.httpIdleTimeoutSeconds = *httpIdleTimeout;
    options.httpMaxConnectionsPerClient = *httpMaxConnectionsPerClient;
    options.allowedHosts = *allowedHosts;
    options.dataAllow = *dataAllow;
    options.receivers = *receivers;
    options.receiverBlock = *receiverBlock;
    return serve(options, buildMeta);
  };

  cli::SubCommand& devicesCmd = app->AddSubCommand("devices", "List devices");
  devicesCmd.Action = [](const std::vector<std::string>&) { return devices(); };

  cli::SubCommand& dumpCmd = app->AddSubCommand("configdump", "Outputs all features for the given device");
  bool* dumpStructured = dumpCmd.FlagSet.Bool("structured", false, "output config as structured data");
  bool* showAll = dumpCmd.FlagSet.Bool("show-all", false, "include features that are not implemented");
  dumpCmd.AddArgument("device-id", "ID (index) of devices as given by the 'devices' command");
  // A bad id ends the command here, before configdump starts the camera library, so there is
  // nothing to close or finalise.
  dumpCmd.Action = [dumpStructured, showAll](const std::vector<std::string>& args) {
    auto id = parseDeviceID(args);
    if (!id) return id.error();
    return configdump(*id, *dumpStructured, *showAll);
  };

  cli::SubCommand& recordCmd = app->AddSubCommand("record", "Records the stream into one HDF5 file per series");
  std::string* recordDir = recordCmd.FlagSet.String("dir", ".", "folder of the files");
  std::string* recordPrefix = recordCmd.FlagSet.String("prefix", "series", "file names are <prefix>_<number>.h5");
  std::int64_t* recordSeries = recordCmd.FlagSet.Int("series", 0, "stop after this many series (0: until stopped)");
  std::int64_t* recordTimeout = recordCmd.FlagSet.Int(
      "timeout", 60, "seconds without any message after which an open series is cut short (0: never)");
  std::int64_t* recordFlushSeconds = recordCmd.FlagSet.Int(
      "flush-seconds", 1,
      "the longest time frames wait to be flushed to the disk, which a crash cannot take (0: after every frame)");
  bool* recordQuiet = recordCmd.FlagSet.Bool("q", false, "no progress line and no summaries");
  // The index counts from 0 and goes together with the two receiver values given to serve: as
  // index 1 of 2 with blocks of 1, this recorder's share is frames 2, 4, 6 and so on.
  std::int64_t* recordReceiverIndex = recordCmd.FlagSet.Int(
      "receiver-index", 0, "this recorder's index among the receivers (when the stream sends no start messages)");
  std::int64_t* recordReceivers =
      recordCmd.FlagSet.Int("receivers", 1, "the receivers the stream is shared by (serve -receivers)");
  std::int64_t* recordReceiverBlock =
      recordCmd.FlagSet.Int("receiver-block", 1, "consecutive frames per receiver (serve -receiver-block)");
  recordCmd.AddArgument("address", "the data port to connect to, e.g. tcp://localhost:22001");
  // The address is the one value taken from a positional argument; the others come from options,
  // whose defaults replace those in RecordOptions.
  recordCmd.Action = [=](const std::vector<std::string>& args) {
    RecordOptions options;
    options.address = args[0];
    options.dir = *recordDir;
    options.prefix = *recordPrefix;
    options.series = *recordSeries;
    options.timeoutSeconds = *recordTimeout;
    options.flushSeconds = *recordFlushSeconds;
    options.quiet = *recordQuiet;
    options.receiverIndex = *recordReceiverIndex;
    options.receivers = *recordReceivers;
    options.receiverBlock = *recordReceiverBlock;
    return record(options);
  };

  return app;
}

}  // namespace lumrake::cmd
