// Hand-offs between threads: a one-shot signal and a rendezvous queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace lumrake::base {

// Fired once; any number of threads may wait for it. Firing again is harmless.
class OneShot {
 public:
  // Notifies under the lock: a waiter may destroy the signal as soon as it
  // sees it fired, so Fire must not touch it after releasing the mutex.
  void Fire() {
    std::lock_guard lock(mutex_);
    fired_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // True when fired within timeout.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
  }
  bool Fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// An unbuffered queue: Send blocks until a receiver has taken the item, or
// until the queue is closed. TryReceive never blocks: it takes an item only
// from a sender that is waiting. Close releases every waiting sender and
// refuses later ones, so a receiver that is going away can never leave a
// sender waiting for ever.
template <typename T>
class Rendezvous {
 public:
  // True when a receiver took item; false when the queue was closed first.
  bool Send(T item) {
    std::unique_lock lock(mutex_);
    // One sender at a time offers its item.
    cv_.wait(lock, [&] { return closed_ || !offered_; });
    if (closed_) return false;
    offered_ = std::move(item);
    const std::uint64_t ticket = ++offers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    offered_.reset();  // closed before anyone took it
    cv_.notify_all();
    return false;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mutex_);
    if (closed_ || !offered_) return std::nullopt;
    std::optional<T> item = std::move(offered_);
    offered_.reset();
    ++taken_;
    cv_.notify_all();
    return item;
  }

  // Notifies under the lock, as OneShot::Fire does: a released sender may
  // let the queue be destroyed as soon as it returns.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> offered_;
  std::uint64_t offers_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace lumrake::base
