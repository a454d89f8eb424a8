// The serve sub-command: stream endpoint, camera, HTTP control server, in
// that order, so a client that reaches the control port always finds the
// camera open and the stream bound; and, on SIGTERM or SIGINT, the way back:
// control server, acquisition, camera.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "cmd/lumrake/commands.hpp"
#include "cmd/lumrake/serve_options.hpp"
#include "cmd/lumrake/shutdown.hpp"
#include "streamer/andor3/andor3.hpp"
#include "streamer/httpserver/httpserver.hpp"
#include "streamer/monitor/frame_keeper.hpp"
#include "streamer/streamer/heartbeater.hpp"
#include "streamer/streamer/streamer_zmq.hpp"

namespace lumrake::cmd {

// The HTTP server refuses an appendix body the controller would refuse too,
// with its own answer; the two limits are one.
static_assert(httpserver::kMaxAppendixBodyBytes == andor3::kMaxUserImageAppendix,
              "the HTTP server's appendix limit differs from the controller's");

namespace {

using Controller = ::lumrake::andor3::Controller;

// The controller as the HTTP layer sees it. The controller does not depend
// on the HTTP layer; this is the only place the two meet.
class ControllerApplication final : public httpserver::Application {
 public:
  ControllerApplication(std::shared_ptr<Controller> controller, std::shared_ptr<streamer::StreamerZmq> endpoint)
      : controller_(std::move(controller)), endpoint_(std::move(endpoint)) {}

  base::Error Arm() override { return controller_->Arm(); }
  base::Result<types::Config> Configuration() override { return controller_->Configuration(); }
  base::Error Configure(const types::Config& config) override { return controller_->Configure(config); }
  std::string GetUserImageAppendix() override { return controller_->GetUserImageAppendix(); }
  base::Error Reset() override { return controller_->Reset(); }
  base::Error RunCommands(std::vector<std::string> commands) override { return controller_->RunCommands(commands); }
  base::Error SetUserImageAppendix(std::string appendix) override {
    return controller_->SetUserImageAppendix(std::move(appendix));
  }
  std::pair<std::string, std::string> State() override { return controller_->State(); }
  base::Error Stop() override { return controller_->Stop(); }
  httpserver::Statistics Statistics() override {
    const andor3::Statistics c = controller_->Statistics();
    httpserver::Statistics out{
        .running = c.running,
        .framesSent = c.framesSent,
        .framesLost = c.framesLost,
        .bytesSent = c.bytesSent,
        .started = c.started,
        .durationSeconds = c.durationSeconds,
        .sendWaitSeconds = c.sendWaitSeconds,
        .compressionRatio = c.compressionRatio,
        .receivers = endpoint_->Receivers(),
        .seriesMessages = c.seriesMessages,
        .seriesId = c.series ? std::optional(c.series->id) : std::nullopt,
        .seriesUniqueId = c.series ? c.series->uniqueId : std::string(),
    };
    out.receiverStats = receiverStats();
    return out;
  }
  std::optional<httpserver::Metrics> Metrics() override {
    const andor3::LifetimeCounters c = controller_->Lifetime();
    const streamer::SendQueueNow queue = endpoint_->QueueNow();
    return httpserver::Metrics{
        .framesSentTotal = c.framesSent,
        .framesLostTotal = c.framesLost,
        .bytesSentTotal = c.bytesSent,
        .acquisitionsCompleted = c.acquisitionsCompleted,
        .acquisitionsStopped = c.acquisitionsStopped,
        .acquisitionsFailed = c.acquisitionsFailed,
        .sendWaitSecondsTotal = static_cast<double>(c.sendWaitNanos) / 1e9,
        .framesInFlight = queue.frames,
        .sendQueueBytes = queue.bytes,
        .receiverStats = receiverStats(),
    };
  }

 private:
  // Each data port's receiver and counts; none with one data port, whose
  // answers stay as they were.
  std::vector<httpserver::ReceiverStatistics> receiverStats() {
    std::vector<httpserver::ReceiverStatistics> out;
    if (endpoint_->Placement().receivers == 1) return out;
    for (const streamer::ReceiverStats& r : endpoint_->ReceiverStatistics()) {
      out.push_back({.index = r.index,
                     .port = r.port,
                     .connected = r.connected,
                     .framesSent = r.framesSent,
                     .bytesSent = r.bytesSent});
    }
    return out;
  }

