/*
 * Reads the host clock and writes the header's keys in a fixed order, which the heartbeat test
 * matches as literal text. If the JSON writer fails, its error is returned wrapped and no message
 * is made.
 */
#include "streamer/streamer/heartbeat.hpp"

#include <chrono>

#include "base/json.hpp"

namespace lumrake::streamer {

base::Result<MessageParts> Heartbeat::MultiPart() const {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  base::JsonWriter w;
  w.BeginObject();
  w.Key("time");
  w.Int(now);
  w.Key("type");
  w.String("heartbeat");
  w.Key("version");
  w.Int(1);
  w.EndObject();
  auto header = w.Finish();
  if (!header) return base::Fail(base::Wrapf(header.error(), "could not build Orvane message"));
  return MessageParts{std::move(*header), base::SharedBytes()};
}

}  // namespace lumrake::streamer
