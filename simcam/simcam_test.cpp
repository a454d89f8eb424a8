/*
 * Drives the simulated camera through its function table and checks frames, metadata, events,
 * status codes, options and injected faults against values worked out here. Most tests go through
 * one fixture, whose Start resets the simulator, loads the table into t and opens camera 0 as h. A
 * frame test then sets features, queues buffers of at least ImageSizeBytes, starts the acquisition
 * and waits for the filled buffers, comparing them with ExpectedFrame. The simulator is shared by
 * the whole process, so each test starts with a reset and the fixture ends with one. Buffers
 * belong to the test and die before TearDown runs, so an acquisition has to be over before its
 * test returns.
 */
#include "simcam/simcam.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/utf.hpp"
#include "streamer/andor3/andor3sdk/features.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/pixels.hpp"

namespace lumrake::simcam {
namespace {

using atcore::AT_64;
using atcore::AT_BOOL;
using atcore::AT_H;
using atcore::AT_U8;
using atcore::AtcoreTable;

// Seconds per sensor row, the same value the RowReadTime feature reports. Exposure times are whole
// multiples of it: 0.01 s becomes 1083 rows, or 0.01000692 s.
constexpr double kRowReadTime = 9.24e-6;

// The value at column x, row y of frame n.
std::uint32_t Pixel(int x, int y, std::uint32_t n) {
  // The loops in ExpectedFrame start at 0, so the casts never see a negative number. Frame numbers
  // start at 1 with each acquisition and count lost frames too.
  return testsupport::PixelValue(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), n);
}

// Bytes per pixel 2 or 4 little-endian; 0 means Mono12Packed (pairs as the
// three little-endian bytes of a | b << 12, an odd last pixel in 1.5 bytes).
std::vector<std::uint8_t> ExpectedFrame(int width, int height, int bytesPerPixel, int padding, std::uint32_t n) {
  // Builds the rows from top to bottom without metadata, so the size is height times stride. At
  // width 64 with 2 bytes per pixel and 16 bytes of padding a row takes 64 * 2 + 16 = 144 bytes.
  std::vector<std::uint8_t> out;
  for (int y = 0; y < height; ++y) {
    if (bytesPerPixel == 0) {
      for (int x = 0; x < width; x += 2) {
        const std::uint32_t a = Pixel(x, y, n);
        // The last pixel of an odd row has no partner and takes two bytes, the second holding only
        // its upper four bits. At width 63 that gives 31 pairs * 3 + 2 = 95 bytes before padding.
        if (x + 1 == width) {
          out.push_back(static_cast<std::uint8_t>(a));
          out.push_back(static_cast<std::uint8_t>(a >> 8));
          break;
        }
        // The shift binds tighter than the or, so the second pixel lands above the first one's 12
        // bits. For a = 0x123 and b = 0x456 both is 0x456123, stored as 23 61 45. This needs
        // values below 4096, or a pixel would spill into its neighbour.
        const std::uint32_t both = a | Pixel(x + 1, y, n) << 12;
        for (int b = 0; b < 3; ++b) out.push_back(static_cast<std::uint8_t>(both >> (8 * b)));
      }
    } else {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t v = Pixel(x, y, n);
        // Shifting instead of copying memory keeps the expected bytes little-endian whatever the
        // host's byte order is.
        for (int b = 0; b < bytesPerPixel; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
      }
    }
    // The last row is padded as well. The padding byte differs from the 0x55 that fills a Buffer,
    // so padding the simulator failed to write shows up in a comparison.
    out.insert(out.end(), padding, 0xEE);
  }
  return out;
}

// A buffer for the camera: 8-byte aligned storage of size bytes.
class Buffer {
 public:
  // The length is rounded up to whole words and one more word is added, so at least 8 filled bytes
  // lie behind the stated size: 4096 bytes take 513 words, 4095 also 513. A write past the end
  // lands there, where untouched() sees it. The 64-bit words also provide the alignment
  // QueueBuffer asks for.
  explicit Buffer(std::size_t size, std::uint8_t fill = 0x55) : words_((size + 7) / 8 + 1), size_(size) {
    std::memset(words_.data(), fill, words_.size() * 8);
  }
  AT_U8* data() { return reinterpret_cast<AT_U8*>(words_.data()); }
  // The size asked for, not the larger storage, in the int that QueueBuffer takes.
  int size() const { return static_cast<int>(size_); }
  std::vector<std::uint8_t> bytes(std::size_t n) { return {data(), data() + n}; }
  // Looks at the spare word too, not just at the stated size. The fill must be the one given to
  // the constructor.
  bool untouched(std::uint8_t fill = 0x55) {
    for (std::size_t i = 0; i < words_.size() * 8; ++i) {
      if (data()[i] != fill) return false;
    }
    return true;
  }

 private:
  // Copying a Buffer allocates new storage, so vector(4, Buffer(size)) yields four separate
  // targets. Moving one keeps the address that data() returned.
  std::vector<std::uint64_t> words_;
  std::size_t size_;
};

// The getters below record a failed call as a non-fatal failure and return whatever the variable
// then holds, which is the -1 it started with if the call left it alone. They go through t and h,
// so Start must have run first.
class SimcamTest : public ::testing::Test {
 protected:
  // A fresh simulator with options, initialised, camera 0 open as h.
  void Start(std::string_view options) {
    // The reset has to come before Load. Without it the first Load in the process would take its
    // options from LUMRAKE_SIM, and the outcome would depend on the environment.
    ASSERT_FALSE(ResetForTest(options));
    auto loaded = Load();
    ASSERT_TRUE(loaded.has_value());
    t = *loaded;
    // Open returns 1 while the library is not initialised, so this cannot move below the next
    // line.
    ASSERT_EQ(t->InitialiseLibrary(), 0);
    ASSERT_EQ(t->Open(0, &h), 0);
  }

  void TearDown() override { (void)ResetForTest(""); }  // the empty options always parse

  AT_64 Int(const wchar_t* feature) {
    AT_64 v = -1;
    // The feature name is converted to UTF-8 because the failure message is a narrow stream.
    EXPECT_EQ(t->GetInt(h, feature, &v), 0) << base::WideToUtf8(feature, std::wcslen(feature)).value();
    return v;
  }
  double Float(const wchar_t* feature) {
    double v = -1;
    EXPECT_EQ(t->GetFloat(h, feature, &v), 0);
    return v;
  }
  bool Bool(const wchar_t* feature) {
    AT_BOOL v = -1;
    EXPECT_EQ(t->GetBool(h, feature, &v), 0);
    // AT_BOOL is an integer type, so the -1 start value would count as true if it were merely
    // converted. The comparison makes it false.
    return v > 0;
  }
  std::string Enum(const wchar_t* feature) {
    int index = -1;
    // Takes two calls: the current index first, then the text belonging to that index. Tests can
    // thus compare option names and need not know their positions.
    EXPECT_EQ(t->GetEnumIndex(h, feature, &index), 0);
    wchar_t text[128] = {};
    EXPECT_EQ(t->GetEnumStringByIndex(h, feature, index, text, 128), 0);
    return base::WideToUtf8(text, std::wcslen(text)).value();
  }
  std::string String(const wchar_t* feature) {
    wchar_t text[128] = {};
    EXPECT_EQ(t->GetString(h, feature, text, 128), 0);
    return base::WideToUtf8(text, std::wcslen(text)).value();
  }

  // Fast frames: exposure 2 rows, then the rate.
  void FastInternal(double rate = 20000) {
    // The order matters because FrameRate may not exceed 1 / ExposureTime. The default exposure of
    // 1083 rows allows about 99.9 frames per second, so 20000 would be refused with 6. With 1e-5,
    // rounded up to 2 rows or 18.48 us, the limit is about 54113.
    ASSERT_EQ(t->SetFloat(h, L"ExposureTime", 1e-5), 0);
    ASSERT_EQ(t->SetFloat(h, L"FrameRate", rate), 0);
  }

  // The outcome of one WaitBuffer call. ptr is the address of a buffer the test queued and still
  // owns; it is null if the call did not set it.
  struct Frame {
    int status = -1;
    AT_U8* ptr = nullptr;
    int size = 0;
  };
  Frame Wait(unsigned int timeoutMs = 2000) {
    Frame f;
    // The status is handed back unchecked because many tests expect 13, the time-out, to prove
    // that no frame came.
    f.status = t->WaitBuffer(h, &f.ptr, &f.size, timeoutMs);
    return f;
  }

  // Waits for CameraAcquiring to become false.
  bool StopsBySelf() {
    // Polls because the acquisition ends on the simulator's side, not inside a call the test
    // makes. The result is false if the flag has not dropped by the time Eventually gives up.
    return testsupport::Eventually([&] { return !Bool(L"CameraAcquiring"); });
  }

