// Throughput of the frame path, as ratios against this machine's own limits.
//
//   memcpy      the machine's copy bandwidth for one full frame: the yardstick
//   simulator   frames the simulated camera fills and the binding copies out
//   controller  whole acquisitions through the controller into a sender that
//               only counts (copy out, strip padding, compress, header)
//   zmq         full frames through StreamerZmq to a receiver on loopback,
//               against plain libzmq sending the same messages
//
// A ratio of 1.0 against memcpy means one frame costs one copy of it.
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "bitshuffle/lz4.hpp"
#include "simcam/simcam.hpp"
#include "streamer/andor3/andor3.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"
#include "streamer/andor3/andor3sdk/atcore.hpp"
#include "streamer/streamer/streamer_zmq.hpp"
#include "streamer/types/detector_config.hpp"

using namespace lumrake;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 2560;
constexpr int kHeight = 2160;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Check(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "bench: %s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// Copies of one frame per second.
double MemcpyFramesPerSecond(std::size_t frameBytes) {
  std::vector<std::uint8_t> a(frameBytes, 1), b(frameBytes, 2);
  for (int i = 0; i < 3; ++i) std::memcpy(b.data(), a.data(), frameBytes);
  const int rounds = 60;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    a[i] = static_cast<std::uint8_t>(i);
    std::memcpy(b.data(), a.data(), frameBytes);
  }
  return rounds / Seconds(Clock::now() - start);
}

// A sender that is always ready and only counts what it is given.
class CountingSender final : public streamer::Sender {
 public:
  base::Error IsReady() override { return {}; }
  using streamer::Sender::Send;
  base::Error Send(const streamer::Message& message, const Abandon& /*abandon*/) override {
    auto parts = message.MultiPart();
    if (!parts) return parts.error();
    if (parts->data.empty()) {
      ended.Fire();
    } else {
      frames.fetch_add(1);
      bytes.fetch_add(parts->data.size());
    }
    return {};
  }
  std::atomic<std::int64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  base::OneShot ended;
};

// Frames per second delivered by the camera and copied out by the binding.
double SimulatorFramesPerSecond() {
  Check(simcam::ResetForTest(fmt::format("width={},height={}", kWidth, kHeight)), "simulator");
  Check(andor3sdk::InitialiseLibrary(), "initialise");
  auto opened = andor3sdk::Open(0);
  Check(opened.err, "open");
  auto& cam = *opened.camera;
  Check(cam.SetEnumString("CycleMode", "Continuous"), "CycleMode");
  Check(cam.SetFloat("ExposureTime", 1e-4), "ExposureTime");
  Check(cam.SetFloat("FrameRate", 5000), "FrameRate");
  auto size = cam.GetInt("ImageSizeBytes");
  std::vector<std::vector<std::uint8_t>> buffers(2, std::vector<std::uint8_t>(static_cast<std::size_t>(*size)));
  for (auto& b : buffers) Check(cam.QueueBuffer(b), "queue");
  Check(cam.Command("AcquisitionStart"), "start");
  const int frames = 120;
  auto start = Clock::now();
  for (int i = 0; i < frames;) {
    auto frame = cam.WaitBuffer(std::chrono::milliseconds(1000));
    if (frame) ++i;
  }
  double rate = frames / Seconds(Clock::now() - start);
  Check(cam.Command("AcquisitionStop"), "stop");
  Check(cam.FlushBuffers(), "flush");
  // The figures are taken; a failure to close changes none of them.
  (void)cam.Close();
  (void)andor3sdk::FinaliseLibrary();
  return rate;
}

struct ControllerRun {
  double framesPerSecond;
  double bytesPerFrame;
};

ControllerRun ControllerFramesPerSecond(int rowPadding, bool compress, const char* encoding) {
  Check(simcam::ResetForTest(fmt::format("width={},height={},row_padding={}", kWidth, kHeight, rowPadding)),
        "simulator");
  auto sender = std::make_shared<CountingSender>();
  auto controller = std::make_shared<andor3::Controller>(sender);
  Check(controller->Open(), "open");
  const int frames = 150;
  auto config = types::ReadConfig(fmt::format(
      R"({{"streamer_config":{{"lz4_compression":{}}},"detector_config":[
        {{"feature":"PixelEncoding","value":"{}"}},
        {{"feature":"CycleMode","value":"Continuous"}},
        {{"feature":"ExposureTime","value":0.0001}},
        {{"feature":"FrameRate","value":5000}},
        {{"feature":"FrameCount","value":{}}}]}})",
      compress ? "true" : "false", encoding, frames));
  if (!config) Check(config.error(), "config");
  Check(controller->Configure(*config), "configure");
  auto start = Clock::now();
  Check(controller->Arm(), "arm");
  if (!sender->ended.WaitFor(std::chrono::seconds(60))) {
    std::fprintf(stderr, "bench: acquisition did not end\n");
    std::exit(1);
  }
  double elapsed = Seconds(Clock::now() - start);
  const auto sent = static_cast<double>(sender->frames.load());
  return {sent / elapsed, static_cast<double>(sender->bytes.load()) / sent};
}

