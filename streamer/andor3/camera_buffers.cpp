#include "streamer/andor3/camera_buffers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "streamer/andor3/frame_pool.hpp"

namespace lumrake::andor3 {

namespace {

// Room for the control block of a shared pointer with an empty deleter and
// a BufferAllocator (about 48 bytes with libstdc++).
constexpr std::size_t kControlBlockBytes = 128;
// Buffers start on a cache line (the camera needs 8 bytes), large ones on a
// page.
constexpr std::size_t kSmallAlignment = 64;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

enum class Hands : std::uint8_t { Free, Camera, Loop, Stream, Kept };

}  // namespace

struct CameraBuffers::Core {
  struct Region;
  struct Buffer {
    Region* region = nullptr;
    std::uint8_t* data = nullptr;
    std::size_t index = 0;
    Hands hands = Hands::Free;  // guarded by the core's mutex
    alignas(std::max_align_t) unsigned char controlBlock[kControlBlockBytes];
  };
  // One mapping of count buffers of bufferBytes, stride bytes apart.
  struct Region {
    Region(std::uint8_t* b, std::size_t m, std::size_t bytes, std::size_t n, std::size_t s)
        : base(b), mapped(m), bufferBytes(bytes), stride(s), buffers(n) {
      for (std::size_t i = 0; i < n; ++i) {
        buffers[i].region = this;
        buffers[i].data = base + i * stride;
        buffers[i].index = i;
      }
    }
    ~Region() { munmap(base, mapped); }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    std::uint8_t* const base;
    const std::size_t mapped;
    const std::size_t bufferBytes;
    const std::size_t stride;
    std::vector<Buffer> buffers;
    std::size_t busy = 0;  // buffers not free; guarded by the core's mutex
  };

  mutable base::Mutex mutex;  // a leaf
  std::condition_variable freed;
  std::unique_ptr<Region> current GUARDED_BY(mutex);
  // Earlier mappings with buffers still busy; dropped when the last comes back.
  std::vector<std::unique_ptr<Region>> retired GUARDED_BY(mutex);
  // Free buffers of current, the most recently freed last (its pages are
  // the warmest). Capacity for all, so giving one back never allocates.
  std::vector<std::size_t> free GUARDED_BY(mutex);
  std::size_t stream GUARDED_BY(mutex) = 0;
  std::size_t camera GUARDED_BY(mutex) = 0;
  // Buffers ever queued, each counted before its queue call (see Queued).
  std::atomic<std::int64_t> queued{0};
  std::size_t kept GUARDED_BY(mutex) = 0;
  std::size_t keptBytes GUARDED_BY(mutex) = 0;

  // Moves b to hands, keeping the counts; returns a retired region that has
  // nothing busy any more (to be dropped outside the lock), else null.
  std::unique_ptr<Region> Move(Buffer& b, Hands to) REQUIRES(mutex) {
    const Hands from = b.hands;
    if (from == to) return nullptr;
    b.hands = to;
    if (from == Hands::Stream) --stream;
    if (to == Hands::Stream) ++stream;
    if (from == Hands::Camera) --camera;
    if (to == Hands::Camera) ++camera;
    if (from == Hands::Kept) {
      --kept;
      keptBytes -= b.region->bufferBytes;
    }
    if (to == Hands::Kept) {
      ++kept;
      keptBytes += b.region->bufferBytes;
    }
    Region* r = b.region;
    if (from == Hands::Free) ++r->busy;
    if (to == Hands::Free) {
      --r->busy;
      if (r == current.get()) {
        free.push_back(b.index);
      } else if (r->busy == 0) {
        auto it = std::find_if(retired.begin(), retired.end(), [&](const auto& p) { return p.get() == r; });
        if (it != retired.end()) {
          std::unique_ptr<Region> done = std::move(*it);
          retired.erase(it);
          return done;
        }
      }
    }
    return nullptr;
  }

  // A buffer back from the stream's last holder.
  void Return(Buffer* b) noexcept EXCLUDES(mutex) {
    std::unique_ptr<Region> done;
    {
      base::MutexLock lock(mutex);
      done = Move(*b, Hands::Free);
    }
    freed.notify_one();
  }