  std::shared_ptr<Controller> controller_;
  std::shared_ptr<streamer::StreamerZmq> endpoint_;
};

// Seconds to nanoseconds without a range check: a value too large for the
// duration wraps (computed unsigned, where overflow is defined) instead of
// being undefined behaviour.
std::chrono::nanoseconds HeartbeatInterval(std::int64_t seconds) {
  std::uint64_t nanos = static_cast<std::uint64_t>(seconds) * 1'000'000'000ull;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

// The service's objects live until the process ends, whichever way serve
// returns: the endpoint's background tasks never end.
void KeepForLifeOfProcess(std::shared_ptr<void> object) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::move(object));
}

// What the signal watcher and serve share.
struct ShutdownState {
  std::mutex mutex;
  bool requested = false;                          // guarded by mutex
  std::shared_ptr<httpserver::HttpServer> server;  // guarded by mutex; set once serving starts
  base::OneShot httpClosed;  // fired once the control server is closed and its requests have ended
};

// Runs on its own thread after the first termination signal.
void RequestShutdown(ShutdownState& state) {
  std::shared_ptr<httpserver::HttpServer> server;
  {
    std::lock_guard lock(state.mutex);
    state.requested = true;
    server = state.server;
  }
  if (server) server->Shutdown();
  state.httpClosed.Fire();
}

bool ShutdownRequested(ShutdownState& state) {
  std::lock_guard lock(state.mutex);
  return state.requested;
}

// How long the end of the service waits for the stream's last messages to
// leave, well within kShutdownBound.
constexpr std::chrono::milliseconds kStreamLinger = std::chrono::seconds(5);

// The rest of the way out, once no request can reach the controller any
// more: end the acquisition (its receiver gets the end-of-series message),
// close the camera, finalise the library, let the stream's last messages
// leave.
base::Error ShutDown(Controller& controller, streamer::StreamerZmq& endpoint) {
  if (base::Error err = controller.Stop()) LOG("shutdown: no acquisition to stop: {}", err);
  base::Error closeErr = controller.Close();
  if (base::Error err = endpoint.Close(kStreamLinger)) LOG("shutdown: {}", err);
  if (closeErr) return closeErr;
  LOG("service stopped: camera closed, Andor SDK finalised");
  return base::Error();
}

}  // namespace

