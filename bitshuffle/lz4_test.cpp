#include "bitshuffle/lz4.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The library itself, as the reference for the stream of one call.
extern "C" std::int64_t bshuf_compress_lz4(const void* in, void* out, std::size_t count, std::size_t elem_size,
                                           std::size_t block_size);
extern "C" std::size_t bshuf_compress_lz4_bound(std::size_t count, std::size_t elem_size, std::size_t block_size);

namespace lumrake::bitshuffle {
namespace {

// Sensor-like pixels: a dark level plus a gradient and a little noise, in
// little-endian elements of elementSize bytes.
Bytes pixels(std::size_t bytes, int elementSize, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 6);
  Bytes out(bytes);
  std::size_t i = 0;
  for (std::uint32_t n = 0; i < bytes; ++n) {
    auto v = static_cast<std::uint32_t>(100 + (n % 640) / 8 + noise(rng));
    for (int b = 0; b < elementSize && i < bytes; ++b, ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  return out;
}

Bytes noise(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(bytes);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes oneLibraryCall(const Bytes& input, int elementSize, std::int64_t blockSize) {
  const std::size_t count = input.size() / elementSize;
  Bytes out(bshuf_compress_lz4_bound(count, elementSize, blockSize));
  const std::int64_t n = bshuf_compress_lz4(input.data(), out.data(), count, elementSize, blockSize);
  EXPECT_GE(n, 0);
  out.resize(n < 0 ? 0 : n);
  return out;
}

std::uint32_t readBigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

TEST(CompressLZ4, StreamLayout) {
  struct Case {
    std::string label;
    int elementSize;
    std::size_t bytes;
    std::int64_t blockSize;
    std::vector<std::size_t> blockElements;  // elements in each framed block
    std::size_t trailingElements;            // copied unchanged after the blocks
  };
  const std::vector<Case> cases = {
      {"empty", 1, 0, 0, {}, 0},
      {"one 2-byte pixel", 2, 2, 0, {}, 1},
      {"seven 4-byte pixels", 4, 28, 0, {}, 7},
      {"less than a block", 2, 2 * 1005, 0, {1000}, 5},
      {"one default block, 1 byte", 1, 8192, 0, {8192}, 0},
      {"one default block, 2 bytes", 2, 8192, 0, {4096}, 0},
      {"one default block, 4 bytes", 4, 8192, 0, {2048}, 0},
      {"odd length, 2 bytes", 2, 2 * 9 + 1, 0, {8}, 1},
      {"block size 16", 1, 45, 16, {16, 16, 8}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes input = pixels(c.bytes, c.elementSize);
    auto got = CompressLZ4(input, c.elementSize, c.blockSize);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const Bytes& out = *got;

    std::size_t pos = 0;
    for (std::size_t elements : c.blockElements) {
      ASSERT_LE(pos + 4, out.size());
      const std::uint32_t n = readBigEndian32(&out[pos]);
      pos += 4;
      ASSERT_LE(pos + n, out.size());
      // Each block must be one raw LZ4 block holding exactly its elements.
      std::vector<char> decoded(elements * c.elementSize + 1);
      const int size = LZ4_decompress_safe(reinterpret_cast<const char*>(&out[pos]), decoded.data(),
                                           static_cast<int>(n), static_cast<int>(decoded.size()));
      EXPECT_EQ(size, static_cast<int>(elements * c.elementSize));
      pos += n;
    }
    const std::size_t tail = c.trailingElements * c.elementSize;
    ASSERT_EQ(out.size(), pos + tail) << "stream must end right after the unchanged tail";
    const std::size_t whole = c.bytes / c.elementSize * c.elementSize;
    EXPECT_EQ(Bytes(out.begin() + pos, out.end()), Bytes(input.begin() + (whole - tail), input.begin() + whole));
  }
}

TEST(CompressLZ4, RefusesBadSizes) {
  struct Case {
    std::int64_t elementSize;
    std::int64_t blockSize;
    std::string want;
  };
  const Bytes input = pixels(4096, 2);
  for (const Case& c : std::vector<Case>{
           {2, 12, "Error -81"},
           {0, 0, "invalid element size 0"},
           {-2, 0, "invalid element size -2"},
           {2, -8, "invalid block size -8"},
       }) {
    SCOPED_TRACE(fmt::format("element size {}, block size {}", c.elementSize, c.blockSize));
    auto got = CompressLZ4(input, c.elementSize, c.blockSize);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    // Readying a scratch for the same sizes refuses them alike, and leaves it be.
    Bytes scratch;
    base::Error prepared = PrepareLZ4Scratch(input.size(), c.elementSize, c.blockSize, scratch);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared.message(), c.want);
    EXPECT_TRUE(scratch.empty());
  }
}

TEST(CompressLZ4, RoundTripsFrames) {
  // A 640x480 frame spans many blocks and ends in a partial one; for wide
  // pixels an extra byte is not a whole element and must not come back.
  for (int elementSize : {1, 2, 4}) {
    SCOPED_TRACE(fmt::format("element size {}", elementSize));
    const std::size_t count = 640 * 480 + 13;
    Bytes input = pixels(count * elementSize, elementSize);
    if (elementSize > 1) input.push_back(0xAB);

    auto compressed = CompressLZ4(input, elementSize, 0);
    ASSERT_TRUE(compressed.has_value()) << compressed.error().message();
    EXPECT_LT(compressed->size(), input.size());

    auto back = DecompressLZ4(*compressed, elementSize, static_cast<std::int64_t>(count));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, Bytes(input.begin(), input.begin() + count * elementSize));
  }

  // The scratch buffer is now larger than a small frame needs; only the
  // small frame's own stream may come back.
  const Bytes small = pixels(64, 2, 3);
  auto again = CompressLZ4(small, 2, 0);
  ASSERT_TRUE(again.has_value());
  auto back = DecompressLZ4(*again, 2, 32);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, small);
}

// Frames of a MiB and more are compressed in pieces on several threads; the
// pieces must join into exactly the stream of one library call, however the
// frame ends.
TEST(CompressLZ4, LargeFramesMatchOneLibraryCall) {
  struct Case {
    std::string label;
    Bytes input;
    int elementSize;
    std::int64_t blockSize;
  };
  std::vector<Case> cases;
  constexpr std::size_t kBlockBytes = 8192;  // the default block, whatever the element size
  for (int e : {1, 2, 4}) {
    const std::size_t blocks = 200;  // 1.6 MB
    const std::size_t b = kBlockBytes / e;
    for (auto [ending, count] : std::vector<std::pair<std::string, std::size_t>>{
             {"whole blocks", blocks * b},
             {"a partial block and 3 more", blocks * b + b / 2 + 3},
             {"5 elements after the blocks", blocks * b + 5},
         }) {
      cases.push_back({fmt::format("element size {}, {}", e, ending), pixels(count * e, e, e), e, 0});
    }
  }
  // Incompressible data fills each piece up to its bound: pieces must not overlap.
  cases.push_back({"noise, element size 2, odd length", noise(3 << 20 | 7, 11), 2, 0});
  cases.push_back({"block size 256 of 4 bytes", pixels(4 * (5000 * 256 + 100), 4), 4, 256});
  cases.push_back({"two 1 MiB blocks and a half", pixels(2 * (5 * 262144 + 9), 2), 2, 2 * 262144});
  cases.push_back({"8-element blocks", pixels((1 << 20) + 3, 1), 1, 8});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = CompressLZ4(c.input, c.elementSize, c.blockSize);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const Bytes want = oneLibraryCall(c.input, c.elementSize, c.blockSize);
    ASSERT_EQ(got->size(), want.size());
    EXPECT_TRUE(*got == want) << "streams differ";

    if (c.blockSize == 0) {
      const std::size_t count = c.input.size() / c.elementSize;
      auto back = DecompressLZ4(*got, c.elementSize, static_cast<std::int64_t>(count));
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_TRUE(*back == Bytes(c.input.begin(), c.input.begin() + count * c.elementSize));
    }
  }

