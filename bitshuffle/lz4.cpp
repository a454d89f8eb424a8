#include "bitshuffle/lz4.hpp"

#include <immintrin.h>
#include <lz4.h>
#include <pthread.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

extern "C" {
// bitshuffle's C interface; counts are in elements. The bound returns its
// error codes as negative numbers in a size_t.
std::int64_t bshuf_compress_lz4(const void* in, void* out, std::size_t count, std::size_t elem_size,
                                std::size_t block_size);
std::size_t bshuf_compress_lz4_bound(std::size_t count, std::size_t elem_size, std::size_t block_size);
std::int64_t bshuf_decompress_lz4(const void* in, void* out, std::size_t count, std::size_t elem_size,
                                  std::size_t block_size);
std::size_t bshuf_default_block_size(std::size_t elem_size);
}

namespace lumrake::bitshuffle {

namespace {

// Below this a frame compresses in well under a millisecond, and waking the
// workers would cost more than it saves.
constexpr std::size_t kParallelMinBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxThreads = 8;
// Several pieces per thread, handed out one at a time, so a thread that the
// scheduler holds back does not hold the whole frame back.
constexpr std::size_t kPiecesPerThread = 4;
constexpr std::size_t kMaxPieces = kMaxThreads * kPiecesPerThread;

// The library would divide by a zero element size and read a negative block
// size as a huge one; refuse both before it sees them.
base::Error checkSizes(std::int64_t elementSize, std::int64_t blockSize) {
  if (elementSize < 1) return base::Errorf("invalid element size {}", elementSize);
  if (blockSize < 0) return base::Errorf("invalid block size {}", blockSize);
  return {};
}

// The library's stream for 2-byte elements, made faster where the processor
// has AVX2 (Debian builds the library for SSE2 only): each block's bits
// transposed in one pass, then compressed with the same LZ4 call the library
// makes, into the same framing. Byte for byte the library's stream; other
// element sizes, processors without AVX2 and blocks larger than
// kMaxFastBlockBytes go to the library.
constexpr std::size_t kMaxFastBlockBytes = 64 * 1024;

// Writes the bit planes of count 2-byte elements (count a multiple of 8): for
// each byte r of an element and each bit k, count / 8 bytes whose bit m is
// bit k of byte r of element 8j + m, plane after plane (r, then k), as the
// library's bit transpose does.
__attribute__((target("avx2"))) void transposeBits16(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  const std::size_t plane = count / 8;
  // Within each 128-bit lane: the low bytes of its 8 elements, then the high.
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                                         14, 1, 3, 5, 7, 9, 11, 13, 15);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i)), split);
    __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i + 32)), split);
    // Quadwords 0, 2, 1, 3: the 16 low bytes, then the 16 high.
    a = _mm256_permute4x64_epi64(a, 0xD8);
    b = _mm256_permute4x64_epi64(b, 0xD8);
    __m256i bytes[2] = {_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31)};
    for (int r = 0; r < 2; ++r) {
      __m256i v = bytes[r];
      // Each byte's top bit, then the next one down (adding a byte to itself
      // shifts it left without touching its neighbour).
      for (int k = 7; k >= 0; --k) {
        const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
        std::memcpy(out + (static_cast<std::size_t>(r) * 8 + static_cast<std::size_t>(k)) * plane + i / 8, &bits, 4);
        v = _mm256_add_epi8(v, v);
      }
    }
  }
  for (; i < count; i += 8) {
    for (std::size_t r = 0; r < 2; ++r) {
      for (std::size_t k = 0; k < 8; ++k) {
        unsigned byte = 0;
        for (std::size_t m = 0; m < 8; ++m) byte |= ((in[2 * (i + m) + r] >> k) & 1u) << m;
        out[(r * 8 + k) * plane + i / 8] = static_cast<std::uint8_t>(byte);
      }
    }
  }
}

bool fastPathFor(std::size_t elem, std::size_t block) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && elem == 2 && block % 8 == 0 && block * elem <= kMaxFastBlockBytes;
}

