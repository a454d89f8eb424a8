#include "streamer/andor3/frame_metadata.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace lumrake::andor3 {

namespace {

std::uint64_t LittleEndian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

base::Result<std::uint64_t> ReadTimestampTicks(std::span<const std::uint8_t> buffer) {
  constexpr std::size_t kFraming = 8;  // CID and length
  std::size_t end = buffer.size();
  // Every block takes at least its framing, so the walk ends.
  while (end > 0) {
    if (end < kFraming) {
      return base::Fail(base::Errorf("metadata block ending at byte {}: too short for its framing", end));
    }
    const auto cid = static_cast<std::uint32_t>(LittleEndian(buffer.data() + end - 8, 4));
    const std::uint64_t length = LittleEndian(buffer.data() + end - 4, 4);
    if (length < 4) {
      return base::Fail(
          base::Errorf("metadata block ending at byte {}: length {} is shorter than its id", end, length));
    }
    const std::uint64_t data = length - 4;
    if (data > end - kFraming) {
      return base::Fail(
          base::Errorf("metadata block ending at byte {}: {} data bytes do not fit in the buffer", end, data));
    }
    if (cid == kImageBlockId) break;
    if (cid == kTimestampBlockId) {
      if (data != 8) {
        return base::Fail(
            base::Errorf("metadata time stamp block ending at byte {}: {} data bytes, must be 8", end, data));
      }
      return LittleEndian(buffer.data() + end - kFraming - 8, 8);
    }
    end -= kFraming + static_cast<std::size_t>(data);
  }
  return base::Fail(base::Errorf("no metadata time stamp block in a buffer of {} bytes", buffer.size()));
}

std::optional<std::int64_t> TicksToMicros(std::uint64_t ticks, std::int64_t frequency) {
  if (frequency <= 0) return std::nullopt;
  constexpr std::uint64_t kMicros = 1'000'000;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto f = static_cast<std::uint64_t>(frequency);
  const std::uint64_t whole = ticks / f;  // seconds
  const std::uint64_t rest = ticks % f;   // ticks into the last second, below f
  if (whole > kMax / kMicros) return std::nullopt;
  // rest * 10^6 fits in 64 bits for every frequency below 1.8e13 Hz; a
  // faster clock is worked out in long double, rounded down all the same.
  const std::uint64_t fraction =
      f <= std::numeric_limits<std::uint64_t>::max() / kMicros
          ? rest * kMicros / f
          : static_cast<std::uint64_t>(std::floor(static_cast<long double>(rest) * kMicros / f));
  const std::uint64_t micros = whole * kMicros + fraction;
  if (micros > kMax) return std::nullopt;
  return static_cast<std::int64_t>(micros);
}

TickGapLosses::TickGapLosses(double periodTicks)
    : period_(std::isfinite(periodTicks) && periodTicks > 0 ? periodTicks : 0) {}

std::int64_t TickGapLosses::Next(std::uint64_t ticks) {
  const std::optional<std::uint64_t> last = last_;
  last_ = ticks;
  if (period_ <= 0 || !last || ticks <= *last) return 0;
  const double gap = static_cast<double>(ticks - *last);
  if (gap <= 1.5 * period_) return 0;
  const double periods = gap / period_;
  // A jump of the clock that large is no count of frames; kept defined.
  if (periods >= 9e18) return std::numeric_limits<std::int64_t>::max();
  return std::llround(periods) - 1;
}

}  // namespace lumrake::andor3
