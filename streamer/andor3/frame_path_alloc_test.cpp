// The pools' part of the frame path allocates nothing once running: a pool
// buffer is taken, a padded frame is packed into it, compressed into another
// pool buffer, shared with the network and the frame keeper, and comes back
// when they let go (the compressed path; uncompressed frames travel in the
// camera's own buffers, whose path camera_buffers_test.cpp counts). Every
// C++ allocation of the process is counted here (this binary replaces the
// global operator new), including those of the compression workers.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "bitshuffle/lz4.hpp"
#include "streamer/andor3/frame_metadata.hpp"
#include "streamer/andor3/frame_pool.hpp"
#include "streamer/andor3/padding.hpp"
#include "streamer/andor3/report.hpp"
#include "testsupport/allocations.hpp"

namespace lumrake::andor3 {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kWidth = 1024;
constexpr std::int64_t kHeight = 512;
constexpr std::int64_t kStride = kWidth * 2 + 48;  // padded rows, as a camera delivers them
constexpr std::size_t kFrameBytes = kWidth * kHeight * 2;

struct Network {
  std::array<std::shared_ptr<const base::Bytes>, 3> held;
  std::size_t next = 0;
};

// One frame through the path, the way the acquisition loop takes it; the
// data part goes to `network` (where ZeroMQ would hold it) and to `keeper`.
void OneFrame(FramePool& frames, FramePool& compressed, base::Bytes& scratch, bool compress, const base::Bytes& camera,
              Network& network, std::shared_ptr<const base::Bytes>& keeper) {
  FramePool::Lease frame = frames.Take(10s);
  ASSERT_TRUE(frame);
  ASSERT_FALSE(removePaddingInto(camera, kWidth, kHeight, kStride, 2, frame.bytes()));
  std::shared_ptr<const base::Bytes> data;
  if (compress) {
    FramePool::Lease out = compressed.Take(10s);
    ASSERT_TRUE(out);
    ASSERT_FALSE(bitshuffle::CompressLZ4Into(frame.bytes(), 2, 0, out.bytes(), scratch));
    data = std::move(out).Share();
  } else {
    data = std::move(frame).Share();
  }
  keeper = data;
  // ZeroMQ holds a few frames and releases the oldest as it writes them.
  network.held[network.next++ % network.held.size()] = std::move(data);
}

TEST(FramePathAllocationTest, SteadyStreamingAllocatesNothing) {
  base::Bytes camera(static_cast<std::size_t>(kStride * kHeight));
  for (std::size_t i = 0; i < camera.size(); ++i) camera[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
  auto bound = bitshuffle::CompressLZ4Bound(static_cast<std::int64_t>(kFrameBytes), 2, 0);
  ASSERT_TRUE(bound);

  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "uncompressed");
    FramePool frames;
    FramePool compressed;
    ASSERT_FALSE(frames.Prepare(kFrameBytes, 4, 8));
    ASSERT_FALSE(compressed.Prepare(static_cast<std::size_t>(*bound), 4, 8));
    base::Bytes scratch;
    ASSERT_FALSE(bitshuffle::PrepareLZ4Scratch(kFrameBytes, 2, 0, scratch));
    Network network;
    std::shared_ptr<const base::Bytes> keeper;
    // Warming up: the pools grow to what the stream holds at once.
    for (int i = 0; i < 20; ++i) OneFrame(frames, compressed, scratch, compress, camera, network, keeper);

    long allocated = 0;
    {
      const testsupport::ProcessAllocations allocations;
      for (int i = 0; i < 200; ++i) OneFrame(frames, compressed, scratch, compress, camera, network, keeper);
      allocated = allocations.Count();
    }
    EXPECT_EQ(allocated, 0);
    EXPECT_LE(frames.Slots(), 8u);
  }
}

