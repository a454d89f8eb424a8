// Mutexes and scoped locks that clang's thread-safety analysis understands
// (base/thread_annotations.hpp); the same behaviour as std::mutex,
// std::shared_mutex, std::lock_guard, std::unique_lock and
// std::shared_lock, which libstdc++ does not annotate.
//
// Waiting on a condition: hold a UniqueLock and pass Native() to a
// std::condition_variable; write the wait as a loop that tests the guarded
// condition in the locked scope (a predicate lambda is not known to run
// under the lock).
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.hpp"

namespace lumrake::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  // For the analysis only: the caller knows the lock is held.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex m_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds mu for its lifetime (std::lock_guard).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds mu from construction, may let go of it and take it again
// (std::unique_lock), and lends itself to a std::condition_variable.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.m_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }
  // For std::condition_variable::wait and wait_for, which let go of the lock
  // while they wait and hold it again when they return.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds mu exclusively from construction; may let go and take it again.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds mu shared from construction; may let go and take it again.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_.UnlockShared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void Lock() ACQUIRE_SHARED() {
    mu_.LockShared();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mu_.UnlockShared();
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

}  // namespace lumrake::base