// One block of count elements: its 4-byte big-endian length, then its LZ4
// compression of the transposed bits; the bytes written, or the library's
// error code.
std::int64_t compressBlock16(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  alignas(32) std::uint8_t planes[kMaxFastBlockBytes];
  const auto bytes = static_cast<int>(count * 2);
  transposeBits16(in, planes, count);
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(planes), reinterpret_cast<char*>(out + 4),
                                           bytes, LZ4_compressBound(bytes));
  // LZ4 gives 0 only for output that does not fit, which its bound rules
  // out; reported as the library reports LZ4's errors (the code less 1000)
  // rather than framed as an empty block.
  if (written <= 0) return written - 1000;
  const auto n = static_cast<std::uint32_t>(written);
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  return 4 + written;
}

// bshuf_compress_lz4 of count elements with block elements a block (0: the
// library's default): the whole blocks, then the last partial one cut to a
// multiple of 8, then the last count % 8 elements' bytes as they are.
std::int64_t compressStream(const std::uint8_t* in, std::uint8_t* out, std::size_t count, std::size_t elem,
                            std::size_t block) {
  const std::size_t blockElements = block != 0 ? block : bshuf_default_block_size(elem);
  if (!fastPathFor(elem, blockElements)) return bshuf_compress_lz4(in, out, count, elem, block);
  std::int64_t written = 0;
  std::size_t done = 0;
  for (; done + blockElements <= count; done += blockElements) {
    const std::int64_t n = compressBlock16(in + done * elem, out + written, blockElements);
    if (n < 0) return n;
    written += n;
  }
  const std::size_t last = (count - done) - (count - done) % 8;
  if (last > 0) {
    const std::int64_t n = compressBlock16(in + done * elem, out + written, last);
    if (n < 0) return n;
    written += n;
    done += last;
  }
  const std::size_t tail = (count - done) * elem;
  if (tail > 0) std::memcpy(out + written, in + done * elem, tail);  // an empty input may have no address
  return written + static_cast<std::int64_t>(tail);
}

// A run of whole blocks (the last piece also takes the partial block and the
// unchanged tail). Its stream is exactly that stretch of the whole frame's
// stream, because every block is framed and compressed on its own.
struct Piece {
  std::size_t firstElement = 0;
  std::size_t count = 0;
  std::size_t scratchOffset = 0;  // room for the piece's bound from here
  std::int64_t written = 0;       // the library's result
};

// One frame's compression, on its caller's stack. Pieces are claimed through
// `next`; `helpers` counts the workers inside runPieces, so the caller knows
// when none can touch the job any more.
struct Job {
  const std::uint8_t* input = nullptr;
  std::uint8_t* scratch = nullptr;
  std::size_t elementSize = 0;
  std::size_t blockSize = 0;
  Piece* pieces = nullptr;
  std::size_t pieceCount = 0;
  std::atomic<std::size_t> next{0};
  int helpers = 0;  // guarded by the pool's mutex

  bool claimed() const { return next.load(std::memory_order_relaxed) >= pieceCount; }

  void runPieces() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pieceCount;) {
      Piece& p = pieces[i];
      p.written = compressStream(input + p.firstElement * elementSize, scratch + p.scratchOffset, p.count, elementSize,
                                 blockSize);
    }
  }
};

// Worker threads shared by every caller, started on first use and kept for
// the life of the process. Callers queue their job, work on it themselves,
// and wait only for pieces a worker has already started, so a caller never
// waits on a pool busy with other frames.
class Pool {
 public:
  static Pool& Get() {
    // Never destroyed: workers may still sleep on the mutex at exit.
    static Pool* pool = new Pool();
    return *pool;
  }

  // Threads that work on one job: the workers and the caller.
  std::size_t Threads() const { return workers_ + 1; }

