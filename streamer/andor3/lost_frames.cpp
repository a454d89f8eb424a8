/*
 * Keeps a running total of losses and, in a ring of slots, the total that stood before each recent
 * place. Count and Restart take the writer's turn by making a sequence number odd and end it by
 * storing the next even one. Before takes no turn: it reads the ring and starts again if the
 * sequence moved meanwhile.
 */
#include "streamer/andor3/lost_frames.hpp"

#include <algorithm>
#include <thread>

namespace lumrake::andor3 {

LostFrames::LostFrames(const std::atomic<std::int64_t>* queued, std::size_t reach)
    : queued_(queued), start_(queued != nullptr ? queued->load() : 0), slots_(std::max<std::size_t>(reach, 1) + 1) {}

std::uint64_t LostFrames::beginWrite() {
  // From an even sequence to the next odd one.
  std::uint64_t seq = sequence_.load(std::memory_order_relaxed);
  for (;;) {
    if (seq % 2 == 1) {
      std::this_thread::yield();
      seq = sequence_.load(std::memory_order_relaxed);
      continue;
    }
    // For example, 4 becomes 5 and the caller later stores 6. A failed exchange reloads seq, so
    // the parity is tested again.
    if (sequence_.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed)) break;
  }
  // Pairs with the acquire fence in Before: a reader that saw one of the writes that follow also
  // sees the sequence changed.
  std::atomic_thread_fence(std::memory_order_release);
  return seq + 2;
}

void LostFrames::Restart() {
  const std::uint64_t done = beginWrite();
  total_.store(0, std::memory_order_relaxed);
  // Every place up to the latest is written again before Before reads it.
  latest_.store(0, std::memory_order_relaxed);
  sequence_.store(done, std::memory_order_release);
}

void LostFrames::Count() {
  const std::uint64_t done = beginWrite();

  const std::int64_t total = total_.load(std::memory_order_relaxed);
  if (queued_ != nullptr) {
    const std::int64_t place = queued_->load(std::memory_order_acquire) - start_;
    const std::int64_t latest = latest_.load(std::memory_order_relaxed);
    if (place > latest) {
      // Every loss so far lies before each frame up to this place.
      const auto size = static_cast<std::int64_t>(slots_.size());
      // With 5 slots, latest 2 and place 4, places 3 and 4 are written; with place 20, only 16 to
      // 20. A further loss at the same place raises just the total.
      for (std::int64_t q = std::max(latest + 1, place - size + 1); q <= place; ++q) {
        Slot& slot = slots_[static_cast<std::size_t>(q % size)];
        slot.before.store(total, std::memory_order_relaxed);
        slot.q.store(q, std::memory_order_relaxed);
      }
      latest_.store(place, std::memory_order_relaxed);
    }
  }
  total_.store(total + 1, std::memory_order_relaxed);
  sequence_.store(done, std::memory_order_release);
}

std::int64_t LostFrames::Before(std::int64_t filled) const {
  if (filled <= 0) return 0;
  const auto size = static_cast<std::int64_t>(slots_.size());
  for (;;) {
    const std::uint64_t seq = sequence_.load(std::memory_order_acquire);
    if (seq % 2 == 1) {
      std::this_thread::yield();
      continue;
    }
    const std::int64_t total = total_.load(std::memory_order_relaxed);
    const std::int64_t latest = latest_.load(std::memory_order_relaxed);
    std::int64_t before = total;
    // A frame beyond the latest placed loss has every counted loss before it, so the total is its
    // answer.
    if (queued_ != nullptr && filled <= latest) {
      // The oldest place still held, when filled is older than that.
      const std::int64_t q = std::max(filled, latest - size + 1);
      // With 5 slots and latest 10, asking for frame 3 reads place 6.
      const Slot& slot = slots_[static_cast<std::size_t>(q % size)];
      before = slot.q.load(std::memory_order_relaxed) == q ? slot.before.load(std::memory_order_relaxed) : total;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == seq) return before;
  }
}

}  // namespace lumrake::andor3
