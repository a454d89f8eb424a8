// What the monitor costs the frame path: the time the frame keeper adds to
// each Send, and the delivered frame rate with and without a client polling
// the monitor preview ten times a second.
//
// The whole service chain runs in-process: simulated camera, controller,
// frame keeper, StreamerZmq to a receiver on loopback, and the HTTP server
// whose GET /monitor/preview.png a poller asks for every 100 ms. Each case
// alternates runs without and with the poller and reports the medians.
//
//   camera at 20 Hz   a camera's own pace: the delivered rate must stay at it
//   camera unpaced    as fast as the frame path goes; on a machine with few
//                     cores the poller's decoding competes for the CPU, so
//                     this shows what one preview client costs there
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "simcam/simcam.hpp"
#include "streamer/andor3/andor3.hpp"
#include "streamer/andor3/andor3sdk/atcore.hpp"
#include "streamer/httpserver/httpserver.hpp"
#include "streamer/monitor/frame_keeper.hpp"
#include "streamer/streamer/streamer_zmq.hpp"
#include "streamer/types/detector_config.hpp"

using namespace lumrake;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 2560;
constexpr int kHeight = 2160;
constexpr auto kMeasure = std::chrono::seconds(4);
constexpr auto kPollEvery = std::chrono::milliseconds(100);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Check(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "bench: %s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The HTTP layer needs a controller; the poller never reaches it.
class NoController final : public httpserver::Application {
 public:
  base::Error Arm() override { return base::Error::New("not here"); }
  base::Result<types::Config> Configuration() override { return types::Config{}; }
  base::Error Configure(const types::Config&) override { return base::Error::New("not here"); }
  std::string GetUserImageAppendix() override { return ""; }
  base::Error Reset() override { return {}; }
  base::Error RunCommands(std::vector<std::string>) override { return base::Error::New("not here"); }
  base::Error SetUserImageAppendix(std::string) override { return {}; }
  std::pair<std::string, std::string> State() override { return {"IDLE", ""}; }
  base::Error Stop() override { return {}; }
  httpserver::Statistics Statistics() override { return {}; }
};

// Counts the frames that reach a PULL socket, for as long as it lives.
class Receiver {
 public:
  Receiver(void* ctx, int port) : thread_([this, ctx, port] { Run(ctx, port); }) {}
  ~Receiver() {
    done_ = true;
    thread_.join();
  }
  std::int64_t frames() const { return frames_.load(); }

 private:
  void Run(void* ctx, int port) {
    void* pull = zmq_socket(ctx, ZMQ_PULL);
    int timeout = 100;
    zmq_setsockopt(pull, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_connect(pull, ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    bool header = true;
    while (!done_) {
      if (zmq_msg_recv(&msg, pull, 0) < 0) continue;
      if (!header && zmq_msg_size(&msg) > 0) frames_.fetch_add(1);
      header = !zmq_msg_more(&msg);
    }
    zmq_msg_close(&msg);
    zmq_close(pull);
  }

  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> frames_{0};
  std::thread thread_;
};

// GET /monitor/preview.png every kPollEvery on a new connection; keeps the
// answered count and the time each took.
class Poller {
 public:
  explicit Poller(int port) : thread_([this, port] { Run(port); }) {}
  ~Poller() {
    done_ = true;
    thread_.join();
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }
  double meanMillis() const { return answered_ ? totalSeconds_ / answered_ * 1e3 : 0; }

 private:
  void Run(int port) {
    auto next = Clock::now();
    while (!done_) {
      auto start = Clock::now();
      if (Get(port)) {
        ++answered_;
        totalSeconds_ += Seconds(Clock::now() - start);
      } else {
        ++failed_;
      }
      next += kPollEvery;
      std::this_thread::sleep_until(next);
    }
  }

  static bool Get(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string request = "GET /monitor/preview.png HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string reply;
    char chunk[65536];
    for (ssize_t n; ok && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      reply.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return ok && reply.starts_with("HTTP/1.1 200") && reply.find("\x89PNG") != std::string::npos;
  }

  std::atomic<bool> done_{false};
  int answered_ = 0, failed_ = 0;
  double totalSeconds_ = 0;
  std::thread thread_;
};

struct Run {
  double framesPerSecond;
  int previews;
  double previewMillis;
};

// One acquisition: frames delivered per second over kMeasure, after a
// short warm-up, with or without the poller.
Run Measure(andor3::Controller& controller, const Receiver& receiver, int httpPort, double frameRate, bool lz4,
            bool poll) {
  auto config = types::ReadConfig(fmt::format(
      R"({{"streamer_config":{{"lz4_compression":{}}},"detector_config":[
        {{"feature":"CycleMode","value":"Continuous"}},
        {{"feature":"FrameCount","value":0}},
        {{"feature":"ExposureTime","value":0.0001}},
        {{"feature":"FrameRate","value":{}}}]}})",
      lz4 ? "true" : "false", frameRate));
  if (!config) Check(config.error(), "config");
  Check(controller.Configure(*config), "configure");
  Check(controller.Arm(), "arm");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Run run{};
  {
    std::unique_ptr<Poller> poller = poll ? std::make_unique<Poller>(httpPort) : nullptr;
    const std::int64_t before = receiver.frames();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    run.framesPerSecond = static_cast<double>(receiver.frames() - before) / Seconds(Clock::now() - start);
    if (poller) {
      run.previews = poller->answered();
      run.previewMillis = poller->meanMillis();
      if (poller->failed()) std::fprintf(stderr, "bench: %d preview requests failed\n", poller->failed());
    }
  }
  Check(controller.Stop(), "stop");
  return run;
}