  const AtcoreTable* t = nullptr;
  // The handle all the helpers above use. A test can point them at another camera by swapping that
  // camera's handle in here.
  AT_H h = 0;
};

// Compares three frames per encoding with ExpectedFrame, byte for byte. Frame n must arrive in the
// n-th queued buffer.
TEST_F(SimcamTest, FramesFollowThePixelFormulaByteForByte) {
  struct Case {
    const char* label;
    const wchar_t* encoding;
    int bytesPerPixel;  // 0: packed
    int padding;
    int width;  // AOIWidth; 0 keeps the sensor width
  };
  const Case cases[] = {
      {"Mono16", L"Mono16", 2, 0, 0},         {"Mono16 padded", L"Mono16", 2, 16, 0},
      {"Mono12", L"Mono12", 2, 0, 0},         {"Mono32", L"Mono32", 4, 0, 0},
      {"Mono32 padded", L"Mono32", 4, 13, 0}, {"Mono12Packed odd width padded", L"Mono12Packed", 0, 5, 63},
  };
  // 600 rows: 7y runs past the pattern period, so rows wrap around it.
  constexpr int kHeight = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Row padding is an option of the simulator, not a camera feature, so each case needs its own
    // reset. That also returns the encoding and the area to their defaults.
    Start("width=64,height=600,row_padding=" + std::to_string(c.padding));
    ASSERT_EQ(t->SetEnumString(h, L"PixelEncoding", c.encoding), 0);
    if (c.width) {
      ASSERT_EQ(t->SetInt(h, L"AOIWidth", c.width), 0);
    }
    const int width = c.width ? c.width : 64;
    // CycleMode is Fixed after a reset, so the series ends after the three frames waited for below
    // and needs no AcquisitionStop before the buffers go.
    ASSERT_EQ(t->SetInt(h, L"FrameCount", 3), 0);
    FastInternal();

    // All rows have the same length, so dividing by the height gives the stride exactly. The
    // packed case has 95 bytes of pixels and 5 of padding, a stride of 100.
    const auto expected1 = ExpectedFrame(width, kHeight, c.bytesPerPixel, c.padding, 1);
    EXPECT_EQ(Int(L"AOIStride"), static_cast<AT_64>(expected1.size() / kHeight));
    ASSERT_EQ(Int(L"ImageSizeBytes"), static_cast<AT_64>(expected1.size()));
    std::vector<Buffer> buffers;
    // The vector is complete before any address is queued, and nothing is added to it afterwards.
    for (int i = 0; i < 3; ++i) buffers.emplace_back(expected1.size());
    for (Buffer& b : buffers) ASSERT_EQ(t->QueueBuffer(h, b.data(), b.size()), 0);
    ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
    for (std::uint32_t n = 1; n <= 3; ++n) {
      SCOPED_TRACE(n);
      const Frame f = Wait();
      ASSERT_EQ(f.status, 0);
      ASSERT_EQ(f.ptr, buffers[n - 1].data());
      ASSERT_EQ(f.size, static_cast<int>(expected1.size()));
      EXPECT_EQ(buffers[n - 1].bytes(f.size), ExpectedFrame(width, kHeight, c.bytesPerPixel, c.padding, n));
    }
  }
}

// Reads a little-endian number of bytes bytes at p.
std::uint64_t LittleEndian(const std::uint8_t* p, int bytes) {
  // Starts at the highest byte and shifts what it has up by eight each time: 34 12 becomes 0x12,
  // then 0x1234. It holds at most 8 bytes.
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// A block is its data, a 4-byte CID and a 4-byte length that counts the data and the CID but not
// itself. The rows come first as CID 0 and the optional time stamp last as CID 1. With
// MetadataEnable off nothing is appended, even if MetadataTimestamp is on.
TEST_F(SimcamTest, MetadataBlocksFollowTheRowsInTheVendorLayout) {
  struct Case {
    const char* label;
    bool enable;
    bool timestamp;
    int padding;
  };
  const Case cases[] = {
      {"off", false, true, 0},
      {"rows and timestamp", true, true, 0},
      {"rows and timestamp, padded", true, true, 16},
      {"rows only, padded", true, false, 16},
  };
  constexpr int kWidth = 64, kHeight = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Start("width=64,height=32,row_padding=" + std::to_string(c.padding));
    EXPECT_FALSE(Bool(L"MetadataEnable"));
    EXPECT_TRUE(Bool(L"MetadataTimestamp"));
    EXPECT_TRUE(Bool(L"MetadataFrame"));
    EXPECT_EQ(t->SetBool(h, L"MetadataFrame", 0), 3);
    ASSERT_EQ(t->SetBool(h, L"MetadataEnable", c.enable), 0);
    ASSERT_EQ(t->SetBool(h, L"MetadataTimestamp", c.timestamp), 0);
    // Keeps the camera acquiring until it is stopped. The default series of 100 frames lasts 5 ms
    // at this rate and might be over before the SetBool further down, which has to be refused with
    // 5.
    ASSERT_EQ(t->SetEnumString(h, L"CycleMode", L"Continuous"), 0);
    FastInternal();

    const auto rows = ExpectedFrame(kWidth, kHeight, 2, c.padding, 1);
    const AT_64 rowsSize = static_cast<AT_64>(rows.size());
    // The rows' block adds 8 bytes of CID and length, the time stamp 8 bytes of data plus the same
    // 8. With padding 16 the rows take 144 * 32 = 4608 bytes and the whole image 4608 + 24 = 4632.
    const AT_64 size = rowsSize + (c.enable ? 8 + (c.timestamp ? 16 : 0) : 0);
    ASSERT_EQ(Int(L"ImageSizeBytes"), size);
    Buffer buffer(static_cast<std::size_t>(size));
    EXPECT_EQ(t->QueueBuffer(h, buffer.data(), buffer.size() - 1), 15) << "metadata needs room in the buffer";
    ASSERT_EQ(t->QueueBuffer(h, buffer.data(), buffer.size()), 0);
    // Read before the start, and again after the frame has arrived, so the two readings bracket
    // the frame's time stamp.
    const AT_64 before = Int(L"TimestampClock");
    ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
    EXPECT_EQ(t->SetBool(h, L"MetadataEnable", !c.enable), 5);
    const Frame f = Wait();
    ASSERT_EQ(f.status, 0);
    const AT_64 after = Int(L"TimestampClock");
    ASSERT_EQ(t->Command(h, L"AcquisitionStop"), 0);
    ASSERT_EQ(f.size, size);
    EXPECT_EQ(buffer.bytes(rows.size()), rows);
    if (!c.enable) continue;

    // Walk the blocks from the end of the buffer, as a reader does.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> blocks;
    // With both blocks and no padding the image has 4120 bytes. The last length, 12, puts the time
    // stamp at 4104 to 4112, and the next block ends at 4104. Its length, 4100, leads back to 0,
    // where the loop stops.
    for (AT_64 end = f.size; end > 0;) {
      ASSERT_GE(end, 8);
      const auto cid = static_cast<std::uint32_t>(LittleEndian(f.ptr + end - 8, 4));
      const auto length = static_cast<AT_64>(LittleEndian(f.ptr + end - 4, 4));
      // A length counts at least its own CID. Requiring this makes every step move end back by 8
      // bytes or more, so the walk terminates.
      ASSERT_GE(length, 4);
      const AT_64 start = end - 8 - (length - 4);
      ASSERT_GE(start, 0);
      // Blocks are found last to first; inserting at the front restores the order they have in the
      // buffer.
      blocks.insert(blocks.begin(), {cid, std::vector<std::uint8_t>(f.ptr + start, f.ptr + end - 8)});
      end = start;
    }
    ASSERT_EQ(blocks.size(), c.timestamp ? 2u : 1u);
    EXPECT_EQ(blocks[0].first, 0u);
    EXPECT_EQ(blocks[0].second, rows);
    if (c.timestamp) {
      EXPECT_EQ(blocks[1].first, 1u);
      ASSERT_EQ(blocks[1].second.size(), 8u);
      const auto ticks = static_cast<AT_64>(LittleEndian(blocks[1].second.data(), 8));
      EXPECT_GE(ticks, before);
      EXPECT_LE(ticks, after);
    }
  }
}