// Each frame's own time, read from the metadata after its rows, the frames
// its gap to the one before tells were lost, and the statistics line of
// frame numbers and camera clocks: the loop does all of them for every frame
// with metadata time stamps, without allocating.
TEST(FramePathAllocationTest, FrameTimesAllocateNothing) {
  const auto rows = static_cast<std::size_t>(kStride * kHeight);
  base::Bytes camera(rows + 24, 0x5a);  // rows, image block framing, time stamp block
  const auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      camera[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(rows, kImageBlockId, 4);
  put(rows + 4, rows + 4, 4);
  put(rows + 16, kTimestampBlockId, 4);
  put(rows + 20, 12, 4);
  constexpr std::uint64_t kPeriod = 2'000'000;  // 50 frames/s at 100 MHz
  TickGapLosses gaps(static_cast<double>(kPeriod));
  std::int64_t lost = 0;
  std::int64_t lastMicros = 0;
  std::uint64_t ticks = 0;
  Report numbers("frame"), clocks("clock");
  std::array<char, 256> line{};
  std::size_t lineSize = 0;
  long allocated = 0;
  {
    const testsupport::ProcessAllocations allocations;
    for (int i = 0; i < 200; ++i) {
      ticks += i % 10 == 9 ? 3 * kPeriod : kPeriod;  // two frames lost in every ten
      put(rows + 8, ticks, 8);
      const base::Result<std::uint64_t> read = ReadTimestampTicks(camera);
      if (!read) break;
      lastMicros = TicksToMicros(*read, 100'000'000).value_or(-1);
      lost += gaps.Next(*read);
      numbers.Add(i + 1);
      clocks.Add(lastMicros);
      lineSize = fmt::format_to_n(line.data(), line.size(), "{:>5}. {} | {}", i, numbers, clocks).size;
    }
    allocated = allocations.Count();
  }
  EXPECT_EQ(allocated, 0);
  EXPECT_EQ(std::string_view(line.data(), std::min(lineSize, line.size())),
            fmt::format("  199. {} | {}", numbers.Text(), clocks.Text()));
  EXPECT_EQ(lost, 2 * 20);
  EXPECT_EQ(lastMicros, static_cast<std::int64_t>(ticks / 100));
}

// The first compressed frame of an acquisition: the scratch readied at Arm
// is all it needs; an unreadied one is grown on that frame.
TEST(FramePathAllocationTest, FirstCompressionAfterPrepareAllocatesNothing) {
  base::Bytes frame(kFrameBytes);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 251);
  auto bound = bitshuffle::CompressLZ4Bound(static_cast<std::int64_t>(kFrameBytes), 2, 0);
  ASSERT_TRUE(bound);
  for (bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared" : "not prepared");
    base::Bytes scratch;
    if (prepared) {
      ASSERT_FALSE(bitshuffle::PrepareLZ4Scratch(kFrameBytes, 2, 0, scratch));
    }
    base::Bytes out;
    out.reserve(static_cast<std::size_t>(*bound));
    long allocated = 0;
    base::Error err;
    {
      const testsupport::ProcessAllocations allocations;
      err = bitshuffle::CompressLZ4Into(frame, 2, 0, out, scratch);
      allocated = allocations.Count();
    }
    ASSERT_FALSE(err);
    if (prepared) {
      EXPECT_EQ(allocated, 0);
    } else {
      EXPECT_GE(allocated, 1);
    }
  }
}

// The counter sees what it should: a frame path that made a vector per frame
// (as copying out into a fresh Bytes does) is caught.
TEST(FramePathAllocationTest, CounterSeesAFreshFrame) {
  base::Bytes camera(static_cast<std::size_t>(kStride * kHeight), 1);
  long allocated = 0;
  base::Result<base::Bytes> packed = base::Bytes();
  {
    const testsupport::ProcessAllocations allocations;
    packed = removePadding(camera, kWidth, kHeight, kStride, 2);
    allocated = allocations.Count();
  }
  ASSERT_TRUE(packed);
  EXPECT_GE(allocated, 1);
}

}  // namespace
}  // namespace lumrake::andor3
