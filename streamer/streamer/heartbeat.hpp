// The heartbeat: the message that keeps an idle stream alive.
#pragma once

#include "streamer/streamer/message.hpp"

namespace lumrake::streamer {

// Header {"time":<host clock, ns since the Unix epoch>,"type":"heartbeat","version":1},
// read at each MultiPart call; empty data part.
class Heartbeat final : public Message {
 public:
  base::Result<MessageParts> MultiPart() const override;
};

}  // namespace lumrake::streamer
