// The heartbeat sender: sends a Heartbeat through the stream endpoint when
// nothing has gone out for its interval.
#pragma once

#include <chrono>
#include <memory>

#include "base/sync.hpp"
#include "streamer/streamer/message.hpp"

namespace lumrake::streamer {

// The heartbeater's settings, fixed at construction.
struct HeartbeaterOptions {
  // Minimum idle time of the stream before a heartbeat. Shorter tells an
  // idle receiver sooner that the stream is alive; longer sends fewer
  // messages. 0 sends at every tick.
  std::chrono::nanoseconds interval{0};
};

class Heartbeater {
 public:
  explicit Heartbeater(HeartbeaterOptions options = {}) : options_(options) {}

  // Tick period of the task: a heartbeat goes out at the first tick at or
  // after the interval has passed since the last successful send.
  static constexpr std::chrono::milliseconds kTick{250};

  // The task body: runs on the calling thread until Stop. Fires started (if
  // given) before the first tick. Each tick: end if stopped; skip when
  // pipe.TimeSinceLastSend() < the interval or pipe.IsReady() fails; else send
  // one Heartbeat, logging a failure and carrying on at the next tick.
  // Ticks missed while a send blocks are not made up.
  void Start(TimedSender& pipe, base::OneShot* started);

  // Asks the task to end at its next tick. Never blocks; a Stop before Start
  // ends the task at its first tick.
  void Stop();

 private:
  const HeartbeaterOptions options_;
  base::OneShot stop_;
};

}  // namespace lumrake::streamer
