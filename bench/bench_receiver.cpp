// A PULL receiver for the end-to-end bench (bench/e2e_bench.py).
//
//   lumrake_bench_receiver -connect tcp://127.0.0.1:22001 [-series N] [-idle-timeout S]
//                          [-camera-frames] [-rcvhwm N] [-warm-mb N]
//                          [-pause-ms P -pause-every-ms S]
//
// Counts the frames and data bytes of each series, checks that the stream's
// frame numbers run 1, 2, 3, ... and, with -camera-frames, reads the
// simulated camera's own frame number n out of the first pixels of row 0
// (Mono12/Mono16 frames, raw or bitshuffle-LZ4) to count the frames the
// camera lost before they reached the stream (camera_lost; frames missing
// from the stream's numbering are stream_lost, not counted twice). At every end-of-series message
// it prints one JSON line on standard output:
//
//   {"frames":…,"bytes":…,"seconds":…,"frames_per_second":…,"stream_lost":…,"camera_lost":…,
//    "unreadable":…,"first_camera_frame":…,"max_interval_ms":…,"minor_faults_per_frame":…,
//    "peak_rss_mb":…,"pauses":…,"paused_ms":…}
//
// seconds runs from the first frame's arrival to the last one's (pauses
// included). With -pause-ms P -pause-every-ms S (P < S) it plays a receiver
// that falls behind: S ms after a series' first frame, and every S ms after
// that, it stops reading for P ms (ZeroMQ's I/O thread still fills the
// receive queue up to -rcvhwm, then the connection backs up to the sender).
// A pause falls before the next read once its time has come, so a series
// gets its pauses only while frames come (one overdue by more than S ms is
// not made up); pauses and paused_ms say how many were taken and how long
// they lasted.
//
// It exits 0 after N series (default 1), and 1 with a message on standard
// error when no message came for the idle time-out (default 30 s), a
// message is malformed or an option is wrong.
//
// Its own code allocates nothing per frame: one zmq_msg_t per part is
// received into again and again, and the pixel scratch is allocated once.
// ZeroMQ itself allocates every large message it receives; see "The stream"
// in README.md for the glibc settings that keep that from faulting pages.
// With them (and MALLOC_ARENA_MAX=1, so that ZeroMQ's I/O thread allocates
// from the same heap), -warm-mb N (default 128) writes N MB of heap in
// frame-sized blocks before connecting and frees it again: the first
// series' messages then land on pages already faulted in, as later ones do.
#include <sys/resource.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

extern "C" {
// bitshuffle's C interface; counts are in elements. Returns the bytes read.
std::int64_t bshuf_decompress_lz4(const void* in, void* out, std::size_t count, std::size_t elem_size,
                                  std::size_t block_size);
}

