#include "streamer/streamer/message.hpp"

#include <fmt/format.h>

namespace lumrake::streamer {

namespace {
constexpr std::string_view kDomain = "streamer";
constexpr std::int64_t kNotOneReceiverCode = 1;
}  // namespace

base::Error NotOneReceiver(std::int64_t receivers) {
  return base::Error::Coded(kDomain, kNotOneReceiverCode,
                            fmt::format("{} receiver connected, must be 1 and only 1", receivers));
}

bool IsReceiverError(const base::Error& err) {
  for (base::Error e = err; e; e = e.cause()) {
    if (e.domain() == kDomain && e.code() == kNotOneReceiverCode) return true;
  }
  return false;
}

const base::Error ErrSendAbandoned = base::Error::New("send abandoned while waiting for the receiver");

}  // namespace lumrake::streamer
