// The HTTP control interface: seven exact paths mapped onto the operations
// of the acquisition controller, plus the status page and the monitor images
// of the last delivered frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// One data port's receiver and what went to it since the service started,
// on a stream of several receivers.
struct ReceiverStatistics {
  std::int64_t index = 0;
  std::int64_t port = 0;
  bool connected = false;
  std::int64_t framesSent = 0;
  std::int64_t bytesSent = 0;
};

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
  std::int64_t receivers = 0;              // connected now, on all data ports
  // With several data ports: one entry per port, in index order; empty
  // with one (and then not shown).
  std::vector<ReceiverStatistics> receiverStats{};
  // With series messages on the stream: the running or last series' id and
  // unique id (none before the first series). Without, they are not shown.
  bool seriesMessages = false;
  std::optional<std::int64_t> seriesId{};
  std::string seriesUniqueId{};
};

// The service's counters over its whole life, as GET /metrics exposes them:
// totals never go down while the process runs.
struct Metrics {
  std::int64_t framesSentTotal = 0;
  std::int64_t framesLostTotal = 0;
  std::int64_t bytesSentTotal = 0;
  // Acquisitions that have ended, by how: all their frames sent (or ended by
  // the camera's own frame count), ended by POST /stop (or shutdown), failed.
  std::int64_t acquisitionsCompleted = 0;
  std::int64_t acquisitionsStopped = 0;
  std::int64_t acquisitionsFailed = 0;
  double sendWaitSecondsTotal = 0;
  // Now: frames handed to the network and not yet gone out, and their bytes.
  std::int64_t framesInFlight = 0;
  std::int64_t sendQueueBytes = 0;
  // With several data ports: each one's counts (Statistics::receiverStats);
  // empty with one.
  std::vector<ReceiverStatistics> receiverStats{};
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
  // The lifetime counters and gauges of GET /metrics; nullopt where the
  // application keeps none, and GET /metrics answers 503.
  virtual std::optional<httpserver::Metrics> Metrics() { return std::nullopt; }
};

// Bodies of the JSON routes (/configuration, /commands) above this are
// refused with 413 from their declared length, before they are read; real
// configurations are a few KiB.
inline constexpr std::uint64_t kMaxJsonBodyBytes = 4ull << 20;
// The controller's bound on the user image appendix. A longer PUT body with a
// declared length reaches the controller cut to this + 1 bytes, so that it
// refuses it with its own message without the rest being read.
inline constexpr std::uint64_t kMaxAppendixBodyBytes = 102400;

// The body limit of each route; the default for every other path.
BodyLimit RouteBodyLimit(std::string_view path);

class MonitorCache;

// The settings of an HttpServer, fixed when it is made. Each default is what
// `lumrake serve` uses unless a flag says otherwise.
struct HttpServerOptions {
  // The port to listen on; 0 lets the system pick one (ListeningPort).
  std::int64_t port = 22000;
  // The numeric IPv4 or IPv6 address to listen on; "" for all interfaces.
  std::string listenAddress;
  // The bearer token every request but GET and HEAD must carry
  // (BearerToken); "" for none. Without one anyone who reaches the port may
  // change things.
  std::string token;
  // Connections: the cap, each client address's share of it, the time to
  // send a request and the time an idle connection is kept
  // (ConnectionLimits says what each trades).
  ConnectionLimits connections;
  // Host names a request's Host header may give besides the service's own
  // address (SameOrigin); empty: Host is not checked. A name not listed gets
  // 421, which is what stops a web page that had its own name pointed at
  // this service (DNS rebinding) from reading it; list every name clients
  // use.
  std::vector<std::string> allowedHosts;
  // The parsed configuration document (POST /configuration) holds at most
  // this many JSON values (objects, arrays, numbers, texts, ...); more is
  // refused with 413 before anything is built. Each value costs about 100
  // bytes parsed, so this bounds a body's memory far below what 4 MiB of
  // "[]" would take (some 400 MiB); real documents hold a few hundred.
  std::int64_t maxConfigValues = 100'000;
  // The receiver_config object, written out as JSON, in bytes at most; more
  // is refused with 413. It is copied into every frame header, so a large
  // one costs the stream bandwidth on every frame.
  std::uint64_t maxReceiverConfigBytes = 1u << 20;
  // Blocks of at least this many bytes are taken from the system on their
  // own (glibc's M_MMAP_THRESHOLD, set for the whole process when serving
  // starts) and handed back the moment they are freed; 0 leaves glibc's own
  // setting. glibc's own moves the threshold up to the largest block freed so
  // far (4 MiB after one large body), after which such blocks stay in its
  // per-thread arenas: 100 parallel 4 MiB bodies then leave some 50 MiB
  // resident for good. Lower: more system calls and page faults for large
  // blocks (a monitor image, a pool growing by a frame); the frame path
  // itself reuses its buffers and does not allocate per frame.
  std::size_t largeBlockBytes = 1u << 20;
  // Configuration bodies at least this long are parsed one at a time, so
  // that parallel large bodies do not each hold a parsed document at once.
  std::uint64_t serialBodyBytes = 64u << 10;
  // Monitor images (/monitor/image, /monitor/preview.png) worked on at once
  // at most; others wait up to monitorWait for a turn, then get 503. More:
  // more images per second for many viewers, more CPU and memory taken from
  // the frame path.
  int monitorWorkers = 2;
  std::chrono::milliseconds monitorWait = std::chrono::seconds(5);
};

