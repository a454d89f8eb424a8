// Write rate of `lumrake record` against the machine's own file writes.
//
//   raw write   the same bytes as one write() call per frame into a plain
//               file in the same folder: the yardstick
//   raw + sync  the same, then fdatasync() once at the end: the yardstick of
//               a file that is on the device when it is closed
//   record      whole series through the recorder (header read, checks,
//               chunk write, flushes with their syncs, close and rename), fed
//               from memory
//
//   flush       how long the Handle call that flushes takes (syncing the
//               frames written since the last flush, then the metadata)
//               against one that only stores, with a flush every 10 and
//               every 50 full frames, as one receiver and as receiver 0 of
//               2: while it lasts nothing is received, and the receive queue
//               (16 frames) and then the sender hold the frames
//
// All include closing the file. The recorder syncs the file at every flush
// (each second and every 1000 frames) and at the close, so its figure lies
// between the two yardsticks' on a disk slower than memory. Each
// figure is the median of several rounds; the ratio of processor time is
// shown too, as it varies less on a machine busy with other work. The target is a ratio of 0.8.
//
//   lumrake_record_bench <folder on the local disk>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bitshuffle/lz4.hpp"
#include "record/recorder.hpp"

using namespace lumrake;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int kWidth = 2560;
constexpr int kHeight = 2160;
constexpr int kFrames = 40;
constexpr int kRounds = 7;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of this thread (user and system), in seconds.
double ThreadSeconds() {
  rusage usage = {};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One run: frames per second by the clock and per second of processor time.
struct Rate {
  double wall = 0;
  double cpu = 0;
};

// Measures fn (which writes kFrames frames) by the clock and by this thread's processor time.
template <typename Fn>
Rate Measure(Fn fn) {
  const double cpu0 = ThreadSeconds();
  const auto start = Clock::now();
  fn();
  return Rate{kFrames / Seconds(Clock::now() - start), kFrames / (ThreadSeconds() - cpu0)};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Frame n as the simulated camera makes it (Mono16), so compression behaves
// as it does on the simulator.
Bytes SimFrame(int n) {
  constexpr std::uint32_t kP = 4093;
  std::vector<std::uint16_t> base(kP);
  for (std::uint32_t i = 0; i < kP; ++i) {
    std::uint32_t h = i * 2654435761u;
    h ^= h >> 13;
    h *= 2246822519u;
    h ^= h >> 16;
    base[i] = static_cast<std::uint16_t>(200 + (i % 64) * 48 + (h % 16));
  }
  Bytes out(static_cast<std::size_t>(kWidth) * kHeight * 2);
  auto* px = reinterpret_cast<std::uint16_t*>(out.data());
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) px[y * kWidth + x] = base[(x + 7 * y + 13 * n) % kP];
  }
  return out;
}

std::string Header(int n, bool compressed) {
  return fmt::format(
      R"({{"frame_number":{},"image_meta":{{"height":{},"lz4_compression":{},"timestamp_clock":{},)"
      R"("timestamp_system":{},"width":{}}},"receiver_config":null,"detector_config":{{"CycleMode":"Fixed",)"
      R"("FrameCount":{},"PixelEncoding":"Mono16"}}}})",
      n, kHeight, compressed, n * 1000, n * 1000, kWidth, kFrames);
}

// write() calls, one per frame, into a new file, then one fdatasync() when sync.
Rate RawWrite(const std::string& dir, const std::vector<Bytes>& frames, bool sync) {
  const std::string path = dir + "/raw.bin";
  const Rate rate = Measure([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) Fail("cannot create " + path);
    for (int i = 0; i < kFrames; ++i) {
      const Bytes& f = frames[static_cast<std::size_t>(i) % frames.size()];
      if (::write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) Fail("short write to " + path);
    }
    if (sync && ::fdatasync(fd) != 0) Fail("cannot sync " + path);
    ::close(fd);
  });
  std::filesystem::remove(path);
  return rate;
}

// A whole series through the recorder.
Rate Record(const std::string& dir, const std::vector<Bytes>& frames, bool compressed) {
  std::vector<std::string> headers;
  for (int n = 1; n <= kFrames; ++n) headers.push_back(Header(n, compressed));
  const std::string end = R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}})";
  std::ostringstream out, err;
  record::RecorderOptions options;
  options.dir = dir;
  options.prefix = "bench";
  options.summaries = false;
  record::Recorder recorder(options, out, err);
  auto message = [](const std::string& head, const Bytes& data) {
    return std::vector<std::span<const std::uint8_t>>{{reinterpret_cast<const std::uint8_t*>(head.data()), head.size()},
                                                      data};
  };
  const Bytes empty;
  const Rate rate = Measure([&] {
    for (int i = 0; i < kFrames; ++i) {
      auto parts = message(headers[static_cast<std::size_t>(i)], frames[static_cast<std::size_t>(i) % frames.size()]);
      if (auto e = recorder.Handle(parts, Clock::now())) Fail(e.message());
    }
    auto parts = message(end, empty);
    if (auto e = recorder.Handle(parts, Clock::now())) Fail(e.message());
  });
  if (!err.str().empty() || recorder.files().size() != 1 || recorder.seriesIncomplete() != 0) {
    Fail("the series was not recorded cleanly: " + err.str());
  }
  std::filesystem::remove(recorder.files().front());
  return rate;
}