// A sender that only counts, to time what the frame keeper adds per frame.
class NullSender final : public streamer::Sender {
 public:
  using streamer::Sender::Send;
  base::Error IsReady() override { return {}; }
  base::Error Send(const streamer::Message&, const Abandon&) override {
    ++sent;
    return {};
  }
  std::int64_t sent = 0;
};

// Nanoseconds one Send takes into sender, over many sends of a frame
// message as the controller builds it (its data part shared, never copied).
double NanosPerSend(streamer::Sender& sender, int count) {
  andor3::SeriesMessage message;
  streamer::Frame& frame = message.frame.emplace();
  frame.width = kWidth;
  frame.height = kHeight;
  frame.pixelEncoding = "Mono16";
  frame.data = std::make_shared<const base::Bytes>(kWidth * kHeight * 2);
  types::DetectorConfig config;
  config.Features.push_back({"PixelEncoding", base::Json("Mono16")});
  message.pieces.detectorConfig = andor3::MakeDetectorPiece(config);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    frame.frameNumber = i + 1;
    Check(sender.Send(message), "send");
  }
  return Seconds(Clock::now() - start) / count * 1e9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  // The controller logs a statistics line per frame; keep the report readable.
  base::SetLogSinkForTest([](std::string_view) {});
  setenv("LUMRAKE_ATCORE", "sim", 1);
  andor3sdk::RegisterBuiltIn("sim", "the simulated camera", simcam::Load);
  Check(simcam::ResetForTest(fmt::format("width={},height={}", kWidth, kHeight)), "simulator");

  {
    auto sink = std::make_shared<NullSender>();
    monitor::FrameKeeper through(sink);
    const int sends = 2'000'000;
    std::vector<double> direct, kept;
    for (int round = 0; round < 3; ++round) {
      direct.push_back(NanosPerSend(*sink, sends));
      kept.push_back(NanosPerSend(through, sends));
    }
    std::printf("%-34s %6.1f ns per frame message (%.1f ns without it): what the frame path pays for the monitor\n",
                "Send through the frame keeper", Median(kept), Median(direct));
  }

  const int dataPort = FreePort(), metaPort = FreePort();
  auto endpoint = std::make_shared<streamer::StreamerZmq>(dataPort, metaPort);
  Check(endpoint->Bind(), "bind");
  auto keeper = std::make_shared<monitor::FrameKeeper>(endpoint);
  auto controller = std::make_shared<andor3::Controller>(keeper);
  Check(controller->Open(), "open");
  auto server =
      std::make_unique<httpserver::HttpServer>(0, std::make_shared<NoController>(), types::BuildMeta{}, keeper);
  base::Error served;
  std::thread serving([&] { served = server->ServeForever(); });
  while (server->ListeningPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  void* ctx = zmq_ctx_new();
  {
    Receiver receiver(ctx, dataPort);
    while (endpoint->IsReady()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::printf(
        "frame: %dx%d Mono16, %.1f MB; delivered frames/s, median (min-max) of 3 runs of %lld s each\n"
        "without and with a client asking for the preview every %lld ms\n",
        kWidth, kHeight, kWidth * kHeight * 2 / 1e6, static_cast<long long>(kMeasure.count()),
        static_cast<long long>(kPollEvery.count()));
    struct Case {
      const char* name;
      double frameRate;
      bool lz4;
    } cases[] = {
        {"camera at 20 Hz", 20, false},
        {"camera at 20 Hz, lz4 compression", 20, true},
        {"camera unpaced", 5000, false},
        {"camera unpaced, lz4 compression", 5000, true},
    };
    for (const Case& c : cases) {
      std::vector<double> without, with, millis;
      int previews = 0;
      for (int round = 0; round < 3; ++round) {
        without.push_back(
            Measure(*controller, receiver, server->ListeningPort(), c.frameRate, c.lz4, false).framesPerSecond);
        Run polled = Measure(*controller, receiver, server->ListeningPort(), c.frameRate, c.lz4, true);
        with.push_back(polled.framesPerSecond);
        millis.push_back(polled.previewMillis);
        previews += polled.previews;
      }
      const double a = Median(without), b = Median(with);
      std::printf(
          "%-34s %6.1f frames/s without (%.1f-%.1f), %6.1f with (%.1f-%.1f): ratio %.2f; %d previews, %.0f ms\n",
          c.name, a, *std::min_element(without.begin(), without.end()),
          *std::max_element(without.begin(), without.end()), b, *std::min_element(with.begin(), with.end()),
          *std::max_element(with.begin(), with.end()), b / a, previews, Median(millis));
    }
  }
  zmq_ctx_term(ctx);
  server->Shutdown();
  serving.join();
  return 0;
}
