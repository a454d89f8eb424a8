// Frames compressed (bitshuffle-LZ4) on worker threads, several at once,
// and handed back in the order they were given: the acquisition loop waits
// for the camera and sends the frames before while the workers compress.
// The output of a job is byte for byte what bitshuffle::CompressLZ4Into
// makes of its input.
//
// Threads: one caller (the acquisition loop, or its owner between
// acquisitions) calls everything; the workers run the jobs. mutex_ guards
// the jobs and is a leaf; no worker holds it while it compresses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace lumrake::andor3 {

class Compressor {
 public:
  // workers threads (at least 1), started at once, idle until given jobs.
  explicit Compressor(int workers);
  // Waits for the jobs in flight, then ends the workers.
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The workers for this machine: one per core, at most 4.
  static int DefaultWorkers();

  // Readies every worker's working space for inputs of inputBytes with
  // elementSize (the allocations happen here, not per frame). Only while
  // nothing is in flight.
  base::Error Prepare(std::size_t inputBytes, std::int64_t elementSize);

  // Jobs in flight at most: twice the workers.
  std::size_t Capacity() const { return capacity_; }
  std::size_t InFlight() const EXCLUDES(mutex_);

  // Starts compressing input into *output (which must stay valid, like
  // input, until the job is taken back) with elementSize; tag comes back
  // with the job. Only while InFlight() < Capacity(). Allocates nothing.
  void Submit(std::span<const std::uint8_t> input, base::Bytes* output, std::int64_t elementSize, std::uint64_t tag)
      EXCLUDES(mutex_);

  struct Done {
    std::uint64_t tag = 0;
    base::Error err;  // the compressor's, or none
  };
  // The oldest job in flight once it is done, waiting up to timeout; none
  // when nothing is in flight or the oldest is not done in time.
  std::optional<Done> TakeOldest(std::chrono::nanoseconds timeout) EXCLUDES(mutex_);
  // Waits until every job in flight is done and forgets them (their
  // inputs and outputs are the caller's again).
  void DropAll() EXCLUDES(mutex_);

 private:
  enum class Stage : std::uint8_t { Empty, Waiting, Running, Done };
  struct Slot {
    std::span<const std::uint8_t> input;
    base::Bytes* output = nullptr;
    std::int64_t elementSize = 0;
    std::uint64_t tag = 0;
    base::Error err;
    Stage stage = Stage::Empty;
  };
  void work(std::size_t worker);

  const std::size_t capacity_;  // the ring's size, fixed at construction
  mutable base::Mutex mutex_;
  std::condition_variable wake_;                // a job to run, or the end
  std::condition_variable done_;                // a job done
  std::vector<Slot> slots_ GUARDED_BY(mutex_);  // a ring, oldest at first_
  std::size_t first_ GUARDED_BY(mutex_) = 0;
  std::size_t count_ GUARDED_BY(mutex_) = 0;
  bool ending_ GUARDED_BY(mutex_) = false;
  std::vector<base::Bytes> scratch_;  // one per worker; each touched by its worker (or Prepare) alone
  std::vector<std::thread> workers_;
};

}  // namespace lumrake::andor3