// Handle calls of a series of 3 * perFlush frames flushed every perFlush
// frames only: the median of those that flushed and of those that did not,
// in seconds.
std::pair<double, double> FlushTimes(const std::string& dir, const std::vector<Bytes>& frames, int perFlush,
                                     record::ReceiverPlace place) {
  std::ostringstream out, err;
  record::RecorderOptions options;
  options.dir = dir;
  options.prefix = "flush";
  options.summaries = false;
  options.flushFrames = perFlush;
  options.flushInterval = std::chrono::hours(1);
  options.place = place;
  std::vector<double> flushing, storing;
  {
    record::Recorder recorder(options, out, err);
    int stored = 0;
    for (int n = 1; stored < 3 * perFlush; ++n) {
      if (place.ReceiverOf(n) != place.index) continue;
      const std::string head = fmt::format(
          R"({{"frame_number":{},"image_meta":{{"height":{},"lz4_compression":false,"timestamp_clock":0,)"
          R"("timestamp_system":0,"width":{}}},"receiver_config":null,"detector_config":{{"PixelEncoding":"Mono16"}}}})",
          n, kHeight, kWidth);
      const Bytes& data = frames[static_cast<std::size_t>(n) % frames.size()];
      const std::span<const std::uint8_t> parts[2] = {{reinterpret_cast<const std::uint8_t*>(head.data()), head.size()},
                                                      data};
      const auto start = Clock::now();
      if (auto e = recorder.Handle(parts, Clock::now())) Fail(e.message());
      ++stored;
      (stored % perFlush == 0 ? flushing : storing).push_back(Seconds(Clock::now() - start));
    }
    if (!err.str().empty()) Fail("the series was not recorded cleanly: " + err.str());
    (void)recorder.CutShort("done");
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
  return {Median(flushing), Median(storing)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Fail("usage: lumrake_record_bench <folder>");
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);

  // A few different frames, so no two neighbouring frames are the same.
  std::vector<Bytes> raw, packed;
  std::size_t packedBytes = 0;
  for (int n = 1; n <= 4; ++n) {
    raw.push_back(SimFrame(n));
    auto c = bitshuffle::CompressLZ4(raw.back(), 2, 0);
    if (!c) Fail(c.error().message());
    packedBytes += c->size();
    packed.push_back(std::move(*c));
  }
  std::printf("record: %d frames of %dx%d Mono16 (%.1f MB, %.1f MB compressed) into %s\n", kFrames, kWidth, kHeight,
              static_cast<double>(raw[0].size()) / 1e6, static_cast<double>(packedBytes) / 4 / 1e6, dir.c_str());
  for (bool compressed : {false, true}) {
    const auto& frames = compressed ? packed : raw;
    std::vector<double> rawWall, rawCpu, syncWall, recordWall, recordCpu;
    // Rotating, so that no side always follows the same other's file.
    for (int round = 0; round < kRounds; ++round) {
      for (int step = 0; step < 3; ++step) {
        const int which = (round + step) % 3;  // 0 record, 1 raw, 2 raw + sync
        const Rate r = which == 0 ? Record(dir, frames, compressed) : RawWrite(dir, frames, which == 2);
        (which == 0 ? recordWall : which == 1 ? rawWall : syncWall).push_back(r.wall);
        if (which == 0) recordCpu.push_back(r.cpu);
        if (which == 1) rawCpu.push_back(r.cpu);
      }
    }
    const double mb = static_cast<double>(frames[0].size()) / 1e6;
    const double rawRate = Median(rawWall), syncRate = Median(syncWall), recordRate = Median(recordWall);
    std::printf("%-44s %9.1f frames/s  %7.1f MB/s  (yardstick)\n",
                compressed ? "raw write() per frame, compressed bytes" : "raw write() per frame, uncompressed", rawRate,
                rawRate * mb);
    std::printf("%-44s %9.1f frames/s  %7.1f MB/s  (yardstick)\n",
                compressed ? "raw write(), fdatasync, compressed bytes" : "raw write(), fdatasync, uncompressed",
                syncRate, syncRate * mb);
    std::printf(
        "%-44s %9.1f frames/s  %7.1f MB/s  ratio to raw write %.2f (target 0.8), to raw write and sync %.2f, "
        "per CPU second %.2f\n",
        compressed ? "record into HDF5, compressed" : "record into HDF5, uncompressed", recordRate, recordRate * mb,
        recordRate / rawRate, recordRate / syncRate, Median(recordCpu) / Median(rawCpu));
  }
  for (const record::ReceiverPlace place : {record::ReceiverPlace{}, record::ReceiverPlace{0, 2, 1}}) {
    for (int perFlush : {10, 50}) {
      const auto [flushing, storing] = FlushTimes(dir, raw, perFlush, place);
      std::printf(
          "flush after %2d frames (%4.0f MB), %-15s a flushing call %7.1f ms, a storing call %5.1f ms: "
          "the 16-frame receive queue covers the flush up to %.0f frames/s\n",
          perFlush, perFlush * static_cast<double>(raw[0].size()) / 1e6,
          place.receivers == 1 ? "one receiver:" : "receiver 0 of 2:", flushing * 1e3, storing * 1e3,
          flushing > 0 ? 16 / flushing : 0.0);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