  void Run(Job& job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(&job);
    }
    wake_.notify_all();
    job.runPieces();
    std::unique_lock lock(mu_);
    std::erase(jobs_, &job);
    finished_.wait(lock, [&] { return job.helpers == 0; });
  }

 private:
  Pool() {
    // Room for as many callers at once as anyone runs, so that queueing a
    // job does not allocate; more would only grow it.
    jobs_.reserve(64);
    const std::size_t wanted = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kMaxThreads) - 1;
    for (; workers_ < wanted; ++workers_) {
      try {
        std::thread worker([this] { work(); });
        pthread_setname_np(worker.native_handle(), "lz4");
        worker.detach();
      } catch (const std::system_error&) {
        break;  // fewer workers only means less speed-up
      }
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      if (job->claimed()) {
        jobs_.erase(jobs_.begin());
        continue;
      }
      ++job->helpers;
      lock.unlock();
      job->runPieces();
      lock.lock();
      // The caller's stack frame may go as soon as this reaches zero.
      if (--job->helpers == 0) finished_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<Job*> jobs_;  // in the order queued
  std::size_t workers_ = 0;
};

// CompressLZ4's scratch: kept per calling thread and only ever grown.
Bytes& scratchOfThisThread() {
  thread_local Bytes scratch;
  return scratch;
}

// How input of count elements is cut into pieces (1 when it is not worth
// it), and the scratch bytes they need at most: the pieces' bounds end to
// end, or the whole stream's bound for one piece.
struct Plan {
  std::array<Piece, kMaxPieces> pieces;
  std::size_t pieceCount = 1;
  std::size_t blockElements = 0;
  std::size_t scratchBytes = 0;
};

base::Result<Plan> plan(std::size_t inputBytes, std::size_t count, std::size_t elem, std::size_t block) {
  Plan out;
  const auto bound = static_cast<std::int64_t>(bshuf_compress_lz4_bound(count, elem, block));
  if (bound < 0) return base::Fail(base::Errorf("Error {}", bound));
  out.blockElements = block != 0 ? block : bshuf_default_block_size(elem);
  const std::size_t fullBlocks = count / out.blockElements;
  out.pieceCount = inputBytes >= kParallelMinBytes && fullBlocks >= 2
                       ? std::min(fullBlocks, Pool::Get().Threads() * kPiecesPerThread)
                       : 1;
  if (out.pieceCount == 1) {
    out.scratchBytes = static_cast<std::size_t>(bound);
    return out;
  }
  for (std::size_t i = 0; i < out.pieceCount; ++i) {
    Piece& p = out.pieces[i];
    p.firstElement = fullBlocks * i / out.pieceCount * out.blockElements;
    p.count = i + 1 < out.pieceCount ? fullBlocks * (i + 1) / out.pieceCount * out.blockElements - p.firstElement
                                     : count - p.firstElement;
    p.scratchOffset = out.scratchBytes;
    const auto pieceBound = static_cast<std::int64_t>(bshuf_compress_lz4_bound(p.count, elem, out.blockElements));
    if (pieceBound < 0) return base::Fail(base::Errorf("Error {}", pieceBound));
    out.scratchBytes += static_cast<std::size_t>(pieceBound);
  }
  return out;
}

// Debian's libh5bshuf is built with -ffast-math, so loading it switches the
// process to flush-to-zero and denormals-are-zero: every subnormal double
// (5e-324) then reads, compares and prints as 0, in the JSON reader and the
// camera values alike. The library only shuffles integers; put the process
// back to IEEE arithmetic before main, and so before any thread is started
// (threads inherit the mode). Runs after the library's own start-up code,
// because a program's initialisers run after those of its libraries.
[[maybe_unused]] const bool kIeeeFloatingPoint = [] {
  constexpr unsigned kFlushToZero = 0x8000;
  constexpr unsigned kDenormalsAreZero = 0x0040;
  _mm_setcsr(_mm_getcsr() & ~(kFlushToZero | kDenormalsAreZero));
  return true;
}();

// Receivers take the length as a signed 32-bit number.
base::Error checkLength(std::int64_t written, std::size_t inputBytes) {
  if (written > std::numeric_limits<std::int32_t>::max()) {
    return base::Errorf("Not all data could be shuffled ({} out of {})", written, inputBytes);
  }
  return {};
}

}  // namespace

