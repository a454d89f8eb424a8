#include "streamer/andor3/compressor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "bitshuffle/lz4.hpp"

namespace lumrake::andor3 {
namespace {

using namespace std::chrono_literals;

base::Bytes Frame(std::size_t bytes, int seed) {
  base::Bytes b(bytes);
  for (std::size_t i = 0; i < bytes; ++i)
    b[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(seed) * 13) % 97);
  return b;
}

// Several frames in flight on several workers come back in the order they
// were given, each byte for byte what the compressor makes of it alone.
TEST(CompressorTest, FramesComeBackInOrderAndExact) {
  constexpr std::size_t kBytes = 256 * 1024;
  for (int workers : {1, 2, 3}) {
    SCOPED_TRACE(workers);
    Compressor compressor(workers);
    ASSERT_FALSE(compressor.Prepare(kBytes, 2));
    ASSERT_EQ(compressor.Capacity(), static_cast<std::size_t>(2 * workers));
    std::vector<base::Bytes> inputs;
    for (int i = 0; i < 12; ++i) inputs.push_back(Frame(kBytes, i));
    auto bound = bitshuffle::CompressLZ4Bound(kBytes, 2, 0);
    ASSERT_TRUE(bound);
    std::vector<base::Bytes> outputs(inputs.size());
    for (auto& o : outputs) o.reserve(static_cast<std::size_t>(*bound));

    std::size_t next = 0;
    std::vector<std::uint64_t> order;
    while (order.size() < inputs.size()) {
      while (next < inputs.size() && compressor.InFlight() < compressor.Capacity()) {
        compressor.Submit(inputs[next], &outputs[next], 2, next);
        ++next;
      }
      auto done = compressor.TakeOldest(30s);
      ASSERT_TRUE(done);
      ASSERT_FALSE(done->err) << done->err.message();
      order.push_back(done->tag);
    }
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto alone = bitshuffle::CompressLZ4(inputs[i], 2, 0);
      ASSERT_TRUE(alone);
      EXPECT_EQ(outputs[i], *alone) << "frame " << i;
    }
    EXPECT_FALSE(compressor.TakeOldest(0ns)) << "nothing in flight";
  }
}

// A failed job reports its error in its place; DropAll waits for what is in
// flight and forgets it.
TEST(CompressorTest, ErrorsComeBackAndDropAllForgets) {
  Compressor compressor(2);
  ASSERT_FALSE(compressor.Prepare(1024, 2));
  const base::Bytes good = Frame(1024, 1);
  base::Bytes out1, out2;
  compressor.Submit(good, &out1, 0, 1);  // no element size
  compressor.Submit(good, &out2, 2, 2);
  auto first = compressor.TakeOldest(30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag, 1u);
  EXPECT_EQ(first->err.message(), "invalid element size 0");
  compressor.DropAll();
  EXPECT_EQ(compressor.InFlight(), 0u);
}

}  // namespace
}  // namespace lumrake::andor3
