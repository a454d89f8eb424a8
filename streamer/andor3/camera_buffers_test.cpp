// The camera's frame buffers against the simulated camera: which hands each
// buffer is in, what a failed flush keeps, and that the frame path through
// them (wait, pack in place, lend to the stream, queue again) allocates
// nothing on the loop's thread. This binary replaces the global operator
// new (testsupport/allocations.hpp) to count the loop thread's allocations.
#include "streamer/andor3/camera_buffers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "simcam/simcam.hpp"
#include "streamer/andor3/andor3sdk/atcore.hpp"
#include "streamer/andor3/padding.hpp"
#include "testsupport/allocations.hpp"
#include "testsupport/pixels.hpp"

namespace lumrake::andor3 {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kWidth = 64;
constexpr std::int64_t kHeight = 32;
constexpr std::int64_t kStride = kWidth * 2 + 16;
constexpr std::int64_t kImageSize = kStride * kHeight;

// The simulated camera, with its buffer calls left out of the count: what
// the vendor's library does inside them is not the loop's.
struct Uncounted {
  static inline const andor3sdk::AtcoreTable* sim = nullptr;
  static inline andor3sdk::AtcoreTable table;

  static int QueueBuffer(andor3sdk::AT_H h, andor3sdk::AT_U8* data, int size) {
    const testsupport::Uncounted uncounted;
    return sim->QueueBuffer(h, data, size);
  }
  static int WaitBuffer(andor3sdk::AT_H h, andor3sdk::AT_U8** data, int* size, unsigned int timeout) {
    const testsupport::Uncounted uncounted;
    return sim->WaitBuffer(h, data, size, timeout);
  }
  static const andor3sdk::AtcoreTable* Table(const andor3sdk::AtcoreTable* simulated) {
    sim = simulated;
    table = *simulated;
    table.QueueBuffer = QueueBuffer;
    table.WaitBuffer = WaitBuffer;
    return &table;
  }
};

class CameraBuffersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = simcam::Load();
    ASSERT_TRUE(sim) << sim.error().message();
    andor3sdk::SetVendorForTest(Uncounted::Table(*sim));
    ASSERT_FALSE(simcam::ResetForTest("width=64,height=32,row_padding=16"));
    ASSERT_FALSE(andor3sdk::InitialiseLibrary());
    auto opened = andor3sdk::Open(0);
    ASSERT_FALSE(opened.err) << opened.err.message();
    camera = opened.camera;
    // Frames only when triggered, one at a time.
    ASSERT_FALSE(camera->SetEnumString("CycleMode", "Continuous"));
    ASSERT_FALSE(camera->SetEnumString("TriggerMode", "Software"));
  }
  void TearDown() override {
    if (camera) {
      (void)camera->Command("AcquisitionStop");  // may not be acquiring; nothing to say either way
      (void)camera->FlushBuffers();              // the buffers die with the pool
      (void)camera->Close();                     // the next test opens it again
    }
    andor3sdk::SetVendorForTest(nullptr);
  }
  // Triggers one frame and takes its filled buffer back.
  std::span<std::uint8_t> NextFrame() {
    EXPECT_FALSE(camera->Command("SoftwareTrigger"));
    auto filled = camera->WaitFilled(10s);
    EXPECT_TRUE(filled) << filled.error().message();
    return filled ? *filled : std::span<std::uint8_t>();
  }

  std::shared_ptr<andor3sdk::Andor3SDK> camera;
};

