// The yardstick of the end-to-end bench (bench/e2e_bench.py): plain ZeroMQ
// moving frame-sized messages as fast as it can, with nothing else to do.
//
//   lumrake_bench_pusher -bind tcp://127.0.0.1:PORT -seconds S [-bytes N] [-sndhwm N] [-buffers N] [-fill 1] [-wait S]
//
// Binds a PUSH socket, waits (at most -wait seconds, default 30) for a
// receiver, then for S seconds sends messages shaped like lumrake's frames: a
// compact JSON header ({"frame_number":k,"image_meta":{…}}, k from 1) and N
// data bytes (default one 2560×2160 Mono16 frame). The data are one buffer
// handed to ZeroMQ without copying (zmq_msg_init_data) for every message;
// ZeroMQ only reads it, so it is never freed nor rewritten while in flight.
// -buffers N sends N such buffers in turn. -fill 1 first writes each buffer
// from a source of the same size (a memcpy of the whole frame, as the
// simulated camera's rows are written by the CPU where a real camera's DMA
// costs it nothing), so the yardstick pays what the simulated camera costs
// the service's machine; use enough buffers that one is never rewritten
// while ZeroMQ still sends it (its send high-water mark is -sndhwm).
// Ends with the end-of-series message ({"frame_number":0,…}, empty data) and
// prints {"frames":…,"seconds":…} on standard output. Exits 1 with a message
// when no receiver takes a message in time.
#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench_pusher: %s\n", what);
  std::exit(1);
}

void SendOrFail(void* socket, const void* data, std::size_t size, int flags) {
  if (zmq_send(socket, data, size, flags) < 0) {
    Fail(zmq_errno() == EAGAIN ? "no receiver took a message in time" : zmq_strerror(zmq_errno()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint;
  double seconds = 0;
  std::size_t bytes = std::size_t{2560} * 2160 * 2;
  int sndhwm = 4;
  int buffers = 1;
  bool fill = false;
  double waitSeconds = 30;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) Fail("an option lacks its value");
    const char* value = argv[++i];
    if (arg == "-bind") {
      endpoint = value;
    } else if (arg == "-seconds") {
      seconds = std::atof(value);
    } else if (arg == "-bytes") {
      bytes = std::strtoull(value, nullptr, 10);
    } else if (arg == "-sndhwm") {
      sndhwm = std::atoi(value);
    } else if (arg == "-buffers") {
      buffers = std::atoi(value);
    } else if (arg == "-fill") {
      fill = std::atoi(value) != 0;
    } else if (arg == "-wait") {
      waitSeconds = std::atof(value);
    } else {
      std::fprintf(stderr, "bench_pusher: unknown option %s\n", argv[i - 1]);
      return 1;
    }
  }
  if (endpoint.empty() || seconds <= 0 || bytes == 0 || sndhwm < 1 || buffers < 1 || waitSeconds <= 0 ||
      (fill && buffers <= sndhwm + 1)) {
    Fail(
        "usage: lumrake_bench_pusher -bind ENDPOINT -seconds S>0 [-bytes N>0] [-sndhwm N] [-buffers N] [-fill 1] "
        "[-wait S] (with -fill, more buffers than -sndhwm + 1)");
  }
  // Touched once here, so sending never faults a page of it.
  std::vector<std::vector<std::uint8_t>> payloads(static_cast<std::size_t>(buffers));
  for (std::size_t i = 0; i < payloads.size(); ++i) payloads[i].assign(bytes, static_cast<std::uint8_t>(0x5a + i));
  std::vector<std::uint8_t> source;
  if (fill) source.assign(bytes, 0xa5);

  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_PUSH);
  zmq_setsockopt(socket, ZMQ_SNDHWM, &sndhwm, sizeof sndhwm);
  const int timeoutMs = static_cast<int>(waitSeconds * 1000);
  zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeoutMs, sizeof timeoutMs);
  const int lingerMs = timeoutMs;
  zmq_setsockopt(socket, ZMQ_LINGER, &lingerMs, sizeof lingerMs);
  if (zmq_bind(socket, endpoint.c_str()) != 0) Fail(zmq_strerror(zmq_errno()));

  char header[160];
  std::int64_t frames = 0;
  Clock::time_point start, end;
  for (;;) {
    const int length =
        std::snprintf(header, sizeof header,
                      R"({"frame_number":%lld,"image_meta":{"height":2160,"lz4_compression":false,"width":2560}})",
                      static_cast<long long>(frames + 1));
    SendOrFail(socket, header, static_cast<std::size_t>(length), ZMQ_SNDMORE);
    zmq_msg_t data;
    std::vector<std::uint8_t>& frame = payloads[static_cast<std::size_t>(frames % buffers)];
    if (fill) std::memcpy(frame.data(), source.data(), frame.size());
    zmq_msg_init_data(&data, frame.data(), frame.size(), nullptr, nullptr);
    if (zmq_msg_send(&data, socket, 0) < 0) {
      zmq_msg_close(&data);
      Fail(zmq_strerror(zmq_errno()));
    }
    // The clock starts once a receiver has taken the first message.
    if (++frames == 1) start = Clock::now();
    end = Clock::now();
    if (end - start >= std::chrono::duration<double>(seconds)) break;
  }
  const char endOfSeries[] = R"({"frame_number":0,"image_meta":null})";
  SendOrFail(socket, endOfSeries, sizeof endOfSeries - 1, ZMQ_SNDMORE);
  SendOrFail(socket, "", 0, 0);
  std::printf("{\"frames\":%lld,\"seconds\":%.3f}\n", static_cast<long long>(frames),
              std::chrono::duration<double>(end - start).count());
  std::fflush(stdout);
  zmq_close(socket);  // lingers until the last messages are out (bounded by -wait)
  zmq_ctx_term(context);
  return 0;
}
