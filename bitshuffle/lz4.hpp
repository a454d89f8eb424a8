// Frame compression: bitshuffle's LZ4 block stream, as a receiver decodes it
// with the same library's LZ4 decompression.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace lumrake::bitshuffle {

using Bytes = std::vector<std::uint8_t>;

// Compresses the whole elements of input (input.size() / elementSize of
// them; a trailing partial element is dropped) into bitshuffle's LZ4 block
// stream. blockSize counts elements and must be a multiple of 8; 0 selects
// the library default (8192 bytes per block). The result is exactly as long
// as the library reports.
//
// Errors: "Error %d" with the library's code (-81 for a block size that is
// not a multiple of 8), "Not all data could be shuffled (%d out of %d)" when
// the stream would reach 2^31 bytes, and a refusal of an element size below
// 1 or a negative block size.
//
// Uses one per-thread scratch buffer that is kept between calls, so the
// frame path does not allocate one per frame.
//
// Inputs of 1 MiB and more that hold at least two full blocks are cut at
// block boundaries and the pieces compressed in parallel: by the calling
// thread and by a pool of worker threads (one fewer than the hardware
// threads, at least 1 and at most 7) that starts on the first such call,
// lives as long as the process and is shared by all callers. The caller
// always works on its own frame too, so a pool busy with other callers'
// frames slows a call down but never stalls it. The stream is byte for byte
// the one a single library call gives.
base::Result<Bytes> CompressLZ4(std::span<const std::uint8_t> input, std::int64_t elementSize, std::int64_t blockSize);

// The same stream written into out, resized to its exact length, with
// scratch as working space (the caller's, grown when too small, reused from
// call to call; this thread's own in the overload without it). Allocates
// nothing when out's capacity holds CompressLZ4Bound bytes and scratch was
// readied by PrepareLZ4Scratch for input this size (or grown by an earlier
// call), so a caller that reuses both compresses frame after frame without
// touching fresh memory. Errors as CompressLZ4; out is unspecified after one.
base::Error CompressLZ4Into(std::span<const std::uint8_t> input, std::int64_t elementSize, std::int64_t blockSize,
                            Bytes& out, Bytes& scratch);
base::Error CompressLZ4Into(std::span<const std::uint8_t> input, std::int64_t elementSize, std::int64_t blockSize,
                            Bytes& out);

// Readies scratch for CompressLZ4Into on inputs of inputBytes: grown to what
// they need and written once, and the worker threads started, so that the
// first call neither allocates nor faults pages. Errors: the size errors of
// CompressLZ4.
base::Error PrepareLZ4Scratch(std::size_t inputBytes, std::int64_t elementSize, std::int64_t blockSize, Bytes& scratch);

// The longest stream CompressLZ4 can give for inputBytes of input, or the
// size errors of CompressLZ4.
base::Result<std::int64_t> CompressLZ4Bound(std::int64_t inputBytes, std::int64_t elementSize, std::int64_t blockSize);

// Reverses CompressLZ4 with the default block size: count elements of
// elementSize bytes. For tests and benchmarks: the library trusts the stream,
// so input must come from CompressLZ4 (a corrupt stream can make it read
// past input). Fails with "Error %d" on the library's codes and when the
// stream is not exactly input.size() bytes long.
base::Result<Bytes> DecompressLZ4(std::span<const std::uint8_t> input, std::int64_t elementSize, std::int64_t count);

}  // namespace lumrake::bitshuffle