// A buffer goes from the camera to the loop to the stream and, when the
// stream's last holder lets go, is free to be queued again; the frame the
// stream reads is the camera's frame, packed in place.
TEST_F(CameraBuffersTest, BuffersTravelCameraLoopStreamAndBack) {
  CameraBuffers buffers;
  ASSERT_FALSE(buffers.Prepare(kImageSize, 3));
  auto queued = buffers.QueueFree(*camera);
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(*queued, 3u);
  EXPECT_EQ(buffers.WithCamera(), 3u);
  ASSERT_FALSE(camera->Command("AcquisitionStart"));

  auto filled = NextFrame();
  auto index = buffers.Filled(filled);
  ASSERT_TRUE(index) << index.error().message();
  auto packed = removePaddingInPlace(filled, kWidth, kHeight, kStride, 2);
  ASSERT_TRUE(packed);
  base::SharedBytes frame = buffers.Share(*index, static_cast<std::size_t>(*packed));
  EXPECT_EQ(frame.data(), filled.data()) << "the camera's buffer itself, not a copy";
  EXPECT_EQ(testsupport::MatchFrame(base::Bytes(frame.begin(), frame.end()), kWidth, kHeight, 1, 2), 1u);
  EXPECT_EQ(buffers.Counts().stream, 1u);
  EXPECT_EQ(buffers.WithCamera(), 2u);

  // Nothing is free while the stream holds it; a copy holds it too.
  EXPECT_EQ(*buffers.QueueFree(*camera), 0u);
  base::SharedBytes copy = frame;
  frame.reset();
  EXPECT_FALSE(buffers.WaitFree(0ns));
  copy.reset();
  EXPECT_TRUE(buffers.WaitFree(0ns));
  EXPECT_EQ(buffers.Counts().stream, 0u);
  EXPECT_EQ(*buffers.QueueFree(*camera), 1u);
  EXPECT_EQ(buffers.WithCamera(), 3u);

  // A buffer given back without being shared is free at once.
  auto second = buffers.Filled(NextFrame());
  ASSERT_TRUE(second);
  buffers.GiveBack(*second);
  EXPECT_EQ(buffers.Counts().free, 1u);

  // An address the pool never lent is refused.
  std::array<std::uint8_t, 64> foreign{};
  auto refused = buffers.Filled(foreign);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("the camera returned a buffer it was not lent"))
      << refused.error().message();
}

// A failed flush keeps what the camera holds (neither reused nor freed);
// a later flush that succeeds frees them. Buffers with the stream are not
// the camera's and are never kept.
TEST_F(CameraBuffersTest, FailedFlushKeepsWhatTheCameraHolds) {
  CameraBuffers buffers;
  ASSERT_FALSE(buffers.Prepare(kImageSize, 4));
  ASSERT_TRUE(buffers.QueueFree(*camera));
  ASSERT_FALSE(camera->Command("AcquisitionStart"));
  auto index = buffers.Filled(NextFrame());
  ASSERT_TRUE(index);
  base::SharedBytes inStream = buffers.Share(*index, 16);

  const auto failed = buffers.Withdrawn(false);
  EXPECT_EQ(failed.keptBefore, 0u);
  EXPECT_EQ(failed.keptAfter, 3u * kImageSize);
  EXPECT_EQ(*buffers.QueueFree(*camera), 0u) << "kept buffers are not queued again";
  inStream.reset();
  EXPECT_EQ(buffers.Counts().kept, 3u);
  EXPECT_EQ(buffers.Counts().free, 1u);

  const auto flushed = buffers.Withdrawn(true);
  EXPECT_EQ(flushed.keptBefore, 3u * kImageSize);
  EXPECT_EQ(flushed.keptAfter, 0u);
  EXPECT_EQ(buffers.Counts().free, 4u);
}

// Prepare keeps buffers of the same size and count (no work, the same
// memory); another size maps new ones, while a buffer of the old size still
// in the stream's hands stays valid until it is let go.
TEST_F(CameraBuffersTest, PrepareKeepsOrReplacesTheBuffers) {
  CameraBuffers buffers;
  ASSERT_FALSE(buffers.Prepare(kImageSize, 2));
  ASSERT_TRUE(buffers.QueueFree(*camera));
  ASSERT_FALSE(camera->Command("AcquisitionStart"));
  auto index = buffers.Filled(NextFrame());
  ASSERT_TRUE(index);
  base::SharedBytes old = buffers.Share(*index, static_cast<std::size_t>(kImageSize));
  const base::Bytes before(old.begin(), old.end());
  ASSERT_FALSE(camera->Command("AcquisitionStop"));
  ASSERT_FALSE(camera->FlushBuffers());
  buffers.Withdrawn(true);

  ASSERT_FALSE(buffers.Prepare(kImageSize, 2));
  EXPECT_EQ(buffers.Counts().free, 1u) << "the same buffers: one is still the stream's";
  ASSERT_FALSE(buffers.Prepare(2 * kImageSize, 2));
  EXPECT_EQ(buffers.Counts().bufferBytes, static_cast<std::size_t>(2 * kImageSize));
  EXPECT_EQ(buffers.Counts().free, 2u);
  EXPECT_EQ(buffers.Counts().stream, 1u);
  EXPECT_EQ(base::Bytes(old.begin(), old.end()), before) << "the old buffer is still readable";
  old.reset();
  EXPECT_EQ(buffers.Counts().stream, 0u);

  // Buffers the camera holds are never replaced.
  ASSERT_TRUE(buffers.QueueFree(*camera));
  base::Error refused = buffers.Prepare(kImageSize, 2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "cannot make new frame buffers while the camera holds 2 of the current ones");
  EXPECT_EQ(buffers.Counts().bufferBytes, static_cast<std::size_t>(2 * kImageSize));
}

