/*
 * Builds the errors for ports without exactly one receiver and picks the receiver of a frame. Both
 * errors carry the same domain and code, so IsReceiverError knows them without reading their text.
 */
#include "streamer/streamer/message.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumrake::streamer {

namespace {
constexpr std::string_view kDomain = "streamer";
constexpr std::int64_t kNotOneReceiverCode = 1;
}  // namespace

base::Error NotOneReceiver(std::int64_t receivers) {
  return base::Error::Coded(kDomain, kNotOneReceiverCode,
                            fmt::format("{} receiver connected, must be 1 and only 1", receivers));
}

base::Error MissingReceivers(const std::vector<std::int64_t>& missing, std::int64_t total) {
  const auto have = total - static_cast<std::int64_t>(missing.size());
  return base::Error::Coded(kDomain, kNotOneReceiverCode,
                            fmt::format("no receiver on data port{} {} ({} of {} data ports have one)",
                                        missing.size() == 1 ? "" : "s", fmt::join(missing, ", "), have, total));
}

// Frames go out in blocks, in turn. With block 10 and 3 receivers, frames 1 to 10 go to 0, 11 to
// 20 to 1, and 31 gives 30 / 10 % 3 = 0 again.
std::int64_t ReceiverOf(std::int64_t frameNumber, const Fanout& fanout) {
  if (frameNumber < 1 || fanout.receivers <= 1 || fanout.block < 1) return 0;
  return ((frameNumber - 1) / fanout.block) % fanout.receivers;
}

bool IsReceiverError(const base::Error& err) {
  // Follows the causes, so an error wrapped with more context is still recognised.
  for (base::Error e = err; e; e = e.cause()) {
    if (e.domain() == kDomain && e.code() == kNotOneReceiverCode) return true;
  }
  return false;
}

const base::Error ErrSendAbandoned = base::Error::New("send abandoned while waiting for the receiver");

}  // namespace lumrake::streamer
