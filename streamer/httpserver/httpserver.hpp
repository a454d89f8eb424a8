// The HTTP control interface: seven exact paths mapped onto the operations
// of the acquisition controller, plus the status page and the monitor images
// of the last delivered frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "streamer/httpserver/listener.hpp"
#include "streamer/httpserver/middlewares.hpp"
#include "streamer/httpserver/request.hpp"
#include "streamer/monitor/frame.hpp"
#include "streamer/monitor/image.hpp"
#include "streamer/types/detector_config.hpp"

namespace lumrake::httpserver {

// The counters of the running or last acquisition, as GET /statistics
// answers them.
struct Statistics {
  bool running = false;
  std::int64_t framesSent = 0;
  std::int64_t framesLost = 0;
  std::int64_t bytesSent = 0;
  std::optional<std::chrono::system_clock::time_point> started;  // the arm; none before the first
  double durationSeconds = 0;
  double sendWaitSeconds = 0;
  std::optional<double> compressionRatio;  // none when not compressed
  std::int64_t receivers = 0;              // connected now
};

// Everything the control interface may ask of the controller. Operations
// are called from the request threads, several at once; the controller does
// its own locking.
class Application {
 public:
  virtual ~Application() = default;
  virtual base::Error Arm() = 0;
  virtual base::Result<types::Config> Configuration() = 0;
  virtual base::Error Configure(const types::Config& config) = 0;
  virtual std::string GetUserImageAppendix() = 0;
  virtual base::Error Reset() = 0;
  virtual base::Error RunCommands(std::vector<std::string> commands) = 0;
  virtual base::Error SetUserImageAppendix(std::string appendix) = 0;
  // The state name and the text of its error ("" when there is none).
  virtual std::pair<std::string, std::string> State() = 0;
  virtual base::Error Stop() = 0;
  virtual httpserver::Statistics Statistics() = 0;
};

// Bodies of the JSON routes (/configuration, /commands) above this are
// refused with 413 from their declared length, before they are read; real
// configurations are a few KiB. Reading and checking a document costs about
// 30 times its size in memory, so this also bounds a request's memory.
inline constexpr std::uint64_t kMaxJsonBodyBytes = 4ull << 20;
// The controller's bound on the user image appendix. A longer PUT body with a
// declared length reaches the controller cut to this + 1 bytes, so that it
// refuses it with its own message without the rest being read.
inline constexpr std::uint64_t kMaxAppendixBodyBytes = 102400;

// The body limit of each route; the default for every other path.
BodyLimit RouteBodyLimit(std::string_view path);

class HttpServer {
 public:
  // Opens nothing; ServeForever does. Without a monitor the monitor images
  // answer as while no frame has been delivered.
  HttpServer(std::int64_t controlPort, std::shared_ptr<Application> application, types::BuildMeta buildMeta,
             std::shared_ptr<monitor::LastFrameSource> monitor = nullptr)
      : controlPort_(controlPort),
        application_(std::move(application)),
        buildMeta_(std::move(buildMeta)),
        monitor_(std::move(monitor)) {}

  // Listens on ":controlPort" (all interfaces, or ListenAddress) and serves
  // until the listener fails; returns that failure, e.g. the bind error of a
  // taken port, at once.
  base::Error ServeForever();

  // Set before ServeForever. The numeric IPv4 or IPv6 address to listen on;
  // empty for all interfaces.
  std::string ListenAddress;
  // Set before ServeForever. Runs before routing for every request (access
  // control); none when empty.
  Middleware Guard;
  // Connection cap and time-outs; call before ServeForever.
  void SetConnectionLimits(const ConnectionLimits& limits) { listener_.SetConnectionLimits(limits); }

  // The port being served (0 until listening); with controlPort 0 the
  // system picks it. For tests.
  std::uint16_t ListeningPort() const { return listener_.Port(); }
  // Ends ServeForever and waits for the open connections to close; also
  // before ServeForever, which then returns at once. The service calls it
  // when it shuts down.
  void Shutdown() { listener_.Shutdown(); }

  // The handlers, each answering one request.
  void StateHandler(ResponseWriter& w, const Request& r);
  // GET /statistics: one object with exactly the keys running, frames_sent,
  // frames_lost, bytes_sent, started (RFC 3339 UTC, or null before the first
  // arm), duration_s, frames_per_second, megabytes_per_second (10^6 bytes),
  // send_wait_s, compression_ratio (null when not compressed), receivers.
  void StatisticsHandler(ResponseWriter& w, const Request& r);
  void ArmHandler(ResponseWriter& w, const Request& r);
  void StopHandler(ResponseWriter& w, const Request& r);
  void ResetHandler(ResponseWriter& w, const Request& r);
  void CommandsHandler(ResponseWriter& w, const Request& r);
  void ConfigurationHandler(ResponseWriter& w, const Request& r);
  void ReadConfigurationHandler(ResponseWriter& w, const Request& r);
  void WriteConfigurationHandler(ResponseWriter& w, const Request& r);
  void UserImageAppendixHandler(ResponseWriter& w, const Request& r);
  void ReadUserImageAppendixHandler(ResponseWriter& w, const Request& r);
  void WriteUserImageAppendixHandler(ResponseWriter& w, const Request& r);
  // GET only (else 405). Decoding and encoding happen on request, while the
  // connection waits, on a helper thread at the lowest priority.
  void StatusPageHandler(ResponseWriter& w, const Request& r);
  void MonitorImageHandler(ResponseWriter& w, const Request& r);
  void MonitorPreviewHandler(ResponseWriter& w, const Request& r);

 private:
  std::int64_t controlPort_;
  std::shared_ptr<Application> application_;
  const types::BuildMeta buildMeta_;
  std::shared_ptr<monitor::LastFrameSource> monitor_;  // may be null
  Listener listener_;
};

// Reads the body of POST /commands: a JSON array of texts (null reads as
// an empty list); only the first JSON value is read.
base::Result<std::vector<std::string>> ReadCommandList(std::string_view body);

// t in RFC 3339 UTC with milliseconds: "2026-12-15T11:43:11.123Z".
std::string FormatUtc(std::chrono::system_clock::time_point t);

// Limits of the preview's query parameters.
inline constexpr std::int64_t kMaxPreviewSide = 4096;

// Reads the query of GET /monitor/preview.png from a request target
// ("/path?max=256&low=1&high=99"): max a whole number from 1 to
// kMaxPreviewSide, low and high numbers from 0 to 100 with low below high;
// absent ones keep their defaults. Any other name, a repeated name or a bad
// value is an error naming it.
base::Result<monitor::PreviewOptions> ReadPreviewQuery(std::string_view target);

}  // namespace lumrake::httpserver
