// The heartbeat sender: sends a Heartbeat through the stream endpoint when
// nothing has gone out for Interval.
#pragma once

#include <chrono>
#include <memory>

#include "base/sync.hpp"
#include "streamer/streamer/message.hpp"

namespace lumrake::streamer {

class Heartbeater {
 public:
  // Tick period of the task: a heartbeat goes out at the first tick at or
  // after Interval has passed since the last successful send.
  static constexpr std::chrono::milliseconds kTick{250};

  // Minimum idle time before a heartbeat; set before Start.
  std::chrono::nanoseconds Interval{0};

  // The task body: runs on the calling thread until Stop. Fires started (if
  // given) before the first tick. Each tick: end if stopped; skip when
  // pipe.TimeSinceLastSend() < Interval or pipe.IsReady() fails; else send
  // one Heartbeat, logging a failure and carrying on at the next tick.
  // Ticks missed while a send blocks are not made up.
  void Start(TimedSender& pipe, base::OneShot* started);

  // Asks the task to end at its next tick. Never blocks; a Stop before Start
  // ends the task at its first tick.
  void Stop();

 private:
  base::OneShot stop_;
};

}  // namespace lumrake::streamer