namespace {

using Clock = std::chrono::steady_clock;

// The simulated camera's pattern: pixel (x, y) of frame n is Base((x + 7y + 13n) mod kPeriod).
constexpr std::uint32_t kPeriod = 4093;
// The first pixels of row 0 read to find n mod kPeriod; enough that no two
// positions of the pattern share them (checked when the table is built).
constexpr int kKeyPixels = 12;
// bitshuffle's default block for 2-byte elements: the first block holds row 0's first pixels.
constexpr std::size_t kBlockElements = 4096;

std::uint32_t Base(std::uint32_t i) {
  std::uint32_t h = i * 2654435761u;
  h ^= h >> 13;
  h *= 2246822519u;
  h ^= h >> 16;
  return 200 + (i % 64) * 48 + (h % 16);
}

// The first pixel's value (12 bits) and the hash part, (value - 200) mod 48
// (4 bits), of the others: the rest of a value follows from the first one.
// 0 (no position's key) when a value is not the pattern's.
std::uint64_t Key(const std::uint16_t* pixels) {
  constexpr std::uint32_t kMaxBase = 200 + 63 * 48 + 15;
  if (pixels[0] < 200 || pixels[0] > kMaxBase) return 0;
  std::uint64_t key = pixels[0];
  for (int k = 1; k < kKeyPixels; ++k) {
    if (pixels[k] < 200 || pixels[k] > kMaxBase) return 0;
    key = key << 4 | (pixels[k] - 200u) % 48;
  }
  return key;
}

// Frame number modulo kPeriod from the first pixels of row 0.
class CameraFrameReader {
 public:
  CameraFrameReader() {
    // 13 * inverse13 = 1 (mod kPeriod).
    std::uint32_t inverse13 = 1;
    while (13 * inverse13 % kPeriod != 1) ++inverse13;
    byKey_.reserve(kPeriod);
    for (std::uint32_t i = 0; i < kPeriod; ++i) {
      std::array<std::uint16_t, kKeyPixels> pixels;
      for (int k = 0; k < kKeyPixels; ++k) pixels[k] = static_cast<std::uint16_t>(Base((i + k) % kPeriod));
      // Row 0 starts at i = 13n mod kPeriod, so n = i / 13.
      if (!byKey_.emplace(Key(pixels.data()), i * inverse13 % kPeriod).second) {
        std::fprintf(stderr, "bench_receiver: %d pixels do not identify a frame\n", kKeyPixels);
        std::exit(1);
      }
    }
  }
  // n mod kPeriod, or -1 when the pixels are not the pattern's.
  std::int64_t Read(const std::uint16_t* pixels) const {
    auto it = byKey_.find(Key(pixels));
    return it == byKey_.end() ? -1 : static_cast<std::int64_t>(it->second);
  }

 private:
  std::unordered_map<std::uint64_t, std::uint32_t> byKey_;
};

// The integer after "key": in a compact JSON header, or -1. lumrake writes
// frame_number and image_meta before any user-supplied member, so the first
// match is the right one.
std::int64_t IntMember(std::string_view header, std::string_view quotedKey) {
  auto at = header.find(quotedKey);
  if (at == std::string_view::npos) return -1;
  const char* p = header.data() + at + quotedKey.size();
  std::int64_t value = -1;
  if (std::from_chars(p, header.data() + header.size(), value).ec != std::errc()) return -1;
  return value;
}

struct Series {
  std::int64_t frames = 0;
  std::uint64_t bytes = 0;
  std::int64_t lastFrameNumber = 0;
  std::int64_t streamLost = 0;
  std::int64_t cameraLost = 0;
  std::int64_t unreadable = 0;
  std::int64_t firstCameraFrame = -1;
  std::int64_t lastCameraFrame = 0;
  std::int64_t lastReadFrameNumber = 0;  // the stream's number of the frame lastCameraFrame was read from
  Clock::time_point first, last;
  double maxIntervalMs = 0;
  long faultsAtStart = 0;
  Clock::time_point nextPause;  // when pausing: the next pause's time, S ms apart from the first frame on
  std::int64_t pauses = 0;
  double pausedMs = 0;
};

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void PrintSeries(const Series& s) {
  const double seconds = s.frames > 1 ? std::chrono::duration<double>(s.last - s.first).count() : 0;
  lumrake::base::JsonWriter w;
  w.BeginObject();
  w.Key("frames");
  w.Int(s.frames);
  w.Key("bytes");
  w.Uint(s.bytes);
  w.Key("seconds");
  w.Double(seconds);
  w.Key("frames_per_second");
  w.Double(seconds > 0 ? static_cast<double>(s.frames - 1) / seconds : 0);
  w.Key("stream_lost");
  w.Int(s.streamLost);
  w.Key("camera_lost");
  w.Int(s.cameraLost);
  w.Key("unreadable");
  w.Int(s.unreadable);
  w.Key("first_camera_frame");
  w.Int(s.firstCameraFrame);
  w.Key("max_interval_ms");
  w.Double(s.maxIntervalMs);
  w.Key("minor_faults_per_frame");
  w.Double(s.frames > 0 ? static_cast<double>(MinorFaults() - s.faultsAtStart) / static_cast<double>(s.frames) : 0);
  w.Key("peak_rss_mb");
  w.Double(PeakRssMb());
  w.Key("pauses");
  w.Int(s.pauses);
  w.Key("paused_ms");
  w.Double(s.pausedMs);
  w.EndObject();
  auto text = w.Finish();
  if (!text) {
    std::fprintf(stderr, "bench_receiver: %s\n", text.error().message().c_str());
    std::exit(1);
  }
  std::printf("%s\n", text->c_str());
  std::fflush(stdout);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench_receiver: %s\n", what);
  std::exit(1);
}

// The milliseconds of a pause option, a finite number > 0; exits 1 naming
// the option and the text otherwise.
double PositiveMs(std::string_view option, std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value > 0) || value > 1e9) {
    const std::string what = std::string(option) + ": expected milliseconds, a number > 0 and at most 1e9, got \"" +
                             std::string(text) + "\"";
    Fail(what.c_str());
  }
  return value;
}

