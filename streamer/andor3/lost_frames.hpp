// Frames lost at the camera in one acquisition, and where each loss fell
// among the frames the camera filled, so that a stopped acquisition reports
// only the losses a receiver can see as gaps.
//
// The camera fills its queued buffers in the order they were queued and
// loses a frame only when every buffer queued is filled. So a loss counted
// while q buffers had been queued in this acquisition lies after the q-th
// frame filled and before the (q+1)-th: Before(k), the losses before the
// k-th frame filled, are those counted with fewer than k buffers queued.
// The buffers' owner counts each buffer before it queues it (a refusal
// takes the count back); a loss is placed by reading that count in the
// camera's loss callback. That is exact when the callback comes before the
// next frame is due (the camera's contract) and no buffer is queued between
// the camera's deciding on a loss and its callback's read; one queued in
// that window (microseconds) places the loss one frame later.
//
// Threads: Count runs on the vendor library's thread (one at a time; a
// second caller waits its turn), allocates nothing and takes no lock; Total
// and Before may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumrake::andor3 {

class LostFrames {
 public:
  // queued: the buffers' owner's count of buffers queued, which must outlive
  // every Count (0 for a counter that places nothing: Before is Total). Its
  // value now is the start of this acquisition. reach: how far below the
  // latest placed loss Before must answer exactly, in frames filled; more
  // than the buffers that can be filled and not yet sent at once.
  LostFrames(const std::atomic<std::int64_t>* queued, std::size_t reach);
  LostFrames(const LostFrames&) = delete;
  LostFrames& operator=(const LostFrames&) = delete;

  // One frame lost, placed where the buffer count stands now.
  void Count();
  // Forgets every loss counted (a new callback is called once at once by
  // the vendor's library when it is registered); the start stays.
  void Restart();
  // Every loss counted so far.
  std::int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  // The losses counted so far that lie before the filled-th frame the camera
  // filled (counting from 1); 0 for filled <= 0. For a filled older than the
  // reach below the latest loss, the losses before the oldest frame still
  // known (at least the true number).
  std::int64_t Before(std::int64_t filled) const;

 private:
  // Before(q), written once for each q when the first loss at or after it is
  // placed; q is -1 while the slot holds nothing.
  // The writer's turn, taken and ended by Count and Restart; returns the
  // sequence to end it with.
  std::uint64_t beginWrite();
  struct Slot {
    std::atomic<std::int64_t> q{-1};
    std::atomic<std::int64_t> before{0};
  };

  const std::atomic<std::int64_t>* const queued_;
  const std::int64_t start_;
  // Odd while Count writes; readers retry across a write.
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> latest_{0};  // the place of the latest loss
  std::vector<Slot> slots_;              // Before(q) at slots_[q % size]
};

}  // namespace lumrake::andor3