// Buffers that cannot be had are refused with the reason, and the pool is
// usable again afterwards: one mapping the system refuses, one whose size
// overflows before it is asked for.
TEST_F(CameraBuffersTest, BuffersThatCannotBeHadAreRefused) {
  struct Case {
    std::size_t bufferBytes, count;
    std::string want;
  };
  const Case cases[] = {
      {std::size_t{1} << 50, 4, "could not allocate 4 frame buffers of 1125899906842624 bytes: "},
      {std::size_t{1} << 40, std::size_t{1} << 40,
       "could not allocate 1099511627776 frame buffers of 1099511627776 bytes: more than the address space holds"},
      {std::size_t{1} << 62, 8,
       "could not allocate 8 frame buffers of 4611686018427387904 bytes: more than the address space holds"},
  };
  CameraBuffers buffers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_FALSE(buffers.Prepare(kImageSize, 2));
    base::Error err = buffers.Prepare(c.bufferBytes, c.count);
    ASSERT_TRUE(err);
    if (c.want.ends_with(": ")) {  // then the system's reason
      EXPECT_TRUE(err.message().starts_with(c.want) && err.message().size() > c.want.size()) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
  ASSERT_FALSE(buffers.Prepare(kImageSize, 2));
  ASSERT_TRUE(buffers.QueueFree(*camera));
  ASSERT_FALSE(camera->Command("AcquisitionStart"));
  EXPECT_TRUE(buffers.Filled(NextFrame()));
  ASSERT_FALSE(camera->Command("AcquisitionStop"));
  ASSERT_FALSE(camera->FlushBuffers());
  buffers.Withdrawn(true);
}

// The loop's part of the frame path allocates nothing once running: take
// the filled buffer, pack it in place, lend it to the stream (which holds a
// few frames and lets go of the oldest), queue the free ones again.
TEST_F(CameraBuffersTest, SteadyFramePathAllocatesNothingOnTheLoop) {
  CameraBuffers buffers;
  ASSERT_FALSE(buffers.Prepare(kImageSize, 8));
  ASSERT_TRUE(buffers.QueueFree(*camera));
  ASSERT_FALSE(camera->Command("AcquisitionStart"));
  std::array<base::SharedBytes, 3> network;
  std::size_t next = 0;
  // The trigger is the test's, not the loop's: not counted.
  const auto oneFrame = [&] {
    auto queued = buffers.QueueFree(*camera);
    ASSERT_TRUE(queued);
    {
      const testsupport::Uncounted uncounted;
      ASSERT_FALSE(camera->Command("SoftwareTrigger"));
    }
    auto filled = camera->WaitFilled(10s);
    ASSERT_TRUE(filled);
    auto index = buffers.Filled(*filled);
    ASSERT_TRUE(index);
    auto packed = removePaddingInPlace(*filled, kWidth, kHeight, kStride, 2);
    ASSERT_TRUE(packed);
    network[next++ % network.size()] = buffers.Share(*index, static_cast<std::size_t>(*packed));
  };
  for (int i = 0; i < 10; ++i) oneFrame();
  {
    const testsupport::ThreadAllocations allocations;
    for (int i = 0; i < 100; ++i) oneFrame();
    EXPECT_EQ(allocations.Count(), 0);
  }
  // The counter sees an allocation on this thread.
  const testsupport::ThreadAllocations allocations;
  auto fresh = removePadding(network[0].span(), kWidth, 1, kWidth * 2, 2);
  EXPECT_GE(allocations.Count(), 1);
}

}  // namespace
}  // namespace lumrake::andor3