  // A bad block size is refused for a large frame as for a small one.
  auto bad = CompressLZ4(pixels(4 << 20, 2), 2, 1036);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Error -81");
}

// Two-byte elements take a path of their own on processors with AVX2: its
// stream must be the library's at every length and block size, whole blocks
// or not, with 32-element steps or not.
TEST(CompressLZ4, TwoByteElementsMatchTheLibraryAtEveryLength) {
  for (std::int64_t blockSize : {0, 8, 24, 40, 4096}) {
    for (std::size_t count = 0; count <= 600; count += count < 80 ? 1 : 37) {
      SCOPED_TRACE(fmt::format("block size {}, {} elements", blockSize, count));
      for (const Bytes& input : {pixels(count * 2, 2, static_cast<unsigned>(count)), noise(count * 2, 5)}) {
        auto got = CompressLZ4(input, 2, blockSize);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_TRUE(*got == oneLibraryCall(input, 2, blockSize)) << "streams differ";
      }
    }
  }
}

// The worker threads are shared: frames compressed at the same time from
// several threads, large and small, must each come back as their own stream.
TEST(CompressLZ4, ConcurrentCallersShareTheWorkers) {
  struct Frame {
    Bytes input;
    int elementSize;
    Bytes want;
  };
  std::vector<Frame> frames;
  for (unsigned i = 0; i < 6; ++i) {
    const int e = 1 << (i % 3);
    const std::size_t bytes = i == 5 ? 4000 : (std::size_t{1} << 20) + i * 70001;
    Bytes input = pixels(bytes, e, 100 + i);
    Bytes want = oneLibraryCall(input, e, 0);
    frames.push_back({std::move(input), e, std::move(want)});
  }

  std::vector<std::thread> callers;
  std::vector<int> mismatches(frames.size(), 0);
  for (std::size_t t = 0; t < frames.size(); ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) {
        const Frame& f = frames[(t + round) % frames.size()];
        auto got = CompressLZ4(f.input, f.elementSize, 0);
        if (!got.has_value() || *got != f.want) ++mismatches[t];
      }
    });
  }
  for (auto& c : callers) c.join();
  for (std::size_t t = 0; t < frames.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "caller " << t;
}

}  // namespace
}  // namespace lumrake::bitshuffle