base::Result<std::int64_t> CompressLZ4Bound(std::int64_t inputBytes, std::int64_t elementSize, std::int64_t blockSize) {
  if (base::Error err = checkSizes(elementSize, blockSize)) return base::Fail(err);
  if (inputBytes < 0) return base::Fail(base::Errorf("invalid input size {}", inputBytes));
  const auto bound = static_cast<std::int64_t>(
      bshuf_compress_lz4_bound(static_cast<std::size_t>(inputBytes / elementSize),
                               static_cast<std::size_t>(elementSize), static_cast<std::size_t>(blockSize)));
  if (bound < 0) return base::Fail(base::Errorf("Error {}", bound));
  // The pieces of the parallel path add up to the one call's stream.
  return bound;
}

base::Result<Bytes> CompressLZ4(std::span<const std::uint8_t> input, std::int64_t elementSize, std::int64_t blockSize) {
  // The result is copied out at its exact length rather than shrinking a
  // bound-sized vector, so frames queued on the socket do not each hold the
  // worst-case allocation.
  Bytes out;
  if (base::Error err = CompressLZ4Into(input, elementSize, blockSize, out)) return base::Fail(err);
  return out;
}

base::Error CompressLZ4Into(std::span<const std::uint8_t> input, std::int64_t elementSize, std::int64_t blockSize,
                            Bytes& out) {
  return CompressLZ4Into(input, elementSize, blockSize, out, scratchOfThisThread());
}

base::Error PrepareLZ4Scratch(std::size_t inputBytes, std::int64_t elementSize, std::int64_t blockSize,
                              Bytes& scratch) {
  if (base::Error err = checkSizes(elementSize, blockSize)) return err;
  const auto elem = static_cast<std::size_t>(elementSize);
  auto p = plan(inputBytes, inputBytes / elem, elem, static_cast<std::size_t>(blockSize));
  if (!p) return p.error();
  // Value-initialised, so every page of the new part is written now.
  if (scratch.size() < p->scratchBytes) scratch.resize(p->scratchBytes);
  return {};
}

base::Error CompressLZ4Into(std::span<const std::uint8_t> input, std::int64_t elementSize, std::int64_t blockSize,
                            Bytes& out, Bytes& scratch) {
  if (base::Error err = checkSizes(elementSize, blockSize)) return err;
  const auto count = static_cast<std::size_t>(static_cast<std::int64_t>(input.size()) / elementSize);
  const auto elem = static_cast<std::size_t>(elementSize);
  auto planned = plan(input.size(), count, elem, static_cast<std::size_t>(blockSize));
  if (!planned) return planned.error();
  Plan& p = *planned;
  if (scratch.size() < p.scratchBytes) scratch.resize(p.scratchBytes);

  if (p.pieceCount == 1) {
    const std::int64_t written =
        compressStream(input.data(), scratch.data(), count, elem, static_cast<std::size_t>(blockSize));
    if (written < 0) return base::Errorf("Error {}", written);
    if (base::Error err = checkLength(written, input.size())) return err;
    out.assign(scratch.begin(), scratch.begin() + written);
    return {};
  }

  Job job;
  job.input = input.data();
  job.scratch = scratch.data();
  job.elementSize = elem;
  job.blockSize = p.blockElements;
  job.pieces = p.pieces.data();
  job.pieceCount = p.pieceCount;
  Pool::Get().Run(job);

  std::int64_t total = 0;
  for (std::size_t i = 0; i < p.pieceCount; ++i) {
    if (p.pieces[i].written < 0) return base::Errorf("Error {}", p.pieces[i].written);
    total += p.pieces[i].written;
  }
  if (base::Error err = checkLength(total, input.size())) return err;
  out.clear();
  if (out.capacity() < static_cast<std::size_t>(total)) out.reserve(static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < p.pieceCount; ++i) {
    const auto first = scratch.begin() + static_cast<std::ptrdiff_t>(p.pieces[i].scratchOffset);
    out.insert(out.end(), first, first + p.pieces[i].written);
  }
  return {};
}

base::Result<Bytes> DecompressLZ4(std::span<const std::uint8_t> input, std::int64_t elementSize, std::int64_t count) {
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
