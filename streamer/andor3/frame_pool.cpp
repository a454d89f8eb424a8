#include "streamer/andor3/frame_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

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
  Bytes bytes;
  alignas(std::max_align_t) unsigned char controlBlock[kControlBlockBytes];
};

struct FramePool::Core {
  mutable std::mutex mutex;
  std::condition_variable returned;  // a slot became free (returned or made)
  std::condition_variable wanted;    // the grower may have work, or must stop
  std::size_t slotBytes = 0;         // guarded by mutex
  std::size_t bound = 1;             // guarded by mutex
  std::size_t slots = 0;             // slots of slotBytes in existence, or being made; guarded by mutex
  std::vector<Slot*> free;           // capacity bound, so a return never allocates; guarded by mutex
  std::size_t preparing = 0;         // slots Prepare is making; guarded by mutex
  bool making = false;               // the grower is making a slot; guarded by mutex
  bool asked = false;                // a Take left fewer than kGrowAhead free; guarded by mutex
  bool growthFailed = false;         // memory ran out; no growth until Prepare; guarded by mutex
  bool stopping = false;             // guarded by mutex

  ~Core() {
    for (Slot* s : free) delete s;
  }

  // Whether the grower should make a slot now: fewer than kGrowAhead are
  // free, or were at a Take since the last one was made (a peak of the
  // stream's need, even if slots have come back since). Called with mutex held.
  bool ShouldGrow() const {
    return slotBytes > 0 && !growthFailed && slots < bound && (asked || free.size() + preparing < kGrowAhead);
  }

  // A slot back from its lease or its last shared holder.
  void Return(Slot* slot) noexcept {
    {
      std::lock_guard lock(mutex);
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

Bytes& FramePool::Lease::bytes() { return slot_->bytes; }

std::shared_ptr<const Bytes> FramePool::Lease::Share() && {
  if (slot_ == nullptr) return nullptr;
  Slot* slot = std::exchange(slot_, nullptr);
  // The deleter does nothing: the bytes live in the slot, and the slot goes
  // back to the pool when the control block is released (deallocate), after
  // which nothing touches either.
  return std::shared_ptr<const Bytes>(
      &slot->bytes, [](const Bytes*) {}, SlotAllocator<char>(slot, std::move(core_)));
}

FramePool::FramePool() : core_(std::make_shared<Core>()), grower_([this] { grow(); }) {}

FramePool::~FramePool() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->wanted.notify_all();
  grower_.join();
}

void FramePool::grow() {
  Core& c = *core_;
  std::unique_lock lock(c.mutex);
  for (;;) {
    c.wanted.wait(lock, [&] { return c.stopping || c.ShouldGrow(); });
    if (c.stopping) return;
    const std::size_t size = c.slotBytes;
    ++c.slots;
    c.making = true;
    c.asked = false;
    lock.unlock();
    // Written here, off the loop: the first touch of fresh pages is the slow part.
    Slot* made = nullptr;
    try {
      made = new Slot(size);
    } catch (const std::bad_alloc&) {
      made = nullptr;
    }
    lock.lock();
    c.making = false;
    if (made != nullptr && size == c.slotBytes && c.free.size() < c.free.capacity()) {
      c.free.push_back(made);
      made = nullptr;
    } else if (size == c.slotBytes) {
      --c.slots;
      if (made == nullptr) c.growthFailed = true;
    }
    c.returned.notify_all();
    if (made != nullptr) {
      // Prepared for another size meanwhile: not needed.
      lock.unlock();
      delete made;
      lock.lock();
    }
  }
}

base::Error FramePool::Prepare(std::size_t slotBytes, std::size_t ready, std::size_t bound) {
  bound = std::max({bound, ready, std::size_t{1}});
  std::vector<Slot*> dropped;
  std::size_t missing = 0;
  {
    std::lock_guard lock(core_->mutex);
    Core& c = *core_;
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
    c.growthFailed = false;
    c.asked = false;
    if (c.slots < ready) missing = ready - c.slots;
    c.slots += missing;
    c.preparing += missing;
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
  {
    std::lock_guard lock(core_->mutex);
    for (Slot* s : fresh) core_->free.push_back(s);
    core_->preparing -= missing;
    if (slotBytes == core_->slotBytes) core_->slots -= missing - fresh.size();
  }
  core_->wanted.notify_one();
  return err;
}

FramePool::Lease FramePool::Take(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(core_->mutex);
  Core& c = *core_;
  if (c.ShouldGrow()) c.wanted.notify_one();
  if (!c.returned.wait_for(lock, timeout, [&] { return !c.free.empty(); })) return Lease();
  Slot* slot = c.free.back();
  c.free.pop_back();
  const bool grow = c.ShouldGrow();
  if (grow) c.asked = true;
  lock.unlock();
  if (grow) c.wanted.notify_one();
  // A compressed frame may have left it shorter; within its capacity.
  slot->bytes.resize(slot->size);
  return Lease(slot, core_);
}

std::size_t FramePool::Slots() const {
  std::lock_guard lock(core_->mutex);
  return core_->slots;
}

std::size_t FramePool::FreeSlots() const {
  std::lock_guard lock(core_->mutex);
  return core_->free.size();
}

std::size_t FramePool::Bound() const {
  std::lock_guard lock(core_->mutex);
  return core_->bound;
}

bool FramePool::Grown() const {
  std::lock_guard lock(core_->mutex);
  return !core_->making && !core_->ShouldGrow();
}

}  // namespace lumrake::andor3
