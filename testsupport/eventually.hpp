// Waiting for a condition in a test without a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace lumrake::testsupport {

// Polls cond every millisecond until it holds (true) or deadline has passed
// (false). The default is generous: a machine whose cores are busy with other
// work must not fail a test that is only slow.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace lumrake::testsupport
