#include "streamer/andor3/frame_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace lumrake::andor3 {

namespace {

// Room for the control block of a shared pointer with an empty deleter and
// a SlotAllocator (about 48 bytes with libstdc++).
constexpr std::size_t kControlBlockBytes = 128;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Asks for transparent huge pages over the whole huge pages inside the
// range: writing an 11 MB frame into fresh 4 KiB pages costs thousands of
// page faults, into huge pages a handful. Only advice: without it (a kernel
// that does not offer them) the memory is the same, only slower to touch.
void adviseHugePages(void* data, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last <= first) return;
  // Advice only; a refusal leaves ordinary pages.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void TouchMemory(std::span<std::uint8_t> memory) {
  if (memory.empty()) return;
  adviseHugePages(memory.data(), memory.size());
  std::memset(memory.data(), 0, memory.size());
}

struct FramePool::Slot {
  explicit Slot(std::size_t n) : size(n) {
    bytes.reserve(n);
    adviseHugePages(bytes.data(), n);
    bytes.resize(n);  // writes every page now, not on the frame path
  }
  const std::size_t size;
  base::Bytes bytes;
  alignas(std::max_align_t) unsigned char controlBlock[kControlBlockBytes];
};

struct FramePool::Core {
  mutable base::Mutex mutex;  // a leaf
  std::condition_variable returned;
  std::size_t slotBytes GUARDED_BY(mutex) = 0;
  std::size_t bound GUARDED_BY(mutex) = 1;
  std::size_t slots GUARDED_BY(mutex) = 0;    // slots of slotBytes in existence
  std::vector<Slot*> free GUARDED_BY(mutex);  // capacity bound, so a return never allocates

  // Nobody else holds the core any more.
  ~Core() NO_THREAD_SAFETY_ANALYSIS {
    for (Slot* s : free) delete s;
  }

  // A slot back from its lease or its last shared holder.
  void Return(Slot* slot) noexcept EXCLUDES(mutex) {
    {
      base::MutexLock lock(mutex);
      if (slot->size == slotBytes) {
        if (free.size() < bound && free.size() < free.capacity()) {
          free.push_back(slot);
          slot = nullptr;
        } else {
          --slots;
        }
      }
    }
    returned.notify_one();
    delete slot;  // of another size, or beyond the bound
  }
};

template <typename T>
struct FramePool::SlotAllocator {
  using value_type = T;
  SlotAllocator(Slot* s, std::shared_ptr<Core> c) : slot(s), core(std::move(c)) {}
  template <typename U>
  SlotAllocator(const SlotAllocator<U>& other) : slot(other.slot), core(other.core) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n * sizeof(T) > kControlBlockBytes || alignof(T) > alignof(std::max_align_t)) throw std::bad_alloc();
    return reinterpret_cast<T*>(slot->controlBlock);
  }
  // Called once the control block is no longer used: the slot is free again.
  void deallocate(T*, std::size_t) noexcept { core->Return(slot); }

  template <typename U>
  bool operator==(const SlotAllocator<U>& other) const {
    return slot == other.slot;
  }

  Slot* slot;
  std::shared_ptr<Core> core;
};

FramePool::Lease::Lease(Lease&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), core_(std::move(other.core_)) {}

FramePool::Lease& FramePool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (slot_ != nullptr) core_->Return(slot_);
    slot_ = std::exchange(other.slot_, nullptr);
    core_ = std::move(other.core_);
  }
  return *this;
}

FramePool::Lease::~Lease() {
  if (slot_ != nullptr) core_->Return(slot_);
}

base::Bytes& FramePool::Lease::bytes() { return slot_->bytes; }

std::shared_ptr<const base::Bytes> FramePool::Lease::Share() && {
  if (slot_ == nullptr) return nullptr;
  Slot* slot = std::exchange(slot_, nullptr);
  // The deleter does nothing: the bytes live in the slot, and the slot goes
  // back to the pool when the control block is released (deallocate), after
  // which nothing touches either.
  return std::shared_ptr<const base::Bytes>(
      &slot->bytes, [](const base::Bytes*) {}, SlotAllocator<char>(slot, std::move(core_)));
}

FramePool::FramePool() : core_(std::make_shared<Core>()) {}

FramePool::~FramePool() = default;

base::Error FramePool::Prepare(std::size_t slotBytes, std::size_t ready, std::size_t bound) {
  bound = std::max({bound, ready, std::size_t{1}});
  std::vector<Slot*> dropped;
  std::size_t missing = 0;
  Core& c = *core_;
  {
    base::MutexLock lock(c.mutex);
    if (slotBytes != c.slotBytes) {
      dropped.swap(c.free);
      c.slots = 0;
      c.slotBytes = slotBytes;
    }
    c.bound = bound;
    while (c.free.size() > bound) {
      dropped.push_back(c.free.back());
      c.free.pop_back();
      --c.slots;
    }
    c.free.reserve(bound);
    if (c.slots < ready) missing = ready - c.slots;
    c.slots += missing;
  }
  for (Slot* s : dropped) delete s;
  // Written outside the lock: slots coming back meanwhile are not held up.
  std::vector<Slot*> fresh;
  base::Error err;
  try {
    fresh.reserve(missing);
    for (std::size_t i = 0; i < missing; ++i) fresh.push_back(new Slot(slotBytes));
  } catch (const std::bad_alloc&) {
    err = base::Errorf("could not allocate {} frame buffers of {} bytes", missing, slotBytes);
  }
  base::MutexLock lock(c.mutex);
  for (Slot* s : fresh) c.free.push_back(s);
  if (slotBytes == c.slotBytes) c.slots -= missing - fresh.size();
  return err;
}

FramePool::Lease FramePool::Take(std::chrono::nanoseconds timeout) {
  std::size_t size = 0;
  Core& c = *core_;
  {
    base::UniqueLock lock(c.mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (c.free.empty() && c.slots >= c.bound) {
      if (c.returned.wait_until(lock.Native(), deadline) == std::cv_status::timeout) {
        if (c.free.empty() && c.slots >= c.bound) return Lease();
      }
    }
    if (!c.free.empty()) {
      Slot* slot = c.free.back();
      c.free.pop_back();
      lock.Unlock();
      // A compressed frame may have left it shorter; within its capacity.
      slot->bytes.resize(slot->size);
      return Lease(slot, core_);
    }
    ++c.slots;
    size = c.slotBytes;
  }
  try {
    return Lease(new Slot(size), core_);
  } catch (const std::bad_alloc&) {
    base::MutexLock lock(c.mutex);
    if (size == c.slotBytes) --c.slots;
    return Lease();  // as if none had come back in time
  }
}

std::size_t FramePool::Slots() const {
  Core& c = *core_;
  base::MutexLock lock(c.mutex);
  return c.slots;
}

std::size_t FramePool::FreeSlots() const {
  Core& c = *core_;
  base::MutexLock lock(c.mutex);
  return c.free.size();
}

std::size_t FramePool::Bound() const {
  Core& c = *core_;
  base::MutexLock lock(c.mutex);
  return c.bound;
}

}  // namespace lumrake::andor3
