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

// Where the endpoint deals its messages: receivers data ports, frames dealt
// to them in blocks of block consecutive frame numbers (ReceiverOf). Both at
// least 1; one receiver is the stream of a single data port.
struct Fanout {
  std::int64_t receivers = 1;
  std::int64_t block = 1;
};

// The receiver (0 to receivers - 1) of frame frameNumber (1-based):
// ((frameNumber - 1) div block) mod receivers. A frame number below 1 goes
// to receiver 0.
std::int64_t ReceiverOf(std::int64_t frameNumber, const Fanout& fanout);

// One receiver of a fan-out: its index (0 to fanout.receivers - 1).
struct Place {
  std::int64_t index = 0;
  Fanout fanout{};
};

// A stream message: a compact JSON header and a data part.
class Message {
 public:
  virtual ~Message() = default;
  // Fails with "could not build Orvane message: %w" when the header cannot
  // be written.
  virtual base::Result<MessageParts> MultiPart() const = 0;
  // The parts as sent to the receiver at place: a message may tell each
  // receiver of a fan-out its own place. MultiPart() unless overridden; with
  // one receiver always MultiPart(). The data part is the same for every
  // place. Errors as MultiPart's.
  virtual base::Result<MessageParts> PartsFor(const Place& place) const {
    (void)place;
    return MultiPart();
  }
  // The frame this message carries (its data is the data part); null for a
  // message without one (end of series, heartbeat).
  virtual const Frame* FrameRecord() const { return nullptr; }
};

// The endpoint's refusal when not exactly one receiver is connected:
// "%d receiver connected, must be 1 and only 1". Recognised, also wrapped,
// by IsReceiverError.
base::Error NotOneReceiver(std::int64_t receivers);
// The refusal of an endpoint of several data ports when some have no
// receiver: "no receiver on data port 22003 (2 of 3 data ports have one)",
// "no receiver on data ports 22002, 22003 (1 of 3 data ports have one)".
// missing: the ports without one, ascending; total: the data ports.
// Recognised, also wrapped, by IsReceiverError.
base::Error MissingReceivers(const std::vector<std::int64_t>& missing, std::int64_t total);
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
