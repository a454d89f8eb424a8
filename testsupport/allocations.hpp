// Counting a test binary's C++ allocations. Linking lumrake_allocations
// replaces the global operator new and delete of the whole binary (with
// malloc and free, counted), so only tests that count link it.
#pragma once

namespace lumrake::testsupport {

// Counts every operator new of the process, on any thread, from its
// construction to its destruction (one at a time).
class ProcessAllocations {
 public:
  ProcessAllocations();
  ~ProcessAllocations();
  ProcessAllocations(const ProcessAllocations&) = delete;
  ProcessAllocations& operator=(const ProcessAllocations&) = delete;
  long Count() const;
};

// Counts the operator new calls of the constructing thread while it lives
// (one at a time per thread).
class ThreadAllocations {
 public:
  ThreadAllocations();
  ~ThreadAllocations();
  ThreadAllocations(const ThreadAllocations&) = delete;
  ThreadAllocations& operator=(const ThreadAllocations&) = delete;
  long Count() const;
};

// While it lives, the calling thread's allocations count nowhere: for calls
// a test makes that are not what it counts (a simulated library's own work).
class Uncounted {
 public:
  Uncounted();
  ~Uncounted();
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;

 private:
  bool was_;
};

}  // namespace lumrake::testsupport
