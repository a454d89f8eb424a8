// What the stream endpoint sends, and the views of it that its users take.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "streamer/streamer/frame.hpp"

namespace lumrake::streamer {

// The two parts of a stream message. The data part is shared so the
// endpoint can hand it to the network without copying it.
struct MessageParts {
  std::string header;
  base::SharedBytes data;  // may be empty
};

// A stream message: a compact JSON header and a data part.
class Message {
 public:
  virtual ~Message() = default;
  // Fails with "could not build Orvane message: %w" when the header cannot
  // be written.
  virtual base::Result<MessageParts> MultiPart() const = 0;
  // The frame this message carries (its data is the data part); null for a
  // message without one (end of series, heartbeat).
  virtual const Frame* FrameRecord() const { return nullptr; }
};

// The endpoint's refusal when not exactly one receiver is connected:
// "%d receiver connected, must be 1 and only 1". Recognised, also wrapped,
// by IsReceiverError.
base::Error NotOneReceiver(std::int64_t receivers);
bool IsReceiverError(const base::Error& err);

// A send given up because its caller asked for it while it waited.
extern const base::Error ErrSendAbandoned;

// The endpoint as the acquisition controller sees it.
class Sender {
 public:
  // Asked between the bounded waits of a send; true gives the send up.
  using Abandon = std::function<bool()>;

  virtual ~Sender() = default;
  // No error when exactly one receiver is connected; else why not.
  virtual base::Error IsReady() = 0;
  // Sends message. A send never waits without bound: while the message
  // cannot go out yet (send queue full, receiver not taking it) it waits in
  // short slices, and between them fails with ErrSendAbandoned when abandon
  // (if set) returns true, or with the readiness error when the receiver is
  // gone.
  virtual base::Error Send(const Message& message, const Abandon& abandon) = 0;
  base::Error Send(const Message& message) { return Send(message, Abandon()); }
};

// The endpoint as the heartbeat sender sees it.
class TimedSender : public Sender {
 public:
  // Time since the end of the last successful Send; the largest duration
  // before the first one.
  virtual std::chrono::nanoseconds TimeSinceLastSend() = 0;
};

}  // namespace lumrake::streamer