// Writes bytes of heap in blocks of one full frame and frees them: with the
// glibc settings above the heap keeps the pages for the messages to come.
void WarmHeap(std::size_t bytes) {
  constexpr std::size_t kBlock = std::size_t{2560} * 2160 * 2;
  std::vector<void*> blocks;
  for (std::size_t done = 0; done < bytes; done += kBlock) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    std::memset(block, 1, kBlock);
    blocks.push_back(block);
  }
  for (void* block : blocks) std::free(block);
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint;
  int seriesWanted = 1;
  int idleTimeoutMs = 30000;
  int rcvhwm = 8;
  bool cameraFrames = false;
  double warmMb = 128;
  double pauseMs = 0, pauseEveryMs = 0;  // 0: never pauses
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail("an option lacks its value");
      return argv[++i];
    };
    if (arg == "-connect") {
      endpoint = value();
    } else if (arg == "-series") {
      seriesWanted = std::atoi(value());
    } else if (arg == "-idle-timeout") {
      idleTimeoutMs = static_cast<int>(std::atof(value()) * 1000);
    } else if (arg == "-rcvhwm") {
      rcvhwm = std::atoi(value());
    } else if (arg == "-warm-mb") {
      warmMb = std::atof(value());
    } else if (arg == "-camera-frames") {
      cameraFrames = true;
    } else if (arg == "-pause-ms") {
      pauseMs = PositiveMs(arg, value());
    } else if (arg == "-pause-every-ms") {
      pauseEveryMs = PositiveMs(arg, value());
    } else {
      std::fprintf(stderr, "bench_receiver: unknown option %s\n", argv[i]);
      return 1;
    }
  }
  if (endpoint.empty() || seriesWanted < 1 || idleTimeoutMs < 1 || rcvhwm < 1 || !(warmMb >= 0)) {
    Fail(
        "usage: lumrake_bench_receiver -connect ENDPOINT [-series N>0] [-idle-timeout S] [-camera-frames] "
        "[-rcvhwm N] [-warm-mb N>=0] [-pause-ms P -pause-every-ms S]");
  }
  if ((pauseMs > 0) != (pauseEveryMs > 0)) Fail("-pause-ms and -pause-every-ms go together: give both or neither");
  if (pauseMs > 0 && pauseMs >= pauseEveryMs) {
    Fail("-pause-ms must be less than -pause-every-ms: a receiver that never reads is no pause");
  }
  const auto pauseFor = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(pauseMs));
  const auto pauseEvery =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(pauseEveryMs));
  WarmHeap(static_cast<std::size_t>(warmMb * 1e6));

  const CameraFrameReader reader;
  std::vector<std::uint16_t> scratch(kBlockElements);

  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_PULL);
  zmq_setsockopt(socket, ZMQ_RCVHWM, &rcvhwm, sizeof rcvhwm);
  zmq_setsockopt(socket, ZMQ_RCVTIMEO, &idleTimeoutMs, sizeof idleTimeoutMs);
  if (zmq_connect(socket, endpoint.c_str()) != 0) Fail(zmq_strerror(zmq_errno()));

  zmq_msg_t headerPart, dataPart;
  zmq_msg_init(&headerPart);
  zmq_msg_init(&dataPart);
  Series s;
  int seriesDone = 0;
  while (seriesDone < seriesWanted) {
    if (pauseMs > 0 && s.frames > 0 && Clock::now() >= s.nextPause) {
      const auto start = Clock::now();
      std::this_thread::sleep_for(pauseFor);
      const auto end = Clock::now();
      ++s.pauses;
      s.pausedMs += std::chrono::duration<double, std::milli>(end - start).count();
      while (s.nextPause <= end) s.nextPause += pauseEvery;
    }
    if (zmq_msg_recv(&headerPart, socket, 0) < 0) {
      Fail(zmq_errno() == EAGAIN ? "no message within the idle time-out" : zmq_strerror(zmq_errno()));
    }
    bool hasData = zmq_msg_more(&headerPart);
    if (hasData && zmq_msg_recv(&dataPart, socket, 0) < 0) Fail(zmq_strerror(zmq_errno()));
    if (hasData && zmq_msg_more(&dataPart)) Fail("a message of more than two parts");
    const auto now = Clock::now();
    std::string_view header(static_cast<const char*>(zmq_msg_data(&headerPart)), zmq_msg_size(&headerPart));
    const std::int64_t frameNumber = IntMember(header, "\"frame_number\":");
    if (frameNumber < 0) {
      if (header.find("\"type\"") != std::string_view::npos) continue;  // a heartbeat
      Fail("a header without frame_number");
    }
    if (frameNumber == 0) {  // end of series
      PrintSeries(s);
      s = Series{};
      ++seriesDone;
      continue;
    }
    if (s.frames == 0) {
      s.first = now;
      s.faultsAtStart = MinorFaults();
      s.nextPause = now + pauseEvery;
    } else {
      s.maxIntervalMs = std::max(s.maxIntervalMs, std::chrono::duration<double, std::milli>(now - s.last).count());
    }
    s.last = now;
    ++s.frames;
    const std::size_t size = hasData ? zmq_msg_size(&dataPart) : 0;
    s.bytes += size;
    s.streamLost += std::max<std::int64_t>(frameNumber - s.lastFrameNumber - 1, 0);
    s.lastFrameNumber = frameNumber;
    if (!cameraFrames) continue;

    const auto* data = static_cast<const std::uint8_t*>(hasData ? zmq_msg_data(&dataPart) : nullptr);
    const std::uint16_t* pixels = nullptr;
    if (header.find("\"lz4_compression\":true") != std::string_view::npos) {
      const std::int64_t width = IntMember(header, "\"width\":"), height = IntMember(header, "\"height\":");
      std::size_t count = std::min<std::size_t>(kBlockElements, width > 0 && height > 0 ? width * height : 0);
      count -= count % 8;
      // The first block: a 4-byte big-endian length, then that many bytes.
      if (count >= kKeyPixels && size >= 4) {
        const std::size_t blockBytes = std::size_t{data[0]} << 24 | data[1] << 16 | data[2] << 8 | data[3];
        if (4 + blockBytes <= size && bshuf_decompress_lz4(data, scratch.data(), count, 2, 0) > 0) {
          pixels = scratch.data();
        }
      }
    } else if (size >= kKeyPixels * 2) {
      std::memcpy(scratch.data(), data, kKeyPixels * 2);  // the data need not be 2-byte aligned
      pixels = scratch.data();
    }
    const std::int64_t residue = pixels ? reader.Read(pixels) : -1;
    if (residue < 0) {
      ++s.unreadable;
      continue;
    }
    // The smallest n past the last one with this residue (frames from 1).
    std::int64_t n = s.lastCameraFrame + 1;
    n += ((residue - n) % kPeriod + kPeriod) % kPeriod;
    if (s.firstCameraFrame < 0) s.firstCameraFrame = n;
    // Frames the camera made beyond the stream's own steps: those lost on the
    // stream are counted there (and unreadable ones were delivered).
    s.cameraLost += std::max<std::int64_t>(n - s.lastCameraFrame - (frameNumber - s.lastReadFrameNumber), 0);
    s.lastCameraFrame = n;
    s.lastReadFrameNumber = frameNumber;
  }
  zmq_msg_close(&headerPart);
  zmq_msg_close(&dataPart);
  zmq_close(socket);
  zmq_ctx_term(context);
  return 0;
}
