#include "cmd/lumrake/shutdown.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumrake::cmd {
namespace {

using namespace std::chrono_literals;

// Runs in the death test's child: a watcher whose shutdown never finishes,
// then the signals, the second one once the shutdown has begun.
[[noreturn]] void RunHangingShutdown(std::chrono::milliseconds bound, int first, int second) {
  static std::atomic<bool> begun{false};
  if (BlockTerminationSignals()) std::_Exit(90);
  if (StartTerminationWatch(
          [] {
            begun = true;
            for (;;) std::this_thread::sleep_for(1h);
          },
          bound)) {
    std::_Exit(91);
  }
  ::kill(::getpid(), first);
  if (second != 0) {
    while (!begun) std::this_thread::sleep_for(1ms);
    ::kill(::getpid(), second);
  }
  for (;;) std::this_thread::sleep_for(1h);
}

TEST(TerminationWatchTest, HangingShutdownEndsWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    int first, second;
    const char* log;  // regular expression over standard error
  };
  const Case cases[] = {
      {"bound passes", 300ms, SIGTERM, 0,
       "received SIGTERM, shutting down\n.*shutdown did not finish within 300ms, exiting anyway\n"},
      {"second signal", 60s, SIGINT, SIGTERM,
       "received SIGINT, shutting down\n.*received SIGTERM again, exiting at once\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(RunHangingShutdown(c.bound, c.first, c.second), ::testing::ExitedWithCode(1), c.log);
  }
}

}  // namespace
}  // namespace lumrake::cmd