// The internal trigger's time stamps are the times frames fell due, so
// consecutive frames differ by exactly one frame period in ticks (to the
// tick's rounding), however late the producer or the reader runs; a frame
// lost for want of a buffer leaves a gap of whole periods.
TEST_F(SimcamTest, TimestampsFollowTheFramePeriodExactly) {
  for (const double rate : {50.0, 500.0}) {
    SCOPED_TRACE(rate);
    Start("width=64,height=32");
    ASSERT_EQ(t->SetBool(h, L"MetadataEnable", 1), 0);
    ASSERT_EQ(t->SetEnumString(h, L"CycleMode", L"Continuous"), 0);
    FastInternal(rate);
    const AT_64 frequency = Int(L"TimestampClockFrequency");
    // With the clock at 100 MHz this is 2,000,000 ticks at 50 frames per second and 200,000 at
    // 500.
    const double period = static_cast<double>(frequency) / rate;
    const auto size = static_cast<std::size_t>(Int(L"ImageSizeBytes"));
    std::vector<Buffer> buffers(4, Buffer(size));
    for (Buffer& b : buffers) ASSERT_EQ(t->QueueBuffer(h, b.data(), b.size()), 0);
    ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
    // The time stamp block is the last block: its 8 data bytes lie just
    // before its CID and length.
    auto ticksOf = [&](const Frame& f) { return static_cast<AT_64>(LittleEndian(f.ptr + f.size - 16, 8)); };
    std::vector<AT_64> ticks;
    for (int i = 0; i < 4; ++i) {
      const Frame f = Wait();
      ASSERT_EQ(f.status, 0);
      // The tick value is copied out at once because buffers[0] is queued again below and its
      // frame overwritten.
      ticks.push_back(ticksOf(f));
    }
    // No buffer is queued now: the frames falling due meanwhile are lost.
    ASSERT_TRUE(testsupport::Eventually([&] { return Int(L"BufferOverflowEvent") >= 2; }));
    ASSERT_EQ(t->QueueBuffer(h, buffers[0].data(), buffers[0].size()), 0);
    const Frame after = Wait();
    ASSERT_EQ(after.status, 0);
    // Read after the frame has arrived, so it may already include frames lost later. That makes it
    // an upper bound for the gap and not its exact size.
    const AT_64 lost = Int(L"BufferOverflowEvent");
    ASSERT_EQ(t->Command(h, L"AcquisitionStop"), 0);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      // Each time stamp is rounded to a whole tick, so a difference may be off by up to one.
      EXPECT_NEAR(static_cast<double>(ticks[i] - ticks[i - 1]), period, 1.0) << "frame " << i + 1;
    }
    // The frame after the gap fell due a whole number of periods after the
    // fourth: one more than the frames lost before it (at least the two
    // waited for, at most all those lost by the time it was read).
    const double periods = static_cast<double>(ticksOf(after) - ticks.back()) / period;
    // If frames 5 and 6 were lost, frame 7 fell due 3 periods after frame 4. A time stamp taken
    // when the buffer turned up would land between whole periods and fail here.
    EXPECT_NEAR(periods, std::round(periods), 0.01);
    EXPECT_GE(std::round(periods), 3.0);
    EXPECT_LE(std::round(periods), static_cast<double>(lost + 1));
  }
}

