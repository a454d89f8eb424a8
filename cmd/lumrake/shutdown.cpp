/*
 * Takes the two termination signals on a detached watcher thread with sigwait, so the reaction
 * runs as ordinary code and not in a signal handler. Blocking has to come first: an unblocked
 * signal could act on the process before the watcher collects it. The first signal sets the
 * callback going on another thread, and the watcher then waits only for a second signal or the
 * deadline.
 */
#include "cmd/lumrake/shutdown.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "cli/flags.hpp"

namespace lumrake::cmd {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

std::string FormatBound(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("{}s", bound.count() / 1000);
  return fmt::format("{}ms", bound.count());
}

void Watch(const std::function<void()>& onSignal, std::chrono::milliseconds bound) {
  const sigset_t set = TerminationSignals();
  int signal = 0;
  // sigwait returns an error number instead of setting errno; without a taken signal there is
  // nothing to report, so the wait repeats.
  while (sigwait(&set, &signal) != 0) {
  }
  LOG("received {}, shutting down", SignalName(signal));
  try {
    std::thread(onSignal).detach();
  } catch (const std::system_error& e) {
    LOG("cannot start the shutdown: {}; exiting at once", e.what());
    cli::ExitProcess(1);
  }

  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Each round measures what is left of the one deadline, so an interrupted wait cannot stretch
    // the bound.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The nanosecond field must stay below one billion: 1500ms splits into 1s and 500000000ns.
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                           static_cast<long>(left.count() % 1'000'000'000)};
    const int again = sigtimedwait(&set, nullptr, &timeout);
    if (again > 0) {
      LOG("received {} again, exiting at once", SignalName(again));
      cli::ExitProcess(1);
    }
    // EAGAIN: the bound has passed; EINTR: another signal, wait on.
  }
  LOG("shutdown did not finish within {}, exiting anyway", FormatBound(bound));
  cli::ExitProcess(1);
}

}  // namespace

base::Error BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Errorf("could not block termination signals: {}", std::strerror(rc));
  }
  return {};
}

base::Error StartTerminationWatch(std::function<void()> onSignal, std::chrono::milliseconds bound) {
  try {
    std::thread([onSignal = std::move(onSignal), bound] { Watch(onSignal, bound); }).detach();
  } catch (const std::system_error& e) {
    return base::Errorf("could not start the signal watcher: {}", e.what());
  }
  return {};
}

}  // namespace lumrake::cmd