  ~Core() = default;
};

template <typename T>
struct CameraBuffers::BufferAllocator {
  using value_type = T;
  BufferAllocator(Core::Buffer* b, std::shared_ptr<Core> c) : buffer(b), core(std::move(c)) {}
  template <typename U>
  BufferAllocator(const BufferAllocator<U>& other) : buffer(other.buffer), core(other.core) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n * sizeof(T) > kControlBlockBytes || alignof(T) > alignof(std::max_align_t)) throw std::bad_alloc();
    return reinterpret_cast<T*>(buffer->controlBlock);
  }
  // Called once the control block is no longer used: the buffer is free.
  void deallocate(T*, std::size_t) noexcept { core->Return(buffer); }

  template <typename U>
  bool operator==(const BufferAllocator<U>& other) const {
    return buffer == other.buffer;
  }

  Core::Buffer* buffer;
  std::shared_ptr<Core> core;
};

CameraBuffers::CameraBuffers() : core_(std::make_shared<Core>()) {}

CameraBuffers::~CameraBuffers() = default;

base::Error CameraBuffers::Prepare(std::size_t bufferBytes, std::size_t count) {
  bufferBytes = std::max<std::size_t>(bufferBytes, 1);
  count = std::max<std::size_t>(count, 1);
  Core& c = *core_;
  std::unique_ptr<Core::Region> old;
  {
    base::MutexLock lock(c.mutex);
    if (c.current && c.current->bufferBytes == bufferBytes && c.current->buffers.size() == count) return {};
    // Replacing buffers the camera may write into would hand their memory
    // to someone else; a caller that gets here has broken the rule above.
    if (c.camera > 0) {
      return base::Errorf("cannot make new frame buffers while the camera holds {} of the current ones", c.camera);
    }
    if (c.current) {
      if (c.current->busy == 0) {
        old = std::move(c.current);
      } else {
        c.retired.push_back(std::move(c.current));
      }
    }
    c.free.clear();
  }
  old.reset();  // unmapped outside the lock

  // Sizes whose mapping would not fit in the address space (or in a size_t).
  constexpr std::size_t kMostBytes = std::size_t{1} << 56;
  if (bufferBytes > kMostBytes || count > kMostBytes / roundUp(bufferBytes, kPage)) {
    return base::Errorf("could not allocate {} frame buffers of {} bytes: more than the address space holds", count,
                        bufferBytes);
  }
  const std::size_t stride = roundUp(bufferBytes, bufferBytes >= kHugePage ? kPage : kSmallAlignment);
  const std::size_t mapped = roundUp(stride * count, kHugePage);
  // Reserved with room to start on a huge page, then trimmed to it.
  void* reserved =
      mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) {
    return base::Errorf("could not allocate {} frame buffers of {} bytes: {}", count, bufferBytes,
                        std::strerror(errno));
  }
  auto* start = static_cast<std::uint8_t*>(reserved);
  auto* base = reinterpret_cast<std::uint8_t*>(roundUp(reinterpret_cast<std::uintptr_t>(start), kHugePage));
  if (base > start) munmap(start, static_cast<std::size_t>(base - start));
  if (std::uint8_t* tail = base + mapped; tail < start + mapped + kHugePage) {
    munmap(tail, static_cast<std::size_t>(start + mapped + kHugePage - tail));
  }
  // Advised before the first write, then written once: the camera's first
  // frames and the stream never meet a fresh page.
  TouchMemory({base, mapped});
  auto region = std::make_unique<Core::Region>(base, mapped, bufferBytes, count, stride);

  base::MutexLock lock(c.mutex);
  // Made by another Prepare meanwhile: kept until its buffers come back.
  if (c.current) c.retired.push_back(std::move(c.current));
  c.current = std::move(region);
  c.free.clear();
  c.free.reserve(count);
  // The first buffers first: QueueFree takes from the back.
  for (std::size_t i = count; i-- > 0;) c.free.push_back(i);
  return {};
}

base::Result<std::size_t> CameraBuffers::QueueFree(andor3sdk::Andor3SDK& camera, std::size_t* refusedAt) {
  Core& c = *core_;
  std::size_t queued = 0;
  for (;;) {
    Core::Buffer* b = nullptr;
    {
      base::MutexLock lock(c.mutex);
      if (c.free.empty()) return queued;
      b = &c.current->buffers[c.free.back()];
      c.free.pop_back();
      // In the camera's hands before the call: once queued it may be filled
      // and returned at any moment.
      (void)c.Move(*b, Hands::Camera);  // the current region is never dropped
    }
    c.queued.fetch_add(1, std::memory_order_release);
    if (base::Error err = camera.QueueBuffer({b->data, b->region->bufferBytes})) {
      c.queued.fetch_sub(1, std::memory_order_release);
      base::MutexLock lock(c.mutex);
      (void)c.Move(*b, Hands::Free);  // the current region is never dropped
      if (refusedAt != nullptr) *refusedAt = queued + 1;
      return base::Fail(err);
    }
    ++queued;
  }
}

