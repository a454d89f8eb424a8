/*
 * Runs compression jobs on a fixed set of threads over a ring of slots, of which the count_
 * entries from first_ on are in use. Submit fills the slot after the newest and wakes a worker,
 * which takes the oldest Waiting slot, compresses outside the lock and marks it Done. TakeOldest
 * and DropAll free slots from the front only, and this keeps the order. Prepare must run while no
 * job is in flight, as workers use their scratch without the lock.
 */
#include "streamer/andor3/compressor.hpp"

#include <algorithm>

#include "bitshuffle/lz4.hpp"

namespace lumrake::andor3 {

int Compressor::DefaultWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  // The standard lets the core count be 0 when unknown, and the clamp turns that into one worker;
  // 16 cores give 4.
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

Compressor::Compressor(int workers)
    : capacity_(2 * static_cast<std::size_t>(std::max(1, workers))), scratch_(capacity_ / 2) {
  {
    base::MutexLock lock(mutex_);
    // The one resize: a worker keeps a pointer to its slot while unlocked, so the ring must not
    // move later.
    slots_.resize(capacity_);
  }
  for (std::size_t i = 0; i < scratch_.size(); ++i) workers_.emplace_back([this, i] { work(i); });
}

Compressor::~Compressor() {
  DropAll();
  {
    base::MutexLock lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

base::Error Compressor::Prepare(std::size_t inputBytes, std::int64_t elementSize) {
  for (auto& s : scratch_) {
    if (base::Error err = bitshuffle::PrepareLZ4Scratch(inputBytes, elementSize, 0, s)) return err;
  }
  return {};
}

std::size_t Compressor::InFlight() const {
  base::MutexLock lock(mutex_);
  return count_;
}

void Compressor::Submit(std::span<const std::uint8_t> input, base::Bytes* output, std::int64_t elementSize,
                        std::uint64_t tag) {
  {
    base::MutexLock lock(mutex_);
    // With 4 slots, first_ 3 and count_ 2, the job goes to slot (3 + 2) % 4 = 1.
    Slot& s = slots_[(first_ + count_) % slots_.size()];
    s.input = input;
    s.output = output;
    s.elementSize = elementSize;
    s.tag = tag;
    s.err = {};
    s.stage = Stage::Waiting;
    ++count_;
  }
  wake_.notify_one();
}

std::optional<Compressor::Done> Compressor::TakeOldest(std::chrono::nanoseconds timeout) {
  base::UniqueLock lock(mutex_);
  if (count_ == 0) return std::nullopt;
  const auto oldestDone = [this]() NO_THREAD_SAFETY_ANALYSIS { return slots_[first_].stage == Stage::Done; };
  if (!done_.wait_for(lock.Native(), timeout, oldestDone)) return std::nullopt;
  Slot& s = slots_[first_];
  Done d{s.tag, std::move(s.err)};
  s = Slot{};
  first_ = (first_ + 1) % slots_.size();
  --count_;
  return d;
}

void Compressor::DropAll() {
  base::UniqueLock lock(mutex_);
  while (count_ > 0) {
    done_.wait(lock.Native(), [this]() NO_THREAD_SAFETY_ANALYSIS { return slots_[first_].stage == Stage::Done; });
    slots_[first_] = Slot{};
    first_ = (first_ + 1) % slots_.size();
    --count_;
  }
}

void Compressor::work(std::size_t worker) {
  base::Bytes& scratch = scratch_[worker];
  base::UniqueLock lock(mutex_);
  for (;;) {
    Slot* job = nullptr;
    wake_.wait(lock.Native(), [&]() NO_THREAD_SAFETY_ANALYSIS {
      for (std::size_t i = 0; i < count_; ++i) {
        Slot& s = slots_[(first_ + i) % slots_.size()];
        if (s.stage == Stage::Waiting) {
          job = &s;
          return true;
        }
      }
      return ending_;
    });
    if (job == nullptr) return;  // ending, nothing left to run
    job->stage = Stage::Running;
    const std::span<const std::uint8_t> input = job->input;
    base::Bytes* output = job->output;
    const std::int64_t elementSize = job->elementSize;
    lock.Unlock();
    base::Error err = bitshuffle::CompressLZ4Into(input, elementSize, 0, *output, scratch);
    lock.Lock();
    job->err = std::move(err);
    job->stage = Stage::Done;
    // A later job may finish first; the waiter tests the oldest slot again and sleeps on.
    done_.notify_all();
  }
}

}  // namespace lumrake::andor3