TEST_F(SimcamTest, FixedSeriesEndsByItselfAndContinuousDoesNot) {
  Start("width=64,height=32");
  FastInternal();
  ASSERT_EQ(t->SetInt(h, L"FrameCount", 3), 0);
  // 4096 is 64 * 32 pixels at 2 bytes, the default Mono16 image without padding.
  std::vector<Buffer> buffers(5, Buffer(4096));
  for (Buffer& b : buffers) ASSERT_EQ(t->QueueBuffer(h, b.data(), b.size()), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Wait().status, 0);
  EXPECT_TRUE(StopsBySelf());
  // Buffers 3 and 4 are still queued, so a time-out here means the series stopped producing, not
  // that it ran out of room.
  EXPECT_EQ(Wait(100).status, 13);
  EXPECT_TRUE(buffers[3].untouched());
  EXPECT_TRUE(buffers[4].untouched());

  // A new series starts again from frame 1, into the buffers still queued.
  ASSERT_EQ(t->SetInt(h, L"FrameCount", 1), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  const Frame again = Wait();
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.ptr, buffers[3].data());
  EXPECT_EQ(buffers[3].bytes(4096), ExpectedFrame(64, 32, 2, 0, 1));
  EXPECT_TRUE(StopsBySelf());

  // FrameCount 0 in Fixed mode: nothing, and over at once.
  ASSERT_EQ(t->SetInt(h, L"FrameCount", 0), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  EXPECT_FALSE(Bool(L"CameraAcquiring"));
  EXPECT_EQ(Wait(50).status, 13);
  EXPECT_TRUE(buffers[4].untouched());

  // Continuous ignores FrameCount until stopped.
  ASSERT_EQ(t->SetEnumString(h, L"CycleMode", L"Continuous"), 0);
  ASSERT_EQ(t->SetInt(h, L"FrameCount", 1), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  // Four frames go beyond the FrameCount of 1. Only buffers[4] is left to receive them, so each
  // one is handed straight back; frames due in between are lost without ending the acquisition.
  for (int i = 0; i < 4; ++i) {
    const Frame f = Wait();
    ASSERT_EQ(f.status, 0);
    ASSERT_EQ(t->QueueBuffer(h, f.ptr, f.size), 0);
  }
  EXPECT_TRUE(Bool(L"CameraAcquiring"));
  EXPECT_EQ(t->Command(h, L"AcquisitionStop"), 0);
  EXPECT_FALSE(Bool(L"CameraAcquiring"));
}

TEST_F(SimcamTest, FrameWithoutFreeBufferIsLostAndLaterFramesKeepTheirNumber) {
  Start("width=64,height=32");
  // With software triggers the test decides how many frames fall due, which makes the frame
  // numbers below exact.
  ASSERT_EQ(t->SetEnumString(h, L"TriggerMode", L"Software"), 0);
  ASSERT_EQ(t->SetEnumString(h, L"CycleMode", L"Continuous"), 0);
  Buffer buffer(4096);
  ASSERT_EQ(t->QueueBuffer(h, buffer.data(), buffer.size()), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);

  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  ASSERT_EQ(Wait().status, 0);
  EXPECT_EQ(buffer.bytes(4096), ExpectedFrame(64, 32, 2, 0, 1));

  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);  // frame 2: nowhere to go
  EXPECT_EQ(Wait(50).status, 13);
  ASSERT_EQ(t->QueueBuffer(h, buffer.data(), buffer.size()), 0);
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  ASSERT_EQ(Wait().status, 0);
  // Frame 2 used up its number although it was lost, so the next picture is that of frame 3.
  EXPECT_EQ(buffer.bytes(4096), ExpectedFrame(64, 32, 2, 0, 3));
  EXPECT_EQ(t->Command(h, L"AcquisitionStop"), 0);
}

TEST_F(SimcamTest, SoftwareTriggerMakesOneFramePerCommandAndEndsAFixedSeries) {
  Start("width=64,height=32");
  ASSERT_EQ(t->SetEnumString(h, L"TriggerMode", L"Software"), 0);
  ASSERT_EQ(t->SetInt(h, L"FrameCount", 2), 0);
  std::vector<Buffer> buffers(3, Buffer(4096));
  for (Buffer& b : buffers) ASSERT_EQ(t->QueueBuffer(h, b.data(), b.size()), 0);
  // Not acquiring yet: the trigger is accepted and makes nothing.
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  EXPECT_EQ(Wait(50).status, 13);
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  ASSERT_EQ(Wait().status, 0);
  ASSERT_EQ(Wait().status, 0);
  EXPECT_EQ(buffers[1].bytes(4096), ExpectedFrame(64, 32, 2, 0, 2));
  EXPECT_TRUE(StopsBySelf());
  // After the series has ended the trigger is accepted again without effect, just as before the
  // start.
  EXPECT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  EXPECT_EQ(Wait(50).status, 13);
  EXPECT_TRUE(buffers[2].untouched());

  // External triggers never come.
  ASSERT_EQ(t->SetEnumString(h, L"TriggerMode", L"External Start"), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  // Refused because the trigger mode is not Software. Acquiring makes no difference: in internal
  // mode an idle camera refuses it with 5 as well.
  EXPECT_EQ(t->Command(h, L"SoftwareTrigger"), 5);
  EXPECT_EQ(Wait(50).status, 13);
  EXPECT_TRUE(Bool(L"CameraAcquiring"));
  EXPECT_EQ(t->Command(h, L"AcquisitionStop"), 0);
  EXPECT_TRUE(buffers[2].untouched());
}

// What a feature callback saw. It reads "BufferOverflowEvent" back through
// the simulator, which would deadlock if the simulator held its lock.
struct Seen {
  const AtcoreTable* t = nullptr;
  AT_H h = 0;
  // The counters are atomic because Record runs both on the test's thread, at registration, and on
  // the simulator's. The plain string is written only during the first call.
  std::atomic<int> calls{0};
  std::atomic<int> failedReads{0};
  std::atomic<int> otherThreads{0};  // calls from another thread than the test's
  std::thread::id test = std::this_thread::get_id();
  std::wstring feature = {};
};

int Record(AT_H handle, const atcore::AT_WC* feature, void* context) {
  auto* seen = static_cast<Seen*>(context);
  AT_64 count = 0;
  if (handle != seen->h || seen->t->GetInt(handle, L"BufferOverflowEvent", &count) != 0) ++seen->failedReads;
  if (std::this_thread::get_id() != seen->test) ++seen->otherThreads;
  if (seen->calls == 0) seen->feature = feature;
  // Raised last, so a test that has seen the expected number of calls also sees the other counters
  // as those calls left them.
  ++seen->calls;
  return 1;  // ignored
}

// Waits for seen to have been called calls times, and no more.
bool CalledTimes(const Seen& seen, int calls) {
  // The result of the wait can be ignored: too few calls fail the comparison below just as too
  // many do. The exact comparison covers only calls made by then, not later ones.
  testsupport::Eventually([&] { return seen.calls >= calls; });
  return seen.calls == calls;
}

TEST_F(SimcamTest, EventSelectorChoosesWhichEventEnableReadsAndWrites) {
  Start("width=64,height=32");
  const wchar_t* const options[] = {L"ExposureEndEvent",       L"ExposureStartEvent", L"RowNExposureEndEvent",
                                    L"RowNExposureStartEvent", L"EventsMissedEvent",  L"BufferOverflowEvent"};
  int count = 0;
  ASSERT_EQ(t->GetEnumCount(h, L"EventSelector", &count), 0);
  ASSERT_EQ(count, 6);
  for (int i = 0; i < count; ++i) {
    wchar_t text[64] = {};
    ASSERT_EQ(t->GetEnumStringByIndex(h, L"EventSelector", i, text, 64), 0);
    EXPECT_STREQ(text, options[i]);
  }
  ASSERT_EQ(t->SetEnumString(h, L"EventSelector", L"BufferOverflowEvent"), 0);
  EXPECT_FALSE(Bool(L"EventEnable"));
  ASSERT_EQ(t->SetBool(h, L"EventEnable", 1), 0);
  EXPECT_TRUE(Bool(L"EventEnable"));
  // Index 0 is ExposureEndEvent, whose flag has not been set. Selecting another event must not
  // carry the overflow event's flag over.
  ASSERT_EQ(t->SetEnumIndex(h, L"EventSelector", 0), 0);
  EXPECT_FALSE(Bool(L"EventEnable")) << "each event has its own flag";
  // Both are writable while acquiring.
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  EXPECT_EQ(t->SetEnumString(h, L"EventSelector", L"BufferOverflowEvent"), 0);
  EXPECT_TRUE(Bool(L"EventEnable"));
  EXPECT_EQ(t->SetBool(h, L"EventEnable", 0), 0);
  EXPECT_FALSE(Bool(L"EventEnable"));
  EXPECT_EQ(t->Command(h, L"AcquisitionStop"), 0);
}

TEST_F(SimcamTest, OverflowCallbacksComeOncePerLostFrameUntilUnregistered) {
  Start("width=64,height=32");
  ASSERT_EQ(t->SetEnumString(h, L"TriggerMode", L"Software"), 0);
  ASSERT_EQ(t->SetEnumString(h, L"CycleMode", L"Continuous"), 0);
  ASSERT_EQ(t->SetEnumString(h, L"EventSelector", L"BufferOverflowEvent"), 0);
  ASSERT_EQ(t->SetBool(h, L"EventEnable", 1), 0);
  Seen first{.t = t, .h = h};
  ASSERT_EQ(t->RegisterFeatureCallback(h, L"BufferOverflowEvent", Record, &first), 0);
  EXPECT_EQ(first.calls, 1) << "called once when registered";
  EXPECT_EQ(first.otherThreads, 0) << "the first call comes from the registering thread";
  EXPECT_EQ(first.feature, L"BufferOverflowEvent");

  Buffer buffer(4096);
  ASSERT_EQ(t->QueueBuffer(h, buffer.data(), buffer.size()), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);  // frame 1 fills the buffer
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);  // frames 2 and 3 are lost
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  // One call from the registration and one for each of the two lost frames. They have to be waited
  // for because they come from another thread.
  EXPECT_TRUE(CalledTimes(first, 1 + 2));
  EXPECT_EQ(first.otherThreads, 2) << "later calls come from the simulator's thread";
  EXPECT_EQ(first.failedReads, 0) << "called with the lock held";
  EXPECT_EQ(Int(L"BufferOverflowEvent"), 2);

  // Disabled: counted, not called.
  ASSERT_EQ(t->SetBool(h, L"EventEnable", 0), 0);
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  // Read without waiting, so the loss must already be counted when the SoftwareTrigger command
  // returns.
  EXPECT_EQ(Int(L"BufferOverflowEvent"), 3);

  // Once unregistered, never again; another registration still is.
  ASSERT_EQ(t->SetBool(h, L"EventEnable", 1), 0);
  Seen second{.t = t, .h = h};
  ASSERT_EQ(t->RegisterFeatureCallback(h, L"BufferOverflowEvent", Record, &second), 0);
  // Both registrations use the same feature and function and differ only in the context pointer.
  // Removing the first must therefore match on the context too, or the second would go with it.
  ASSERT_EQ(t->UnregisterFeatureCallback(h, L"BufferOverflowEvent", Record, &first), 0);
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  EXPECT_TRUE(CalledTimes(second, 1 + 1));
  EXPECT_EQ(first.calls, 1 + 2);
  EXPECT_EQ(Int(L"BufferOverflowEvent"), 4);

  // The count starts again with the next acquisition.
  ASSERT_EQ(t->Command(h, L"AcquisitionStop"), 0);
  // Stopping keeps the count readable; the next AcquisitionStart sets it back to 0.
  EXPECT_EQ(Int(L"BufferOverflowEvent"), 4);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  EXPECT_EQ(Int(L"BufferOverflowEvent"), 0);
  EXPECT_EQ(t->Command(h, L"AcquisitionStop"), 0);
  EXPECT_EQ(t->UnregisterFeatureCallback(h, L"BufferOverflowEvent", Record, &second), 0);
}

TEST_F(SimcamTest, OverflowCallbacksOfAFixedSeriesComeBeforeItEnds) {
  Start("width=64,height=32");
  FastInternal(2000);
  ASSERT_EQ(t->SetInt(h, L"FrameCount", 20), 0);
  ASSERT_EQ(t->SetEnumString(h, L"EventSelector", L"BufferOverflowEvent"), 0);
  ASSERT_EQ(t->SetBool(h, L"EventEnable", 1), 0);
  Seen seen{.t = t, .h = h};
  ASSERT_EQ(t->RegisterFeatureCallback(h, L"BufferOverflowEvent", Record, &seen), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);  // no buffer: every frame is lost
  ASSERT_TRUE(StopsBySelf());
  // Compared at once, without CalledTimes: when CameraAcquiring turns false, the calls for all 20
  // lost frames must already have returned. The extra one is the call at registration.
  EXPECT_EQ(seen.calls, 1 + 20);
  EXPECT_EQ(seen.failedReads, 0);
  EXPECT_EQ(Int(L"BufferOverflowEvent"), 20);
}

TEST_F(SimcamTest, CallbackRegistrationFailures) {
  struct Case {
    // Appended to the size options in Start, which is why the non-empty ones begin with a comma.
    std::string options;
    bool unregister;
    const wchar_t* feature;
    bool nullCallback;
    int want;
  };
  // Status 2 is an unknown feature and 33 a null callback, both for registering and unregistering.
  // The 17 and 38 are injected. The fault for EventsMissedEvent must leave a registration for
  // BufferOverflowEvent alone, so that case expects 0.
  const Case cases[] = {
      {"", false, L"NoSuchFeature", false, 2},
      {"", true, L"NoSuchFeature", false, 2},
      {"", false, L"BufferOverflowEvent", true, 33},
      {"", true, L"BufferOverflowEvent", true, 33},
      {",fault=RegisterFeatureCallback@1=17", false, L"BufferOverflowEvent", false, 17},
      {",fault=RegisterFeatureCallback:EventsMissedEvent@1=17", false, L"BufferOverflowEvent", false, 0},
      {",fault=UnregisterFeatureCallback:BufferOverflowEvent@1=38", true, L"BufferOverflowEvent", false, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.options << (c.unregister ? " unregister " : " register ") << c.want);
    Start("width=64,height=32" + c.options);
    Seen seen{.t = t, .h = h};
    const atcore::AT_FeatureCallback callback = c.nullCallback ? nullptr : Record;
    const int status = c.unregister ? t->UnregisterFeatureCallback(h, c.feature, callback, &seen)
                                    : t->RegisterFeatureCallback(h, c.feature, callback, &seen);
    EXPECT_EQ(status, c.want);
    // Only a successful registration makes the immediate first call. A refused or faulted one must
    // not call at all.
    EXPECT_EQ(seen.calls, !c.unregister && c.want == 0 ? 1 : 0);
    if (!c.unregister && c.want == 0) {
      EXPECT_EQ(t->UnregisterFeatureCallback(h, c.feature, Record, &seen), 0);
    }
  }
  // Not on a closed camera.
  Seen seen{.t = t, .h = h};
  // The camera left open by the last case is closed, so its handle is no longer valid and
  // registering gives 12.
  ASSERT_EQ(t->Close(h), 0);
  EXPECT_EQ(t->RegisterFeatureCallback(h, L"BufferOverflowEvent", Record, &seen), 12);
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(SimcamTest, QueueChecksSizeAndAlignmentAndFillsInQueueOrder) {
  Start("width=64,height=32");
  ASSERT_EQ(Int(L"ImageSizeBytes"), 4096);
  // One buffer is a byte too small and one has 64 bytes to spare. The spare room lets the address
  // 4 bytes in pass on size, so that only its alignment can be the reason for the 16 below.
  Buffer small(4095), big(4096 + 64), a(4096), b(4096);
  EXPECT_EQ(t->QueueBuffer(h, small.data(), small.size()), 15);
  EXPECT_EQ(t->QueueBuffer(h, big.data() + 4, 4096), 16);
  EXPECT_EQ(t->QueueBuffer(h, nullptr, 4096), 34);
  // Nothing queued and idle: a wait times out, a zero time-out polls.
  EXPECT_EQ(Wait(0).status, 13);
  EXPECT_EQ(Wait(20).status, 13);

  // Queued in another order than declared, so filling by address or by declaration would show in
  // the comparison with order.
  ASSERT_EQ(t->QueueBuffer(h, b.data(), b.size()), 0);
  ASSERT_EQ(t->QueueBuffer(h, big.data(), big.size()), 0);
  ASSERT_EQ(t->QueueBuffer(h, a.data(), a.size()), 0);
  ASSERT_EQ(t->SetEnumString(h, L"TriggerMode", L"Software"), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  const AT_U8* order[] = {b.data(), big.data(), a.data()};
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const Frame f = Wait();
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.ptr, order[n - 1]);
    EXPECT_EQ(f.size, 4096);  // the image, not the buffer's length
  }
  // The second frame went into the larger buffer. The 64 bytes behind the image must still hold
  // the fill.
  EXPECT_EQ(big.bytes(4096 + 64), [] {
    auto v = ExpectedFrame(64, 32, 2, 0, 2);
    v.insert(v.end(), 64, 0x55);
    return v;
  }());
  ASSERT_EQ(t->Command(h, L"AcquisitionStop"), 0);
  // Filled buffers stay waitable after the acquisition has stopped.
  ASSERT_EQ(t->QueueBuffer(h, a.data(), a.size()), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStop"), 0);
  // A zero time-out suffices, so the frame must have been complete when AcquisitionStop returned.
  EXPECT_EQ(Wait(0).ptr, a.data());

  // A buffer queued for a smaller image is refused at the start, not overrun.
  ASSERT_EQ(t->SetInt(h, L"AOIWidth", 32), 0);
  // At width 32 the image takes 32 * 2 * 32 = 2048 bytes, so this length is accepted. Widening the
  // area again doubles the image to 4096, and the start has to compare every queued length with
  // the size that holds now.
  ASSERT_EQ(t->QueueBuffer(h, small.data(), 2048), 0);
  ASSERT_EQ(t->SetInt(h, L"AOIWidth", 64), 0);
  EXPECT_EQ(t->Command(h, L"AcquisitionStart"), 15);
  EXPECT_FALSE(Bool(L"CameraAcquiring"));
}

TEST_F(SimcamTest, FlushWithdrawsQueuedAndFilledBuffers) {
  Start("width=64,height=32");
  ASSERT_EQ(t->SetEnumString(h, L"TriggerMode", L"Software"), 0);
  ASSERT_EQ(t->SetEnumString(h, L"CycleMode", L"Continuous"), 0);
  Buffer a(4096), b(4096);
  ASSERT_EQ(t->QueueBuffer(h, a.data(), a.size()), 0);
  ASSERT_EQ(t->QueueBuffer(h, b.data(), b.size()), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  ASSERT_EQ(t->Flush(h), 0);
  EXPECT_EQ(Wait(50).status, 13);  // frame 1 was withdrawn with its buffer

  // Frame 1 was written into a before the flush, so its fill is restored. Otherwise the
  // untouched() check below would see that old frame.
  std::memset(a.data(), 0x55, 4096);
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);  // frames 2 and 3 find no buffer
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  EXPECT_EQ(Wait(50).status, 13);
  EXPECT_TRUE(a.untouched());
  EXPECT_TRUE(b.untouched());

  ASSERT_EQ(t->QueueBuffer(h, a.data(), a.size()), 0);
  ASSERT_EQ(t->Command(h, L"SoftwareTrigger"), 0);
  ASSERT_EQ(Wait().ptr, a.data());
  // The triggers so far made frames 1 to 4. Withdrawing buffers does not restart the count.
  EXPECT_EQ(a.bytes(4096), ExpectedFrame(64, 32, 2, 0, 4));
  ASSERT_EQ(t->Close(h), 0);  // stops the acquisition
  EXPECT_TRUE(b.untouched());
}

// Flush, AcquisitionStop and Close racing a producer that is writing
// large frames: once they return, withdrawn buffers stay untouched. Frames
// are written top to bottom, so a copy still running would reach the last
// row, marked right after the call returned.
TEST_F(SimcamTest, WithdrawnBuffersAreNeverWrittenAfterTheCallReturns) {
  const auto configure = [&] {
    ASSERT_EQ(t->SetEnumString(h, L"PixelEncoding", L"Mono32"), 0);
    ASSERT_EQ(t->SetEnumString(h, L"CycleMode", L"Continuous"), 0);
    // The period of 20 us stays above the 2-row exposure of 18.48 us, so the rate is allowed. A
    // Mono32 frame of 2048 * 1024 pixels is 8 MiB and takes far longer to write than that, which
    // keeps the producer busy.
    FastInternal(50000);
  };
  Start("width=2048,height=1024");
  configure();
  const int size = static_cast<int>(Int(L"ImageSizeBytes"));
  const int row = static_cast<int>(Int(L"AOIStride"));
  std::vector<Buffer> buffers(3, Buffer(size));
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    for (Buffer& buf : buffers) ASSERT_EQ(t->QueueBuffer(h, buf.data(), buf.size()), 0);
    ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
    // Keep the producer busy: hand every filled buffer straight back.
    for (int i = 0; i < 2 + round % 4; ++i) {
      const Frame f = Wait();
      ASSERT_EQ(f.status, 0);
      ASSERT_EQ(t->QueueBuffer(h, f.ptr, f.size), 0);
    }
    // Let the producer claim the buffer just queued and get well into it.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    switch (round % 3) {
      case 0:  // withdrawn while the camera keeps running
        ASSERT_EQ(t->Flush(h), 0);
        break;
      case 1:
        ASSERT_EQ(t->Command(h, L"AcquisitionStop"), 0);
        // Stopping leaves filled and queued buffers with the camera, so they are withdrawn here
        // before the next round queues them again.
        ASSERT_EQ(t->Flush(h), 0);
        break;
      case 2:
        ASSERT_EQ(t->Close(h), 0);
        break;
    }
    // The mark is set only after the call has returned; any byte of the last row that changes from
    // here on was written too late.
    for (Buffer& buf : buffers) std::memset(buf.data() + size - row, 0x55, row);
    if (round % 3 == 0) {
      // The camera is still running in this case, so the wait both checks that nothing comes back
      // and gives a late write time to show. The other cases just sleep.
      EXPECT_EQ(Wait(5).status, 13);  // nothing withdrawn comes back
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (Buffer& buf : buffers) {
      const AT_U8* last = buf.data() + size - row;
      EXPECT_TRUE(std::all_of(last, last + row, [](AT_U8 byte) { return byte == 0x55; }));
    }
    if (round % 3 == 2) {
      ASSERT_EQ(t->Open(0, &h), 0);
      configure();
    } else {
      // Needed after a plain Flush, where the camera still runs. In the stopped case it does
      // nothing, since AcquisitionStop while idle returns 0.
      ASSERT_EQ(t->Command(h, L"AcquisitionStop"), 0);
    }
  }
}

TEST_F(SimcamTest, StatusCodesFollowTheVendorConventions) {
  Start("cameras=1,width=64,height=32");
  AT_64 i = 0;
  double d = 0;
  AT_BOOL b = 0;
  wchar_t text[128] = {};
  struct Case {
    const char* label;
    std::function<int()> call;
    int status;
  };
  // The calls run in this order on one open camera, and nearly all must be refused without
  // changing it. Handle 1 is the system handle, which knows DeviceCount but cannot be closed.
  // "Simulated sCMOS" has 15 characters, so with the terminator 15 is too short and 16 fits
  // exactly.
  const Case idle[] = {
      {"unimplemented feature", [&] { return t->GetInt(h, L"AccumulateCount", &i); }, 2},
      {"unknown feature", [&] { return t->SetBool(h, L"NoSuchFeature", 1); }, 2},
      {"DeviceCount on a camera", [&] { return t->GetInt(h, L"DeviceCount", &i); }, 2},
      {"getter of another type", [&] { return t->GetFloat(h, L"AOIWidth", &d); }, 2},
      {"read-only int", [&] { return t->SetInt(h, L"SensorWidth", 64); }, 3},
      {"read-only text", [&] { return t->SetString(h, L"CameraName", L"x"); }, 3},
      {"read-only enum", [&] { return t->SetEnumString(h, L"TemperatureStatus", L"Stabilised"); }, 3},
      {"read-only on the system handle", [&] { return t->SetInt(1, L"DeviceCount", 3); }, 3},
      {"AOIWidth beyond the sensor", [&] { return t->SetInt(h, L"AOIWidth", 65); }, 6},
      {"AOIHeight 0", [&] { return t->SetInt(h, L"AOIHeight", 0); }, 6},
      {"negative FrameCount", [&] { return t->SetInt(h, L"FrameCount", -1); }, 6},
      {"ExposureTime above 30 s", [&] { return t->SetFloat(h, L"ExposureTime", 30.5); }, 6},
      {"ExposureTime below a row", [&] { return t->SetFloat(h, L"ExposureTime", 9e-6); }, 6},
      {"ExposureTime NaN", [&] { return t->SetFloat(h, L"ExposureTime", std::nan("")); }, 6},
      {"TargetSensorTemperature too warm", [&] { return t->SetFloat(h, L"TargetSensorTemperature", 40); }, 6},
      {"enum index out of range", [&] { return t->GetEnumStringByIndex(h, L"PixelEncoding", 4, text, 128); }, 6},
      {"enum option unknown", [&] { return t->SetEnumString(h, L"PixelEncoding", L"Mono8"); }, 19},
      {"text buffer too short", [&] { return t->GetString(h, L"CameraModel", text, 15); }, 9},
      {"bad handle", [&] { return t->GetInt(h + 1, L"SensorWidth", &i); }, 12},
      {"Close of the system handle", [&] { return t->Close(1); }, 12},
      {"camera index out of range",
       [&] {
         AT_H x;
         return t->Open(1, &x);
       },
       6},
      {"negative camera index",
       [&] {
         AT_H x;
         return t->Open(-1, &x);
       },
       6},
      {"camera already open",
       [&] {
         AT_H x;
         return t->Open(0, &x);
       },
       38},
      {"software trigger in internal mode", [&] { return t->Command(h, L"SoftwareTrigger"); }, 5},
      {"AcquisitionStop while idle", [&] { return t->Command(h, L"AcquisitionStop"); }, 0},
      {"exactly fitting text", [&] { return t->GetString(h, L"CameraModel", text, 16); }, 0},
  };
  for (const Case& c : idle) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), c.status);
  }
  // Asking whether a feature is implemented succeeds with false, while reading the same feature
  // fails with 2.
  EXPECT_EQ(t->IsImplemented(h, L"AccumulateCount", &b), 0);
  EXPECT_EQ(b, 0);

  // No external trigger ever comes, so the camera stays in the acquiring state however long the
  // cases below take.
  ASSERT_EQ(t->SetEnumString(h, L"TriggerMode", L"External"), 0);
  ASSERT_EQ(t->Command(h, L"AcquisitionStart"), 0);
  // Settings that shape the frames are locked with 5 while acquiring. The check for read-only
  // comes first, so AOIStride still answers 3.
  const Case acquiring[] = {
      {"AcquisitionStart again", [&] { return t->Command(h, L"AcquisitionStart"); }, 5},
      {"AOIWidth", [&] { return t->SetInt(h, L"AOIWidth", 32); }, 5},
      {"PixelEncoding", [&] { return t->SetEnumString(h, L"PixelEncoding", L"Mono32"); }, 5},
      {"ExposureTime", [&] { return t->SetFloat(h, L"ExposureTime", 0.02); }, 5},
      {"TriggerMode", [&] { return t->SetEnumIndex(h, L"TriggerMode", 0); }, 5},
      {"read-only stays read-only", [&] { return t->SetInt(h, L"AOIStride", 1); }, 3},
      {"cooling may change", [&] { return t->SetBool(h, L"SensorCooling", 1); }, 0},
  };
  for (const Case& c : acquiring) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), c.status);
  }
  EXPECT_EQ(t->IsWritable(h, L"AOIWidth", &b), 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(t->IsWritable(h, L"SensorCooling", &b), 0);
  EXPECT_EQ(b, 1);
  ASSERT_EQ(t->Command(h, L"AcquisitionStop"), 0);
  EXPECT_EQ(t->IsWritable(h, L"AOIWidth", &b), 0);
  EXPECT_EQ(b, 1);

  // After the library is finalised nothing works, and the camera was closed.
  ASSERT_EQ(t->FinaliseLibrary(), 0);
  EXPECT_EQ(t->GetInt(h, L"SensorWidth", &i), 1);
  EXPECT_EQ(t->Open(0, &h), 1);
  ASSERT_EQ(t->InitialiseLibrary(), 0);
  // The library works again, but the old handle was closed by FinaliseLibrary and gives 12.
  // Opening camera 0 anew succeeds for the same reason.
  EXPECT_EQ(t->GetInt(h, L"SensorWidth", &i), 12);
  EXPECT_EQ(t->Open(0, &h), 0);
}

