// The frame memory of the acquisition: buffers lent to the camera and, once
// filled, lent on to the stream without a copy.
//
// Prepare makes count buffers of one size in one mapping (transparent huge
// pages asked for, every page written once), so that no frame pays for a
// page fault or an allocation; they are kept from one acquisition to the
// next while the size stays. Each buffer is in exactly one pair of hands:
//
//   free    the pool's, to be queued to the camera (QueueFree);
//   camera  queued, until a wait returns it (Filled) or a flush withdraws it
//           (Withdrawn: free again, or kept when the flush failed);
//   loop    returned by the camera, in the loop's hands until it shares it
//           (Share) or gives it back (GiveBack);
//   stream  shared: every holder of its SharedBytes reads it; when the last
//           one lets go (ZeroMQ's release, on its I/O thread) it is free;
//   kept    a flush that should have withdrawn it failed: the camera may
//           still write into it, so it is neither reused nor unmapped until
//           a later flush succeeds (Withdrawn).
//
// A buffer is queued to the camera only from the free hands, so a buffer in
// the camera's hands is never queued twice and one in the stream's is never
// written. Buffers of an earlier size stay mapped until none of them is in
// the camera's, the stream's or the kept hands.
//
// Threads: the acquisition's loop and its owner (Arm, the end path) call
// everything; the last holder of a shared buffer gives it back from any
// thread. mutex_ guards the hands and is a leaf: nothing else is called
// while it is held (the vendor's queue call runs outside it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"

namespace lumrake::andor3 {

// What a buffer pool holds now, by hands, for the log and tests.
struct CameraBufferCounts {
  std::size_t bufferBytes = 0;  // of the current size
  std::size_t buffers = 0;      // of the current size, in all hands
  std::size_t free = 0;
  std::size_t camera = 0;     // any size
  std::size_t stream = 0;     // shared and not yet given back (any size)
  std::size_t kept = 0;       // any size
  std::size_t keptBytes = 0;  // their bytes (each counted at its size)
};

class CameraBuffers {
  struct Core;
  template <typename T>
  struct BufferAllocator;

 public:
  CameraBuffers();
  // Buffers still shared stay valid after the pool is gone; their memory
  // is unmapped when the last of them comes back.
  ~CameraBuffers();
  CameraBuffers(const CameraBuffers&) = delete;
  CameraBuffers& operator=(const CameraBuffers&) = delete;

  // Readies count buffers of bufferBytes (at least 1 of each): kept as they
  // are when the size and count match (no work at all); otherwise a new
  // mapping replaces the current one, which is unmapped once none of its
  // buffers is with the camera, the stream or kept. Never while a loop runs:
  // refused with "cannot make new frame buffers while the camera holds N of
  // the current ones" while any is in the camera's hands. Fails with "could
  // not allocate N frame buffers of B bytes: <reason>".
  base::Error Prepare(std::size_t bufferBytes, std::size_t count);

  // Queues every free buffer of the current size to the camera, in order;
  // the number queued. A refusal stops there, leaves the refused buffer
  // free and returns the camera's error unchanged; *refusedAt (when
  // given) gets the buffer's position among those this call tried, from 1.
  base::Result<std::size_t> QueueFree(andor3sdk::Andor3SDK& camera, std::size_t* refusedAt = nullptr);

  // A buffer the camera gave back filled (its address as the wait returned
  // it): now in the loop's hands. Its index, or "the camera returned a
  // buffer it was not lent (address A, B bytes)".
  base::Result<std::size_t> Filled(std::span<const std::uint8_t> filled);
  // The first size bytes of the loop's buffer index, into the stream's
  // hands; free again when the last copy is gone. Allocates nothing.
  base::SharedBytes Share(std::size_t index, std::size_t size);
  // The loop's buffer index, free again without being shared.
  void GiveBack(std::size_t index);

  // Waits up to timeout until a buffer of the current size is free; false
  // when none became free.
  bool WaitFree(std::chrono::nanoseconds timeout);
  // Buffers a wait may still return: in the camera's or the kept hands.
  std::size_t WithCamera() const;
  // Buffers ever queued to the camera, each counted just before its queue
  // call and uncounted when the camera refuses it: where the camera's loss
  // callback places a loss (LostFrames). Lives as long as the pool.
  const std::atomic<std::int64_t>& Queued() const;

  // After a flush of the camera's queue: when flushed, every buffer in the
  // camera's and the kept hands is free again; otherwise those in the
  // camera's hands are kept. Returns the kept bytes before and after.
  struct Withdrawal {
    std::size_t keptBefore = 0;
    std::size_t keptAfter = 0;
  };
  Withdrawal Withdrawn(bool flushed);

  CameraBufferCounts Counts() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace lumrake::andor3