base::Result<std::size_t> CameraBuffers::Filled(std::span<const std::uint8_t> filled) {
  Core& c = *core_;
  base::MutexLock lock(c.mutex);
  Core::Region* r = c.current.get();
  const auto* at = filled.data();
  if (r != nullptr && at >= r->base && at < r->base + r->stride * r->buffers.size()) {
    const auto offset = static_cast<std::size_t>(at - r->base);
    Core::Buffer& b = r->buffers[offset / r->stride];
    if (offset % r->stride == 0 && (b.hands == Hands::Camera || b.hands == Hands::Kept)) {
      (void)c.Move(b, Hands::Loop);  // the current region is never dropped
      return b.index;
    }
  }
  return base::Fail(base::Errorf("the camera returned a buffer it was not lent (address {}, {} bytes)",
                                 static_cast<const void*>(at), filled.size()));
}

base::SharedBytes CameraBuffers::Share(std::size_t index, std::size_t size) {
  Core& c = *core_;
  Core::Buffer* b = nullptr;
  {
    base::MutexLock lock(c.mutex);
    b = &c.current->buffers[index];
    (void)c.Move(*b, Hands::Stream);  // the current region is never dropped
  }
  // The deleter does nothing: the buffer is freed when the control block is
  // released (deallocate), after which nothing touches either.
  std::shared_ptr<const void> owner(
      b->data, [](const std::uint8_t*) {}, BufferAllocator<char>(b, core_));
  return base::SharedBytes(std::move(owner), {b->data, std::min(size, b->region->bufferBytes)});
}

void CameraBuffers::GiveBack(std::size_t index) {
  Core& c = *core_;
  {
    base::MutexLock lock(c.mutex);
    (void)c.Move(c.current->buffers[index], Hands::Free);  // the current region is never dropped
  }
  c.freed.notify_one();
}

bool CameraBuffers::WaitFree(std::chrono::nanoseconds timeout) {
  Core& c = *core_;
  base::UniqueLock lock(c.mutex);
  return c.freed.wait_for(lock.Native(), timeout, [&]() NO_THREAD_SAFETY_ANALYSIS { return !c.free.empty(); });
}

std::size_t CameraBuffers::WithCamera() const {
  Core& c = *core_;
  base::MutexLock lock(c.mutex);
  return c.camera + c.kept;
}

const std::atomic<std::int64_t>& CameraBuffers::Queued() const { return core_->queued; }

CameraBuffers::Withdrawal CameraBuffers::Withdrawn(bool flushed) {
  Core& c = *core_;
  std::vector<std::unique_ptr<Core::Region>> done;
  Withdrawal w;
  {
    base::MutexLock lock(c.mutex);
    w.keptBefore = c.keptBytes;
    const auto withdraw = [&](Core::Region& r) REQUIRES(c.mutex) {
      for (Core::Buffer& b : r.buffers) {
        if (b.hands == Hands::Camera || (flushed && b.hands == Hands::Kept)) {
          if (auto region = c.Move(b, flushed ? Hands::Free : Hands::Kept)) done.push_back(std::move(region));
        }
      }
    };
    if (c.current) withdraw(*c.current);
    // Copied first: withdrawing may drop retired regions.
    std::vector<Core::Region*> retired;
    for (const auto& r : c.retired) retired.push_back(r.get());
    for (Core::Region* r : retired) withdraw(*r);
    w.keptAfter = c.keptBytes;
  }
  c.freed.notify_all();
  return w;
}

CameraBufferCounts CameraBuffers::Counts() const {
  Core& c = *core_;
  base::MutexLock lock(c.mutex);
  CameraBufferCounts n;
  if (c.current) {
    n.bufferBytes = c.current->bufferBytes;
    n.buffers = c.current->buffers.size();
  }
  n.camera = c.camera;
  n.free = c.free.size();
  n.stream = c.stream;
  n.kept = c.kept;
  n.keptBytes = c.keptBytes;
  return n;
}

}  // namespace lumrake::andor3
