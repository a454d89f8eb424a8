/*
 * Counts C++ allocations by routing the replaced operator new forms through one function, which
 * updates a process-wide and a per-thread counter while their switches are on, then takes memory
 * from the C library. The scope classes hold no counts: they reset and flip the shared variables
 * that function reads.
 */
#include "testsupport/allocations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> processCounting{false};
std::atomic<long> processCount{0};
thread_local bool threadCounting = false;
thread_local long threadCount = 0;
thread_local bool paused = false;

void* allocate(std::size_t n, std::size_t align) {
  if (!paused) {
    if (processCounting.load(std::memory_order_relaxed)) processCount.fetch_add(1, std::memory_order_relaxed);
    if (threadCounting) ++threadCount;
  }
  // malloc(0) may return null, which would pass for a failure below, so one byte is asked for.
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // 128.
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n == 0 ? 1 : n)
                                               : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace lumrake::testsupport {

ProcessAllocations::ProcessAllocations() {
  // Zeroed before the switch goes on, or another thread's allocation in between would be lost.
  processCount = 0;
  processCounting = true;
}
ProcessAllocations::~ProcessAllocations() { processCounting = false; }
long ProcessAllocations::Count() const { return processCount.load(); }

ThreadAllocations::ThreadAllocations() {
  threadCount = 0;
  threadCounting = true;
}
ThreadAllocations::~ThreadAllocations() { threadCounting = false; }
long ThreadAllocations::Count() const { return threadCount; }

// Keeps the earlier state, so the end of a nested scope leaves the outer one still pausing.
Uncounted::Uncounted() : was_(paused) { paused = true; }
Uncounted::~Uncounted() { paused = was_; }

}  // namespace lumrake::testsupport
