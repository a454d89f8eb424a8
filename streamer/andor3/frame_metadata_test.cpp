/*
 * Checks the metadata block walk, the tick-to-microsecond conversion and the count of frames lost
 * between time stamps, each from a table of cases. The buffers are built front to back by nested
 * Block calls, while ReadTimestampTicks walks them from the end, so the outermost call makes the
 * block that is read first. The expected error texts include byte positions and therefore depend
 * on the exact sizes built here. The loss cases share no state: each one feeds its frames in order
 * to its own TickGapLosses.
 */
#include "streamer/andor3/frame_metadata.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/status.hpp"

namespace lumrake::andor3 {
namespace {

using Buffer = std::vector<std::uint8_t>;

// Writes the least significant byte first, so 28 in 4 bytes becomes 1c 00 00 00. bytes must not
// exceed 8, since a shift by 64 or more is undefined.
void PutLittleEndian(Buffer& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends a block: its data, its id, then its length (id and data).
Buffer Block(Buffer b, std::uint32_t cid, const Buffer& data, std::uint64_t length) {
  // length is written as given, not checked against data, which lets a case build framing that
  // contradicts its contents.
  b.insert(b.end(), data.begin(), data.end());
  PutLittleEndian(b, cid, 4);
  PutLittleEndian(b, length, 4);
  return b;
}
// The well-formed variant: the 4 added bytes are the id, so 8 data bytes give length 12.
Buffer Block(Buffer b, std::uint32_t cid, const Buffer& data) {
  return Block(std::move(b), cid, data, data.size() + 4);
}

Buffer Ticks(std::uint64_t v) {
  Buffer b;
  PutLittleEndian(b, v, 8);
  return b;
}

TEST(FrameMetadataTest, ReadsTheTimestampBlockOrSaysWhatIsWrong) {
  const Buffer rows(24, 0x5a);  // 3 rows of 8 bytes
  // Block appends to its first argument, so image is 24 + 24 + 8 = 56 bytes. Blocks added after it
  // end at 56 + data + 8, hence byte 68 for 4 data bytes and byte 64 for none.
  const Buffer image = Block(rows, kImageBlockId, rows);
  struct Case {
    std::string label;
    Buffer buffer;
    std::uint64_t ticks;  // when error is empty
    std::string error;
  };
  const Case cases[] = {
      {"image then time stamp", Block(image, kTimestampBlockId, Ticks(0x0102030405060708)), 0x0102030405060708, ""},
      {"largest tick count", Block(image, kTimestampBlockId, Ticks(UINT64_MAX)), UINT64_MAX, ""},
      {"an unknown block after the time stamp is stepped over",
       Block(Block(image, kTimestampBlockId, Ticks(77)), 9, Buffer(5, 1)), 77, ""},
      {"image block only", image, 0, "no metadata time stamp block in a buffer of 56 bytes"},
      {"no image block, no time stamp", Block({}, 9, Buffer(4, 0)), 0,
       "no metadata time stamp block in a buffer of 12 bytes"},
      {"time stamp of 4 bytes", Block(image, kTimestampBlockId, Buffer(4, 0)), 0,
       "metadata time stamp block ending at byte 68: 4 data bytes, must be 8"},
      {"length beyond the buffer", Block(Buffer(4, 0), kTimestampBlockId, Ticks(1), 1000), 0,
       "metadata block ending at byte 20: 996 data bytes do not fit in the buffer"},
      {"largest length field", Block(Buffer(4, 0), 9, {}, UINT32_MAX), 0,
       "metadata block ending at byte 12: 4294967291 data bytes do not fit in the buffer"},
      {"length shorter than the id", Block(image, kTimestampBlockId, {}, 3), 0,
       "metadata block ending at byte 64: length 3 is shorter than its id"},
      {"zeroed buffer", Buffer(64, 0), 0, "metadata block ending at byte 64: length 0 is shorter than its id"},
      {"shorter than one block's framing", Buffer(5, 0), 0,
       "metadata block ending at byte 5: too short for its framing"},
      {"empty buffer", {}, 0, "no metadata time stamp block in a buffer of 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const base::Result<std::uint64_t> got = ReadTimestampTicks(c.buffer);
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.ticks);
    } else {
      // ticks is not compared here, so the 0 in the failing rows has no meaning.
      EXPECT_ERROR(got, c.error);
    }
  }
}

TEST(FrameMetadataTest, TicksToMicros) {
  struct Case {
    std::uint64_t ticks;
    std::int64_t frequency;
    std::optional<std::int64_t> want;
  };
  // The rows cover both ways of working out the fraction. 123'456'789'012 ticks at 100 MHz split
  // into 1234 s and 56'789'012 ticks, which give 567'890 microseconds after rounding down. At
  // INT64_MAX Hz, UINT64_MAX ticks are 2 s and 1 tick, and that tick rounds down to 0.
  const Case cases[] = {
      {0, 100'000'000, 0},
      {99, 100'000'000, 0},  // rounded down
      {100, 100'000'000, 1},
      {2'000'000, 100'000'000, 20'000},  // one period at 50 frames/s
      {123'456'789'012, 100'000'000, 1'234'567'890},
      {1'000'001, 1'000'000, 1'000'001},  // a microsecond clock
      {3, 3, 1'000'000},
      {UINT64_MAX, 100'000'000, 184'467'440'737'095'516},
      {UINT64_MAX, 1'000'000, std::nullopt},  // beyond 2^63 - 1 microseconds
      {UINT64_MAX, 1, std::nullopt},
      {5, 0, std::nullopt},
      {5, -100, std::nullopt},
      {UINT64_MAX, INT64_MAX, 2'000'000},  // a clock faster than 1.8e13 Hz
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ticks << " ticks at " << c.frequency << " Hz");
    EXPECT_EQ(TicksToMicros(c.ticks, c.frequency), c.want);
  }
}

// Frames stamped by a camera on its internal trigger: each gap of more than
// 1.5 periods counts round(gap / period) - 1 frames lost.
TEST(FrameMetadataTest, TickGapLossesCountsTheFramesMissingBetweenTimeStamps) {
  constexpr std::uint64_t kStart = 1'000'000'000'000;
  // Compared with the offset before kStart is added, so no real offset may equal it; the huge jump
  // stops at a stamp of UINT64_MAX - 1.
  constexpr std::uint64_t kNone = UINT64_MAX;  // a frame without a time stamp
  struct Case {
    const char* label;
    double period;
    std::vector<std::uint64_t> ticks;  // offsets from kStart, or kNone
    std::vector<std::int64_t> lost;    // per frame
  };
  // At period 1000 a gap of 2400 rounds to 2 periods, so 1 frame is lost, and 2600 rounds to 3, so
  // 2 are. After a clock reset the lower stamp becomes the new reference, which is why the later
  // gap of 2000 counts 1.
  const Case cases[] = {
      {"every frame", 1000, {0, 1000, 2000, 3000}, {0, 0, 0, 0}},
      {"one lost", 1000, {0, 1000, 3000, 4000}, {0, 0, 1, 0}},
      {"three lost, then two", 1000, {0, 4000, 5000, 8000}, {0, 3, 0, 2}},
      {"jitter within half a period", 1000, {0, 1499, 2000, 3400, 4100}, {0, 0, 0, 0, 0}},
      {"just over 1.5 periods", 1000, {0, 1501, 2502}, {0, 1, 0}},
      {"2.4 and 2.6 periods round", 1000, {0, 2400, 5000}, {0, 1, 2}},
      {"a period that is not whole ticks (3 frames/s at 100 Hz)", 100.0 / 3, {0, 33, 67, 167, 200}, {0, 0, 0, 2, 0}},
      {"the first frame late counts nothing", 1000, {50'000, 51'000}, {0, 0}},
      {"clock reset in the series", 1000, {10'000, 11'000, 0, 1000, 3000}, {0, 0, 0, 0, 1}},
      {"a frame without time stamp hides the gap after it",
       1000,
       {0, 1000, kNone, 5000, 6000, 8000},
       {0, 0, 0, 0, 0, 1}},
      {"no period: nothing detected", 0, {0, 5000, 10'000}, {0, 0, 0}},
      {"a period that is not a number", std::nan(""), {0, 5000}, {0, 0}},
      {"a huge jump stays defined", 1, {0, UINT64_MAX - kStart - 1}, {0, INT64_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TickGapLosses losses(c.period);
    // NaN > 0 is false, so this comparison also expects no detection for the NaN period.
    EXPECT_EQ(losses.Detecting(), c.period > 0);
    std::vector<std::int64_t> got;
    for (std::uint64_t t : c.ticks) {
      if (t == kNone) {
        losses.Forget();
        // Keeps got aligned with lost, which has an entry for the unstamped frame too.
        got.push_back(0);
      } else {
        got.push_back(losses.Next(kStart + t));
      }
    }
    EXPECT_EQ(got, c.lost);
  }
}

}  // namespace
}  // namespace lumrake::andor3