TEST_F(SimcamTest, BinningLargerThanTheSensorIsNotAvailable) {
  Start("width=4,height=32");
  AT_BOOL available = -1;
  // Index 4 is 8x8, which would leave no column of a 4-pixel row. Setting it is refused with 18 by
  // name and 7 by index. 4x4 leaves a width of 4 / 4 = 1 and is allowed.
  ASSERT_EQ(t->IsEnumIndexAvailable(h, L"AOIBinning", 4, &available), 0);
  EXPECT_EQ(available, 0);
  EXPECT_EQ(t->SetEnumString(h, L"AOIBinning", L"8x8"), 18);
  EXPECT_EQ(t->SetEnumIndex(h, L"AOIBinning", 4), 7);
  EXPECT_EQ(t->SetEnumString(h, L"AOIBinning", L"4x4"), 0);
  EXPECT_EQ(Int(L"AOIWidth"), 1);
}

TEST_F(SimcamTest, EveryCatalogueFeatureButTheListedOnesIsImplementedAndReadable) {
  Start("width=64,height=32");
  // Features the camera handle must report as not implemented. DeviceCount is listed because it
  // exists only on the system handle, where the end of this test reads it.
  const std::set<std::string> missing = {"AccumulateCount",
                                         "AlternatingReadoutDirection",
                                         "AuxOutSourceTwo",
                                         "ExposedPixelHeight",
                                         "LineScanSpeed",
                                         "LUTIndex",
                                         "LUTValue",
                                         "MultitrackBinned",
                                         "MultitrackCount",
                                         "MultitrackEnd",
                                         "MultitrackSelector",
                                         "MultitrackStart",
                                         "RowNExposureEndEvent",
                                         "RowNExposureStartEvent",
                                         "ScanSpeedControlEnable",
                                         "SensorReadoutMode",
                                         "DeviceCount"};
  int implemented = 0;
  for (const auto& [name, type] : andor3sdk::Features()) {
    SCOPED_TRACE(name);
    // The wide string has to outlive f, which points into it.
    const std::wstring wide = base::Utf8ToWide(name);
    const wchar_t* f = wide.c_str();
    AT_BOOL flag = -1;
    ASSERT_EQ(t->IsImplemented(h, f, &flag), 0);
    EXPECT_EQ(flag > 0, !missing.contains(name));
    if (flag <= 0) {
      EXPECT_EQ(t->IsReadable(h, f, &flag), 2);
      continue;
    }
    ++implemented;
    ASSERT_EQ(t->IsReadable(h, f, &flag), 0);
    EXPECT_EQ(flag, 1);
    AT_64 i;
    double d;
    AT_BOOL b;
    wchar_t text[128];
    int status = 0;
    if (type == andor3sdk::FeatureType::kInt) status = t->GetInt(h, f, &i);
    if (type == andor3sdk::FeatureType::kFloat) status = t->GetFloat(h, f, &d);
    if (type == andor3sdk::FeatureType::kBool) status = t->GetBool(h, f, &b);
    if (type == andor3sdk::FeatureType::kString) status = t->GetString(h, f, text, 128);
    // An enum index and AT_BOOL are both int, so b can take either.
    if (type == andor3sdk::FeatureType::kEnum) status = t->GetEnumIndex(h, f, &b);
    EXPECT_EQ(status, 0);
    // Read-only features refuse writes with 3, whatever their type.
    ASSERT_EQ(t->IsReadOnly(h, f, &flag), 0);
    // Writes back the value just read, which is in range by itself, so the refusal can only come
    // from the feature being read-only.
    if (flag > 0 && type == andor3sdk::FeatureType::kInt) {
      EXPECT_EQ(t->SetInt(h, f, i), 3);
    }
    if (flag > 0 && type == andor3sdk::FeatureType::kFloat) {
      EXPECT_EQ(t->SetFloat(h, f, d), 3);
    }
  }
  // Notices when the catalogue or the list above changes. Implementing another feature means
  // taking its name out of the list and raising this number.
  EXPECT_EQ(implemented, 73);

  AT_64 count = -1;
  ASSERT_EQ(t->GetInt(1, L"DeviceCount", &count), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(SimcamTest, CamerasDefaultsAndTexts) {
  Start("cameras=2,width=64,height=32");
  AT_H second = 0;
  ASSERT_EQ(t->Open(1, &second), 0);
  EXPECT_NE(h, 1);
  EXPECT_NE(second, 1);
  EXPECT_NE(h, second);
  EXPECT_EQ(String(L"CameraModel"), "Simulated sCMOS");
  EXPECT_EQ(String(L"CameraName"), "Simulated Camera");
  EXPECT_EQ(String(L"SerialNumber"), "SIM-0000");
  // The String helper reads through h, so swapping the handles lets it ask the second camera. The
  // swap is undone before the defaults are checked.
  std::swap(h, second);
  EXPECT_EQ(String(L"SerialNumber"), "SIM-0001");
  std::swap(h, second);

  EXPECT_EQ(Enum(L"PixelEncoding"), "Mono16");
  EXPECT_EQ(Float(L"BytesPerPixel"), 2);
  EXPECT_EQ(Enum(L"CycleMode"), "Fixed");
  EXPECT_EQ(Enum(L"TriggerMode"), "Internal");
  EXPECT_EQ(Enum(L"AOIBinning"), "1x1");
  EXPECT_EQ(Int(L"FrameCount"), 100);
  EXPECT_EQ(Float(L"FrameRate"), 10);
  EXPECT_EQ(Float(L"RowReadTime"), 9.24e-6);
  EXPECT_EQ(Int(L"TimestampClockFrequency"), 100000000);

  EXPECT_FALSE(Bool(L"SensorCooling"));
  EXPECT_EQ(Float(L"SensorTemperature"), 25.0);
  EXPECT_EQ(Enum(L"TemperatureStatus"), "Cooler Off");
  ASSERT_EQ(t->SetFloat(h, L"TargetSensorTemperature", -20), 0);
  ASSERT_EQ(t->SetBool(h, L"SensorCooling", 1), 0);
  // The simulated sensor reaches its target as soon as cooling is on, so no waiting is needed
  // between these lines.
  EXPECT_EQ(Float(L"SensorTemperature"), -20.0);
  EXPECT_EQ(Enum(L"TemperatureStatus"), "Stabilised");

  // The order counts as well as the names, because a position is the option's index: other tests
  // use 0 of TriggerMode and 4 of AOIBinning.
  const std::pair<const wchar_t*, std::vector<std::string>> options[] = {
      {L"PixelEncoding", {"Mono12", "Mono12Packed", "Mono16", "Mono32"}},
      {L"AOIBinning", {"1x1", "2x2", "3x3", "4x4", "8x8"}},
      {L"TriggerMode", {"Internal", "Software", "External", "External Start", "External Exposure"}},
      {L"CycleMode", {"Fixed", "Continuous"}},
  };
  for (const auto& [feature, want] : options) {
    int count = 0;
    ASSERT_EQ(t->GetEnumCount(h, feature, &count), 0);
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) {
      wchar_t text[128] = {};
      ASSERT_EQ(t->GetEnumStringByIndex(h, feature, i, text, 128), 0);
      got.push_back(base::WideToUtf8(text, std::wcslen(text)).value());
    }
    EXPECT_EQ(got, want);
  }

  // Zero cameras are allowed.
  ASSERT_FALSE(ResetForTest("cameras=0"));
  ASSERT_EQ(t->InitialiseLibrary(), 0);
  AT_64 count = -1;
  ASSERT_EQ(t->GetInt(1, L"DeviceCount", &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(t->Open(0, &h), 6);
}

TEST_F(SimcamTest, TimestampClockCountsFromInitialisationAndReset) {
  Start("width=64,height=32");
  const AT_64 first = Int(L"TimestampClock");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const AT_64 later = Int(L"TimestampClock");
  EXPECT_GE(later - first, 2'000'000);  // 20 ms at 100 MHz
  ASSERT_EQ(t->Command(h, L"TimestampClockReset"), 0);
  // Compared with the span measured above, at least 20 ms, and not with a fixed limit. A clock
  // that had not been reset would read more than that.
  EXPECT_LT(Int(L"TimestampClock"), later - first);
}

TEST_F(SimcamTest, ExposureTimeRoundsUpToWholeRowsAndBoundsTheFrameRate) {
  Start("width=64,height=32");
  EXPECT_DOUBLE_EQ(Float(L"ExposureTime"), 1083 * kRowReadTime);  // the default 0.01
  // The row count is the time divided by 9.24 us, rounded up: 0.0123 s gives 1331.2 and so 1332,
  // 1e-5 gives 1.08 and so 2.
  const std::pair<double, int> rounding[] = {{0.0123, 1332}, {9.24e-6, 1}, {1e-5, 2}, {0.01, 1083}, {30, 3246754}};
  for (const auto& [set, rows] : rounding) {
    SCOPED_TRACE(set);
    ASSERT_EQ(t->SetFloat(h, L"ExposureTime", set), 0);
    const double got = Float(L"ExposureTime");
    EXPECT_DOUBLE_EQ(got, rows * kRowReadTime);
    // Written back, a read-back value stays where it is.
    if (got <= 30) {
      ASSERT_EQ(t->SetFloat(h, L"ExposureTime", got), 0);
      EXPECT_EQ(Float(L"ExposureTime"), got);
    }
  }

  ASSERT_EQ(t->SetFloat(h, L"ExposureTime", 0.01), 0);
  const double exposure = Float(L"ExposureTime");
  double max = 0;
  ASSERT_EQ(t->GetFloatMax(h, L"FrameRate", &max), 0);
  EXPECT_DOUBLE_EQ(max, 1 / exposure);
  // Just above the limit: the exposure of 0.01 was rounded up, so the highest rate is about 99.93.
  EXPECT_EQ(t->SetFloat(h, L"FrameRate", 100), 6);
  EXPECT_EQ(t->SetFloat(h, L"FrameRate", 0.005), 6);
  ASSERT_EQ(t->SetFloat(h, L"FrameRate", 1 / exposure), 0);
  ASSERT_EQ(t->SetFloat(h, L"FrameRate", 33.3), 0);
  EXPECT_EQ(Float(L"FrameRate"), 33.3);  // exactly as written
  // A longer exposure lowers the rate; a shorter one leaves it.
  ASSERT_EQ(t->SetFloat(h, L"ExposureTime", 0.05), 0);
  EXPECT_DOUBLE_EQ(Float(L"FrameRate"), 1 / Float(L"ExposureTime"));
  const double lowered = Float(L"FrameRate");
  ASSERT_EQ(t->SetFloat(h, L"ExposureTime", 0.001), 0);
  EXPECT_EQ(Float(L"FrameRate"), lowered);
}

TEST_F(SimcamTest, AreaOfInterestStaysOnTheSensorAndSetsTheFrameSize) {
  Start("width=64,height=32,row_padding=3");
  EXPECT_EQ(Int(L"AOIWidth"), 64);
  EXPECT_EQ(Int(L"AOIHeight"), 32);
  EXPECT_EQ(Int(L"AOILeft"), 1);
  EXPECT_EQ(Int(L"AOITop"), 1);
  EXPECT_EQ(Int(L"AOIStride"), 131);
  EXPECT_EQ(Int(L"ImageSizeBytes"), 131 * 32);

  struct Step {
    const wchar_t* feature;
    AT_64 value;
    int status;
  };
  // The steps build on each other, and a refused one changes nothing. An area fits if left + width
  // - 1 stays within 64: 33 with width 32 ends exactly at 64, while 34 or a width of 33 ends at
  // 65. Likewise top 23 with height 10 ends at 32.
  const Step steps[] = {
      {L"AOILeft", 2, 6},  // 1 + 64 > 64
      {L"AOIWidth", 32, 0},  {L"AOILeft", 33, 0}, {L"AOILeft", 34, 6}, {L"AOIWidth", 33, 6},
      {L"AOIHeight", 10, 0}, {L"AOITop", 23, 0},  {L"AOITop", 24, 6},  {L"AOIHeight", 11, 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(base::WideToUtf8(s.feature, std::wcslen(s.feature)).value() + "=" + std::to_string(s.value));
    EXPECT_EQ(t->SetInt(h, s.feature, s.value), s.status);
  }
  EXPECT_EQ(Int(L"AOILeft"), 33);
  EXPECT_EQ(Int(L"AOIStride"), 32 * 2 + 3);
  EXPECT_EQ(Int(L"ImageSizeBytes"), (32 * 2 + 3) * 10);
  AT_64 max = 0;
  // The largest width depends on where the area begins: from column 33 there are 64 - 33 + 1 = 32
  // left.
  ASSERT_EQ(t->GetIntMax(h, L"AOIWidth", &max), 0);
  EXPECT_EQ(max, 32);

  // Binning resets the area to the whole binned sensor; widths count binned pixels.
  ASSERT_EQ(t->SetEnumString(h, L"AOIBinning", L"3x3"), 0);
  EXPECT_EQ(Int(L"AOIHBin"), 3);
  EXPECT_EQ(Int(L"AOIVBin"), 3);
  EXPECT_EQ(Int(L"AOIWidth"), 21);
  EXPECT_EQ(Int(L"AOIHeight"), 10);
  EXPECT_EQ(Int(L"AOILeft"), 1);
  EXPECT_EQ(Int(L"AOITop"), 1);
  EXPECT_EQ(t->SetInt(h, L"AOILeft", 2), 0);  // 1 + 21 × 3 = 64
  EXPECT_EQ(t->SetInt(h, L"AOILeft", 3), 6);  // 2 + 63 > 64
  EXPECT_EQ(t->SetInt(h, L"AOIHBin", 1), 3);

  ASSERT_EQ(t->SetEnumString(h, L"PixelEncoding", L"Mono12Packed"), 0);
  EXPECT_EQ(Float(L"BytesPerPixel"), 1.5);
  EXPECT_EQ(Int(L"AOIStride"), 32 + 3);  // 21 × 1.5 rounded up
  ASSERT_EQ(t->SetEnumString(h, L"PixelEncoding", L"Mono32"), 0);
  EXPECT_EQ(Float(L"BytesPerPixel"), 4);
  EXPECT_EQ(Int(L"AOIStride"), 21 * 4 + 3);
  EXPECT_EQ(Int(L"ImageSizeBytes"), (21 * 4 + 3) * 10);
}

TEST_F(SimcamTest, FaultsFireOnTheCountedCall) {
  AT_64 v;
  // Each step: a call and the status it must return.
  using Step = std::pair<std::function<int(const AtcoreTable*, AT_H&)>, int>;
  auto getInt = [&](const wchar_t* f) {
    // f is captured by value since the returned function outlives this call; v lives until the
    // test ends.
    return [&v, f](const AtcoreTable* table, AT_H& handle) { return table->GetInt(handle, f, &v); };
  };
  auto wait = [](const AtcoreTable* table, AT_H& handle) {
    AT_U8* p;
    int n;
    return table->WaitBuffer(handle, &p, &n, 0);
  };
  auto open = [](const AtcoreTable* table, AT_H& handle) { return table->Open(0, &handle); };
  struct Case {
    const char* options;
    std::vector<Step> steps;
  };
  // A plain "=" hits just the N-th matching call, "+=" that call and all later ones. With a
  // feature named, calls for other features do not count. The faults for Open share one count that
  // includes failed calls, so the first gives 10, the second 11, the third really opens the camera
  // and the fourth finds it open, 38.
  const Case cases[] = {
      {"fault=GetInt:SensorWidth@2=17",
       {{open, 0},
        {getInt(L"SensorWidth"), 0},
        {getInt(L"SensorHeight"), 0},
        {getInt(L"SensorWidth"), 17},
        {getInt(L"SensorWidth"), 0}}},
      {"fault=GetInt@2+=2",
       {{open, 0},
        {getInt(L"SensorWidth"), 0},
        {getInt(L"SensorHeight"), 2},
        {getInt(L"SensorWidth"), 2},
        {getInt(L"AOIWidth"), 2}}},
      {"fault=GetInt:TimestampClockFrequency@2+=2",
       {{open, 0},
        {getInt(L"TimestampClockFrequency"), 0},
        {getInt(L"TimestampClock"), 0},
        {getInt(L"TimestampClockFrequency"), 2},
        {getInt(L"TimestampClockFrequency"), 2}}},
      {"fault=WaitBuffer@2=17", {{open, 0}, {wait, 13}, {wait, 17}, {wait, 13}}},
      {"fault=Open@1=38", {{open, 38}, {open, 0}}},
      {"fault=Open@1=10,fault=Open@2=11", {{open, 10}, {open, 11}, {open, 0}, {open, 38}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // Start cannot be used here because it expects Open to succeed, and some cases make Open fail.
    ASSERT_FALSE(ResetForTest(std::string("width=64,height=32,") + c.options));
    const AtcoreTable* table = *Load();
    ASSERT_EQ(table->InitialiseLibrary(), 0);
    AT_H handle = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(c.steps[i].first(table, handle), c.steps[i].second);
    }
  }

  // A faulted call does not do its work.
  Start("width=64,height=32,fault=SetInt:AOIWidth@1=17,fault=Command:AcquisitionStart@1=17");
  EXPECT_EQ(t->SetInt(h, L"AOIWidth", 32), 17);
  EXPECT_EQ(Int(L"AOIWidth"), 64);
  EXPECT_EQ(t->Command(h, L"AcquisitionStart"), 17);
  EXPECT_FALSE(Bool(L"CameraAcquiring"));
}

TEST_F(SimcamTest, OptionErrorsNameTheItem) {
  const std::pair<const char*, const char*> cases[] = {
      {"widht=64", R"(invalid LUMRAKE_SIM item "widht=64": unknown key "widht")"},
      {"width=abc", R"(invalid LUMRAKE_SIM item "width=abc": "abc" is not a whole number)"},
      {"width=", R"(invalid LUMRAKE_SIM item "width=": "" is not a whole number)"},
      {"height=12x", R"(invalid LUMRAKE_SIM item "height=12x": "12x" is not a whole number)"},
      {"width=0", R"(invalid LUMRAKE_SIM item "width=0": width must be between 1 and 16384)"},
      {"height=100000", R"(invalid LUMRAKE_SIM item "height=100000": height must be between 1 and 16384)"},
      {"row_padding=-1", R"(invalid LUMRAKE_SIM item "row_padding=-1": row_padding must be between 0 and 4096)"},
      {"cameras=65", R"(invalid LUMRAKE_SIM item "cameras=65": cameras must be between 0 and 64)"},
      {"width=64,cameras", R"(invalid LUMRAKE_SIM item "cameras": expected key=value)"},
      {"fault=GetInt",
       R"(invalid LUMRAKE_SIM item "fault=GetInt": a fault reads <Function>[:<Feature>]@<N>=<code> or <Function>[:<Feature>]@<N>+=<code>)"},
      {"fault=GetInt@2",
       R"(invalid LUMRAKE_SIM item "fault=GetInt@2": a fault reads <Function>[:<Feature>]@<N>=<code> or <Function>[:<Feature>]@<N>+=<code>)"},
      {"fault=AT_GetInt@1=2", R"(invalid LUMRAKE_SIM item "fault=AT_GetInt@1=2": unknown function "AT_GetInt")"},
      {"fault=WaitBuffer:Frame@1=17",
       R"(invalid LUMRAKE_SIM item "fault=WaitBuffer:Frame@1=17": WaitBuffer takes no feature)"},
      {"fault=GetInt@0=2", R"(invalid LUMRAKE_SIM item "fault=GetInt@0=2": calls are counted from 1)"},
      {"fault=GetInt@x+=2", R"(invalid LUMRAKE_SIM item "fault=GetInt@x+=2": "x" is not a whole number)"},
      {"fault=GetInt@1=0", R"(invalid LUMRAKE_SIM item "fault=GetInt@1=0": a fault code must not be 0 (success))"},
      {"fault=GetInt@1=COMM", R"(invalid LUMRAKE_SIM item "fault=GetInt@1=COMM": "COMM" is not a whole number)"},
  };
  // Three cameras differ from the default of one, so the check at the end can tell options that
  // were kept from options that were put back to their defaults.
  ASSERT_FALSE(ResetForTest("cameras=3"));
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(options);
    EXPECT_EQ(ResetForTest(options).message(), message);
  }
  // A failed reset changes nothing.
  const AtcoreTable* table = *Load();
  ASSERT_EQ(table->InitialiseLibrary(), 0);
  AT_64 count = 0;
  ASSERT_EQ(table->GetInt(1, L"DeviceCount", &count), 0);
  EXPECT_EQ(count, 3);
  // Blanks around items and empty items are fine.
  EXPECT_FALSE(ResetForTest(" cameras = 2 ,, width=8,fault=GetInt:SensorWidth@1+=-1,"));
}

}  // namespace
}  // namespace lumrake::simcam
