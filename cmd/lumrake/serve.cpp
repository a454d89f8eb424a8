// The serve sub-command: stream endpoint, camera, HTTP control server, in
// that order, so a client that reaches the control port always finds the
// camera open and the stream bound.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "cmd/lumrake/commands.hpp"
#include "streamer/andor3/andor3.hpp"
#include "streamer/httpserver/httpserver.hpp"
#include "streamer/streamer/heartbeater.hpp"
#include "streamer/streamer/streamer_zmq.hpp"

namespace lumrake::cmd {

namespace {

using Controller = ::lumrake::andor3::Controller;

// The controller as the HTTP layer sees it. The controller does not depend
// on the HTTP layer; this is the only place the two meet.
class controllerApplication final : public httpserver::andor3 {
 public:
  explicit controllerApplication(std::shared_ptr<Controller> controller)
      : controller_(std::move(controller)) {}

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

 private:
  std::shared_ptr<Controller> controller_;
};

// Seconds to nanoseconds without a range check: a value too large for the
// duration wraps (computed unsigned, where overflow is defined) instead of
// being undefined behaviour.
std::chrono::nanoseconds HeartbeatInterval(std::int64_t seconds) {
  std::uint64_t nanos = static_cast<std::uint64_t>(seconds) * 1'000'000'000ull;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

// The service's objects live until the process ends, whichever way serve
// returns: nothing is stopped or closed on the way out.
void KeepForLifeOfProcess(std::shared_ptr<void> object) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::move(object));
}

}  // namespace

base::Error serve(const ServeOptions& options, const types::BuildMeta& buildMeta) {
  const std::int64_t controlPort = options.controlPort;
  const std::int64_t dataPort = options.dataPort;
  const std::int64_t metaPort = options.metaPort;
  for (const auto& [flag, value] : {std::pair{"http-max-connections", options.httpMaxConnections},
                                    std::pair{"http-request-timeout", options.httpRequestTimeoutSeconds},
                                    std::pair{"http-idle-timeout", options.httpIdleTimeoutSeconds}}) {
    if (value < 1 || value > 1'000'000) return base::Errorf("invalid -{} {}: must be 1 to 1000000", flag, value);
  }
  LOG("starting service with build meta; version: {}, build time: {}, git hash: {}", buildMeta.Version,
      base::FormatTime(buildMeta.BuildTime), buildMeta.GitHash);

  std::shared_ptr<streamer::StreamerZmq> endpoint = streamer::NewStreamerZmq(dataPort, metaPort);
  KeepForLifeOfProcess(endpoint);
  if (options.heartbeat) {
    std::shared_ptr<streamer::heartBeater> heartBeater = streamer::NewHeartBeater();
    heartBeater->Interval = HeartbeatInterval(options.heartbeatIntervalSeconds);
    endpoint->Heartbeater = heartBeater;
  }
  if (base::Error err = endpoint->Bind()) return err;

  std::shared_ptr<Controller> controller = andor3::New(endpoint);
  KeepForLifeOfProcess(controller);
  if (base::Error err = controller->Open()) return base::Wrapf(err, "unable to open Andor3 camera");

  std::shared_ptr<httpserver::httpServer> server =
      httpserver::httpServer::New(controlPort, std::make_shared<controllerApplication>(controller), buildMeta);
  KeepForLifeOfProcess(server);
  server->SetConnectionLimits(httpserver::ConnectionLimits{
      .maxConnections = options.httpMaxConnections,
      .requestTimeout = std::chrono::seconds(options.httpRequestTimeoutSeconds),
      .idleTimeout = std::chrono::seconds(options.httpIdleTimeoutSeconds),
  });
  LOG("serving control port {} and data port {} and meta port {}", controlPort, dataPort, metaPort);

  if (base::Error err = server->ServeForever()) {
    return base::Wrapf(err, "unable to run HTTP server on port {}", controlPort);
  }
  return base::Error();
}

}  // namespace lumrake::cmd