class HttpServer {
 public:
  // Opens nothing; ServeForever does. Without a monitor the monitor images
  // answer as while no frame has been delivered.
  HttpServer(HttpServerOptions options, std::shared_ptr<Application> application, types::BuildMeta buildMeta,
             std::shared_ptr<monitor::LastFrameSource> monitor = nullptr);
  // The default options on controlPort.
  HttpServer(std::int64_t controlPort, std::shared_ptr<Application> application, types::BuildMeta buildMeta,
             std::shared_ptr<monitor::LastFrameSource> monitor = nullptr);
  ~HttpServer();

  // Listens on options.port (all interfaces, or options.listenAddress) and serves
  // until the listener fails; returns that failure, e.g. the bind error of a
  // taken port, at once.
  base::Error ServeForever();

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
  // send_wait_s, compression_ratio (null when not compressed), receivers
  // (connected now); with several data ports then receiver_stats, a list of
  // {"index","port","connected","frames_sent","bytes_sent"} by index (counts
  // since the service started); with series messages last series_id and
  // series_unique_id (both null before the first series).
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
  // GET only (else 405). Decoding, encoding and sending an image happen on
  // request at the lowest priority (nice 19), after which the connection is
  // closed, since its thread cannot raise its priority again; once per
  // frame and parameter set, shared by the requests that ask meanwhile (an
  // image of the same parameters made within MonitorCache::kFresh is shown
  // rather than a newer frame's), at most options.monitorWorkers at a time
  // (503 after options.monitorWait), and the frame's data are held only while
  // they run (MonitorCache).
  void StatusPageHandler(ResponseWriter& w, const Request& r);
  void MonitorImageHandler(ResponseWriter& w, const Request& r);
  void MonitorPreviewHandler(ResponseWriter& w, const Request& r);
  // GET /metrics: the Prometheus text format, version 0.0.4 (WriteMetrics);
  // GET only (else 405), so no token is needed; 503 while the application
  // keeps no metrics.
  void MetricsHandler(ResponseWriter& w, const Request& r);

 private:
  HttpServerOptions options_;
  std::shared_ptr<Application> application_;
  const types::BuildMeta buildMeta_;
  std::shared_ptr<monitor::LastFrameSource> monitor_;  // may be null
  std::unique_ptr<MonitorCache> monitorCache_;
  std::mutex serialBodies_;  // held while a large configuration body is parsed
  Listener listener_;
};

// The exposition of GET /metrics, Prometheus text format 0.0.4: lifetime
// counters (lumrake_frames_sent_total, lumrake_frames_lost_total,
// lumrake_bytes_sent_total, lumrake_send_wait_seconds_total,
// lumrake_acquisitions_total{end="completed|stopped|failed"}), gauges
// (lumrake_state{state=...} 1 for the current state and 0 for the others,
// lumrake_receivers, lumrake_frames_in_flight, lumrake_send_queue_bytes) and
// lumrake_build_info{version,git_hash,build_time,camera} 1; with several
// data ports also lumrake_receiver_frames_sent_total{index,port} and
// lumrake_receiver_bytes_sent_total{index,port}, one series per port.
std::string WriteMetrics(const Metrics& metrics, std::string_view state, std::int64_t receivers,
                         const types::BuildMeta& buildMeta);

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
