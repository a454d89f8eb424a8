/*
 * Numbers series from a counter guarded by a mutex and pairs each number with a freshly drawn
 * UUID. The counter is the only state that calls share.
 */
#include "streamer/andor3/series_identity.hpp"

#include <array>
#include <random>

namespace lumrake::andor3 {

SeriesIds::SeriesIds(std::chrono::system_clock::time_point now)
    : next_(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()) {}

SeriesIdentity SeriesIds::Next() {
  std::int64_t id = 0;
  {
    // The lock covers the counter alone, so drawing random bytes does not hold up other callers.
    base::MutexLock lock(mutex_);
    id = next_++;
  }
  return SeriesIdentity{id, RandomUuid()};
}

void SeriesIds::GiveBack(std::int64_t id) {
  base::MutexLock lock(mutex_);
  // After ids 5, 6 and 7 next_ is 8: giving back 7 makes it the next id again, while 5 or 6
  // changes nothing.
  if (id == next_ - 1) next_ = id;
}

std::string RandomUuid() {
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t r = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace lumrake::andor3
