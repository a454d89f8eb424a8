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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace lumrake::andor3 {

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
    base::Bytes& bytes();
    // Ends the lease: the bytes, read-only, shared by everyone who copies the
    // pointer; the slot comes back when the last copy is gone. Does not
    // allocate. An empty lease gives null.
    std::shared_ptr<const base::Bytes> Share() &&;

   private:
    friend class FramePool;
    Lease(Slot* slot, std::shared_ptr<Core> core) : slot_(slot), core_(std::move(core)) {}
    Slot* slot_ = nullptr;
    std::shared_ptr<Core> core_;
  };

  FramePool();
  // Slots out on lease or shared stay valid after the pool is gone; they are
  // freed when they come back.
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // Readies the pool for an acquisition whose slots hold slotBytes bytes:
  // slots of another size are freed (those out now when they come back),
  // slots of this size are kept from earlier acquisitions, and new ones are
  // allocated and written until at least `ready` exist. At most `bound`
  // slots (at least `ready`, at least 1) ever exist at once. Free slots
  // beyond the bound are freed. Called by the loop's owner between
  // acquisitions; Take and the return of slots may run at the same time.
  // Fails with "could not allocate %d frame buffers of %d bytes" when memory
  // runs out (the slots made so far are kept).
  base::Error Prepare(std::size_t slotBytes, std::size_t ready, std::size_t bound);

  // A free slot; else a new one (allocated and written now) while fewer
  // than the bound exist; else waits up to timeout for one to come back and
  // gives an empty lease when none did (also when memory runs out).
  Lease Take(std::chrono::nanoseconds timeout);

  // For tests and the log: slots existing of the current size, free ones,
  // and the bound.
  std::size_t Slots() const;
  std::size_t FreeSlots() const;
  std::size_t Bound() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace lumrake::andor3
