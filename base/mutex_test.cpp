#include "base/mutex.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace lumrake::base {
namespace {

// A reader lock admits other readers and keeps writers out until it lets go,
// also after it has let go and taken the lock again.
TEST(MutexTest, ReaderAndWriterLocks) {
  SharedMutex mu;
  {
    ReaderLock first(mu);
    first.Unlock();
    first.Lock();
    // Another reader gets in meanwhile (it would wait for ever were the lock
    // exclusive).
    std::thread([&] { ReaderLock second(mu); }).join();
  }
  int value = 0;
  {
    WriterLock writer(mu);
    writer.Unlock();
    std::thread other([&] {
      WriterLock w(mu);
      value = 1;
    });
    other.join();
    writer.Lock();
    EXPECT_EQ(value, 1);
  }
  // Released on scope exit, whether held or not.
  {
    WriterLock writer(mu);
    writer.Unlock();
  }
  WriterLock again(mu);
}

// UniqueLock lends itself to a condition variable.
TEST(MutexTest, UniqueLockWaitsOnACondition) {
  Mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    MutexLock lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    UniqueLock lock(mu);
    while (!ready) cv.wait(lock.Native());
    EXPECT_TRUE(ready);
  }
  setter.join();
}

}  // namespace
}  // namespace lumrake::base
