// An immutable value replaced whole by writers and loaded by readers on
// other threads: a reader gets either the old or the new value, never a mix.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace lumrake::andor3 {

template <typename T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const T> value) : value_(std::move(value)) {}

  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    // The old value is released outside the lock (by value's destructor).
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace lumrake::andor3
