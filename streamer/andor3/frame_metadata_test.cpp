#include "streamer/andor3/frame_metadata.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/status.hpp"

namespace lumrake::andor3 {
namespace {

using Buffer = std::vector<std::uint8_t>;

void PutLittleEndian(Buffer& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends a block: its data, its id, then its length (id and data).
Buffer Block(Buffer b, std::uint32_t cid, const Buffer& data, std::uint64_t length) {
  b.insert(b.end(), data.begin(), data.end());
  PutLittleEndian(b, cid, 4);
  PutLittleEndian(b, length, 4);
  return b;
}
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
      EXPECT_ERROR(got, c.error);
    }
  }
}

}  // namespace
}  // namespace lumrake::andor3