// Receives from a PULL socket until count messages of two frames arrived.
void Receive(void* ctx, const std::string& address, int count) {
  void* pull = zmq_socket(ctx, ZMQ_PULL);
  zmq_connect(pull, address.c_str());
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  for (int received = 0; received < count;) {
    zmq_msg_recv(&msg, pull, 0);
    if (!zmq_msg_more(&msg)) ++received;
  }
  zmq_msg_close(&msg);
  zmq_close(pull);
}

class FrameMessage final : public streamer::Message {
 public:
  explicit FrameMessage(std::shared_ptr<const base::Bytes> data) : data_(std::move(data)) {}
  base::Result<streamer::MessageParts> MultiPart() const override {
    return streamer::MessageParts{R"({"frame_number":1})", data_};
  }

 private:
  std::shared_ptr<const base::Bytes> data_;
};

// The address a socket bound to "tcp://127.0.0.1:*" got.
std::string BoundEndpoint(void* socket) {
  char endpoint[256];
  size_t len = sizeof endpoint;
  zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &len);
  return endpoint;
}

int FreePort() {
  void* ctx = zmq_ctx_new();
  void* s = zmq_socket(ctx, ZMQ_PUSH);
  zmq_bind(s, "tcp://127.0.0.1:*");
  const std::string endpoint = BoundEndpoint(s);
  zmq_close(s);
  zmq_ctx_term(ctx);
  return std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
}

// Frames per second through StreamerZmq, each message a fresh frame buffer
// as the controller hands it over.
double StreamerFramesPerSecond(std::size_t frameBytes, int count) {
  int port = FreePort(), metaPort = FreePort();
  auto endpoint = std::make_shared<streamer::StreamerZmq>(port, metaPort);
  Check(endpoint->Bind(), "bind");
  void* ctx = zmq_ctx_new();
  std::thread receiver(Receive, ctx, "tcp://127.0.0.1:" + std::to_string(port), count);
  while (endpoint->IsReady()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto data = std::make_shared<base::Bytes>(frameBytes);
    (*data)[0] = static_cast<std::uint8_t>(i);
    Check(endpoint->Send(FrameMessage(std::move(data))), "send");
  }
  receiver.join();
  double rate = count / Seconds(Clock::now() - start);
  zmq_ctx_term(ctx);
  return rate;
}

// The same with plain libzmq (zmq_send copies each frame into the message).
double PlainZmqFramesPerSecond(std::size_t frameBytes, int count) {
  void* ctx = zmq_ctx_new();
  void* push = zmq_socket(ctx, ZMQ_PUSH);
  zmq_bind(push, "tcp://127.0.0.1:*");
  std::thread receiver(Receive, ctx, BoundEndpoint(push), count);
  std::vector<std::uint8_t> data(frameBytes, 3);
  const char header[] = R"({"frame_number":1})";
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    data[0] = static_cast<std::uint8_t>(i);
    zmq_send(push, header, sizeof header - 1, ZMQ_SNDMORE);
    zmq_send(push, data.data(), data.size(), 0);
  }
  receiver.join();
  double rate = count / Seconds(Clock::now() - start);
  zmq_close(push);
  zmq_ctx_term(ctx);
  return rate;
}

}  // namespace

int main() {
  // The controller logs a statistics line per frame; keep the report readable.
  base::SetLogSinkForTest([](std::string_view) {});
  setenv("LUMRAKE_ATCORE", "sim", 1);
  andor3sdk::RegisterBuiltIn("sim", "the simulated camera", simcam::Load);

  const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * kHeight * 2;
  const double memcpyRate = MemcpyFramesPerSecond(frameBytes);
  std::printf("frame: %dx%d Mono16, %.1f MB\n", kWidth, kHeight, frameBytes / 1e6);
  std::printf("%-44s %9.1f frames/s  %6.2f GB/s  (yardstick)\n", "memcpy of one frame", memcpyRate,
              memcpyRate * frameBytes / 1e9);

  double sim = SimulatorFramesPerSecond();
  std::printf("%-44s %9.1f frames/s  ratio to memcpy %.2f\n", "simulated camera + binding copy", sim, sim / memcpyRate);

  struct Case {
    const char* name;
    int padding;
    bool compress;
    const char* encoding;
  } cases[] = {
      {"controller, no padding", 0, false, "Mono16"},
      {"controller, 64 bytes row padding", 64, false, "Mono16"},
      {"controller, lz4 compression", 0, true, "Mono16"},
  };
  for (const auto& c : cases) {
    auto run = ControllerFramesPerSecond(c.padding, c.compress, c.encoding);
    std::printf("%-44s %9.1f frames/s  ratio to memcpy %.2f  (%.1f MB sent per frame)\n", c.name, run.framesPerSecond,
                run.framesPerSecond / memcpyRate, run.bytesPerFrame / 1e6);
  }

  const int messages = 200;
  double plain = PlainZmqFramesPerSecond(frameBytes, messages);
  double ours = StreamerFramesPerSecond(frameBytes, messages);
  std::printf("%-44s %9.1f frames/s  (yardstick)\n", "plain libzmq PUSH->PULL, loopback", plain);
  std::printf("%-44s %9.1f frames/s  ratio to plain libzmq %.2f\n", "StreamerZmq Send, loopback", ours, ours / plain);
  return 0;
}
