// How the service ends on SIGTERM (systemd's stop) and SIGINT (Ctrl-C): one
// watcher thread takes both signals, starts the shutdown and bounds it.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.hpp"

namespace lumrake::cmd {

// How long a shutdown may take before the process ends anyway.
inline constexpr std::chrono::milliseconds kShutdownBound = std::chrono::seconds(10);

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts afterwards: call it before the process has any other thread, so
// that only the watcher ever takes them.
base::Error BlockTerminationSignals();

// Starts the watcher thread (detached; it lives until the process ends).
// The signals must be blocked already. On the first signal it logs
// "received SIGTERM, shutting down" (or SIGINT) and runs onSignal on a
// thread of its own; the caller's shutdown then ends the process. From that
// moment a second signal logs "received SIGINT again, exiting at once" and
// ends the process with status 1, and a process still running after bound
// logs "shutdown did not finish within 10s, exiting anyway" and ends with
// status 1.
base::Error StartTerminationWatch(std::function<void()> onSignal, std::chrono::milliseconds bound = kShutdownBound);

}  // namespace lumrake::cmd
