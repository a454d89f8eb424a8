// Reusable frame buffers for the acquisition loop, so that a steady stream
// neither allocates nor touches fresh memory per frame.
//
// A slot is a Bytes vector whose capacity was allocated and written once
// (with transparent huge pages asked for), plus room for the control block
// of the shared pointer that hands the bytes to the network and the frame
// keeper. The loop takes a slot (Lease), fills it, and turns it into a
// std::shared_ptr<const Bytes> with Share(); when the last holder lets go
// (ZeroMQ's free callback, the frame keeper's next frame) the slot goes back
// to the pool. Neither step allocates.
//
// Growth happens off the caller's thread: while fewer than the bound exist,
// the pool's own thread makes new slots whenever fewer than kGrowAhead are
// free, so a loop whose receiver falls behind never stalls on writing 11 MB
// of fresh memory (tens of milliseconds on some machines) while the camera's
// buffers fill.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace lumrake::andor3 {

using Bytes = std::vector<std::uint8_t>;

// Asks for transparent huge pages over memory and writes every page of it
// once, so that whoever writes into it next (the camera, a frame copy) does
// not pay for page faults. For buffers made once per acquisition.
void TouchMemory(std::span<std::uint8_t> memory);

class FramePool {
  struct Core;
  struct Slot;
  template <typename T>
  struct SlotAllocator;

 public:
  // A slot in the hands of whoever took it: the only writer of its bytes.
  // Move-only; a lease dropped without Share gives the slot back.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    explicit operator bool() const { return slot_ != nullptr; }
    // The slot's bytes: size() is the pool's slot size when taken, capacity()
    // at least that. Resizing within the capacity does not allocate.
    Bytes& bytes();
    // Ends the lease: the bytes, read-only, shared by everyone who copies the
    // pointer; the slot comes back when the last copy is gone. Does not
    // allocate. An empty lease gives null.
    std::shared_ptr<const Bytes> Share() &&;

   private:
    friend class FramePool;
    Lease(Slot* slot, std::shared_ptr<Core> core) : slot_(slot), core_(std::move(core)) {}
    Slot* slot_ = nullptr;
    std::shared_ptr<Core> core_;
  };

  // Free slots the pool's thread keeps made ahead of Take while below the bound.
  static constexpr std::size_t kGrowAhead = 2;

  // Starts the pool's thread, which makes slots (see above) until the pool is gone.
  FramePool();
  // Stops the pool's thread. Slots out on lease or shared stay valid after
  // the pool is gone; they are freed when they come back.
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // Readies the pool for an acquisition whose slots hold slotBytes bytes:
  // slots of another size are freed (those out now when they come back),
  // slots of this size are kept from earlier acquisitions, and new ones are
  // allocated and written here, on the caller's thread, until at least
  // `ready` exist. At most `bound` slots (at least `ready`, at least 1) ever
  // exist at once. Free slots beyond the bound are freed. Called by the
  // loop's owner between acquisitions; Take and the return of slots may run
  // at the same time. Fails with "could not allocate %d frame buffers of %d
  // bytes" when memory runs out (the slots made so far are kept). A failed
  // growth on the pool's thread stops growth until the next Prepare.
  base::Error Prepare(std::size_t slotBytes, std::size_t ready, std::size_t bound);

  // A free slot, at once when there is one; else waits up to timeout for
  // one to come back or for the pool's thread to make one (while fewer than
  // the bound exist), and gives an empty lease when none came. Never
  // allocates.
  Lease Take(std::chrono::nanoseconds timeout);

  // For tests and the log: slots existing of the current size, free ones,
  // the bound, and whether the pool's thread has nothing left to make.
  std::size_t Slots() const;
  std::size_t FreeSlots() const;
  std::size_t Bound() const;
  bool Grown() const;

 private:
  void grow();

  std::shared_ptr<Core> core_;
  std::thread grower_;  // runs grow() until ~FramePool
};

}  // namespace lumrake::andor3