base::Error serve(const ServeOptions& options, const types::BuildMeta& buildMeta) {
  const std::int64_t controlPort = options.controlPort;
  const std::int64_t dataPort = options.dataPort;
  const std::int64_t metaPort = options.metaPort;
  // Before any thread starts, so that only the watcher takes them.
  if (base::Error err = BlockTerminationSignals()) return err;
  // The listen address and the token are filled in once known.
  base::Result<httpserver::HttpServerOptions> httpOptions =
      MakeHttpServerOptions(HttpFlags{.maxConnections = options.httpMaxConnections,
                                      .maxConnectionsPerClient = options.httpMaxConnectionsPerClient,
                                      .requestTimeoutSeconds = options.httpRequestTimeoutSeconds,
                                      .idleTimeoutSeconds = options.httpIdleTimeoutSeconds,
                                      .allowedHosts = options.allowedHosts},
                            controlPort, "", "");
  if (!httpOptions) return httpOptions.error();
  LOG("starting service with build meta; version: {}, build time: {}, git hash: {}", buildMeta.Version,
      base::FormatTime(buildMeta.BuildTime), buildMeta.GitHash);

  // A queue below one MiB, or one too large to count in bytes, is a typo.
  constexpr std::int64_t kMaxSendQueueMiB = std::int64_t{1} << 40;
  if (options.sendQueueMiB < 1 || options.sendQueueMiB > kMaxSendQueueMiB) {
    return base::Errorf("invalid send queue size {} MiB: must be 1 to {}", options.sendQueueMiB, kMaxSendQueueMiB);
  }

  constexpr std::int64_t kMaxCameraBuffers = 1000;
  if (options.cameraBuffers < 1 || options.cameraBuffers > kMaxCameraBuffers) {
    return base::Errorf("invalid number of camera buffers {}: must be 1 to {}", options.cameraBuffers,
                        kMaxCameraBuffers);
  }

  if (base::Error err = CheckFanout(options.receivers, options.receiverBlock, dataPort, metaPort, controlPort)) {
    return err;
  }

  base::Result<std::vector<streamer::AddressRange>> dataAllow = ParseDataAllow(options.dataAllow);
  if (!dataAllow) return dataAllow.error();

  base::Result<std::string> listenAddress = ResolveListenAddress(options.listenAddress);
  if (!listenAddress) return listenAddress.error();
  if (!listenAddress->empty()) {
    if (*listenAddress == options.listenAddress) {
      LOG("listening on {} only", *listenAddress);
    } else {
      LOG("listening on {} only ({})", *listenAddress, options.listenAddress);
    }
  }
  std::string token;
  if (!options.tokenFile.empty()) {
    base::Result<std::string> read = ReadTokenFile(options.tokenFile);
    if (!read) return read.error();
    token = std::move(*read);
    LOG("access control: every request but GET and HEAD needs the bearer token of {}", base::Quote(options.tokenFile));
  }

  auto shutdown = std::make_shared<ShutdownState>();
  KeepForLifeOfProcess(shutdown);
  if (base::Error err = StartTerminationWatch([shutdown] { RequestShutdown(*shutdown); })) return err;

  streamer::EndpointOptions endpointOptions{.listenAddress = *listenAddress,
                                            .sendQueueBytes = options.sendQueueMiB << 20,
                                            .dataAllow = std::move(*dataAllow),
                                            .receivers = options.receivers,
                                            .receiverBlock = options.receiverBlock};
  if (options.heartbeat) {
    endpointOptions.heartbeater = std::make_shared<streamer::Heartbeater>(
        streamer::HeartbeaterOptions{.interval = HeartbeatInterval(options.heartbeatIntervalSeconds)});
  }
  std::shared_ptr<streamer::StreamerZmq> endpoint =
      std::make_shared<streamer::StreamerZmq>(dataPort, metaPort, endpointOptions);
  KeepForLifeOfProcess(endpoint);
  if (base::Error err = endpoint->Bind()) return err;

  // The controller sends through the frame keeper, which remembers the last
  // delivered frame for the monitor routes.
  auto frameKeeper = std::make_shared<monitor::FrameKeeper>(endpoint);
  std::shared_ptr<Controller> controller = std::make_shared<andor3::Controller>(
      frameKeeper, andor3::ControllerOptions{.cameraBuffers = static_cast<int>(options.cameraBuffers),
                                             .sendQueueBytes = endpointOptions.sendQueueBytes,
                                             .seriesMessages = options.seriesMessages,
                                             .fanout = endpoint->Placement()});
  KeepForLifeOfProcess(controller);
  if (base::Error err = controller->Open()) return base::Wrapf(err, "unable to open Andor3 camera");

  httpOptions->listenAddress = *listenAddress;
  httpOptions->token = std::move(token);
  std::shared_ptr<httpserver::HttpServer> server = std::make_shared<httpserver::HttpServer>(
      std::move(*httpOptions), std::make_shared<ControllerApplication>(controller, endpoint), buildMeta, frameKeeper);
  KeepForLifeOfProcess(server);
  bool serving;
  {
    std::lock_guard lock(shutdown->mutex);
    shutdown->server = server;
    serving = !shutdown->requested;
  }
  if (serving) {
    if (options.receivers == 1) {
      LOG("serving control port {} and data port {} and meta port {}", controlPort, dataPort, metaPort);
    } else {
      LOG("serving control port {} and data ports {} to {} and meta port {} ({} receivers, frames dealt in blocks of "
          "{})",
          controlPort, dataPort, dataPort + options.receivers - 1, metaPort, options.receivers, options.receiverBlock);
    }
    // A signal from now on stops the server, also before it listens, when
    // ServeForever returns at once.
    base::Error err = server->ServeForever();
    if (!ShutdownRequested(*shutdown)) return base::Wrapf(err, "unable to run HTTP server on port {}", controlPort);
  }
  shutdown->httpClosed.Wait();
  return ShutDown(*controller, *endpoint);
}

}  // namespace lumrake::cmd
