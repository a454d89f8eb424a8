#include "bitshuffle/lz4.hpp"

#include <cstddef>
#include <limits>

extern "C" {
// bitshuffle's C interface; counts are in elements. The bound returns its
// error codes as negative numbers in a size_t.
std::int64_t bshuf_compress_lz4(const void* in, void* out, std::size_t count, std::size_t elem_size,
                                std::size_t block_size);
std::size_t bshuf_compress_lz4_bound(std::size_t count, std::size_t elem_size, std::size_t block_size);
std::int64_t bshuf_decompress_lz4(const void* in, void* out, std::size_t count, std::size_t elem_size,
                                  std::size_t block_size);
}

namespace lumrake::bitshuffle {

namespace {

// The library would divide by a zero element size and read a negative block
// size as a huge one; refuse both before it sees them.
base::Error checkSizes(std::int64_t elementSize, std::int64_t blockSize) {
  if (elementSize < 1) return base::Errorf("invalid element size {}", elementSize);
  if (blockSize < 0) return base::Errorf("invalid block size {}", blockSize);
  return {};
}

}  // namespace

base::Result<Bytes> CompressLZ4(std::span<const std::uint8_t> input, std::int64_t elementSize,
                                std::int64_t blockSize) {
  if (base::Error err = checkSizes(elementSize, blockSize)) return base::Fail(err);
  const auto count = static_cast<std::size_t>(static_cast<std::int64_t>(input.size()) / elementSize);
  const auto elem = static_cast<std::size_t>(elementSize);
  const auto block = static_cast<std::size_t>(blockSize);

  const auto bound = static_cast<std::int64_t>(bshuf_compress_lz4_bound(count, elem, block));
  if (bound < 0) return base::Fail(base::Errorf("Error {}", bound));

  // Kept per thread and only ever grown: after the first frame of an
  // acquisition no scratch is allocated. The result is copied out at its
  // exact length rather than shrinking a bound-sized vector, so frames queued
  // on the socket do not each hold the worst-case allocation.
  thread_local Bytes scratch;
  if (scratch.size() < static_cast<std::size_t>(bound)) scratch.resize(static_cast<std::size_t>(bound));

  const std::int64_t written = bshuf_compress_lz4(input.data(), scratch.data(), count, elem, block);
  if (written < 0) return base::Fail(base::Errorf("Error {}", written));
  // Receivers take the length as a signed 32-bit number.
  if (written > std::numeric_limits<std::int32_t>::max()) {
    return base::Fail(base::Errorf("Not all data could be shuffled ({} out of {})", written, input.size()));
  }
  return Bytes(scratch.begin(), scratch.begin() + written);
}

base::Result<Bytes> DecompressLZ4(std::span<const std::uint8_t> input, std::int64_t elementSize,
                                  std::int64_t count) {
  if (base::Error err = checkSizes(elementSize, 0)) return base::Fail(err);
  if (count < 0) return base::Fail(base::Errorf("invalid element count {}", count));
  Bytes out;
  out.resize(static_cast<std::size_t>(count * elementSize));
  const std::int64_t read = bshuf_decompress_lz4(input.data(), out.data(), static_cast<std::size_t>(count),
                                                 static_cast<std::size_t>(elementSize), 0);
  if (read < 0) return base::Fail(base::Errorf("Error {}", read));
  if (static_cast<std::size_t>(read) != input.size()) {
    return base::Fail(base::Errorf("stream is {} bytes long, decoded {}", input.size(), read));
  }
  return out;
}

}  // namespace lumrake::bitshuffle
