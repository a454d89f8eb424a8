#include "streamer/streamer/heartbeater.hpp"

#include <thread>

#include "base/log.hpp"
#include "streamer/streamer/heartbeat.hpp"

namespace lumrake::streamer {

void Heartbeater::Start(TimedSender& pipe, base::OneShot* started) {
  if (started != nullptr) started->Fire();
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + kTick;
  for (;;) {
    std::this_thread::sleep_until(next);
    if (stop_.Fired()) return;
    if (pipe.TimeSinceLastSend() >= options_.interval && pipe.IsReady().ok()) {
      // A failed heartbeat is not fatal: the receiver may have left between
      // the readiness test and the send, and the next tick tries again.
      if (base::Error err = pipe.Send(Heartbeat{})) LOG("error: could not send heartbeat: {}", err);
    }
    // Stay on the tick grid but drop ticks that passed during a slow send.
    const auto now = Clock::now();
    next += kTick;
    while (next <= now) next += kTick;
  }
}

void Heartbeater::Stop() { stop_.Fire(); }

}  // namespace lumrake::streamer
