#include "streamer/andor3/report.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace lumrake::andor3 {

namespace {
// Camera clocks and frame numbers never come near the int64 limits; wrap
// like two's complement rather than invoke undefined behaviour if one does.
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
}  // namespace

void Report::Add(std::int64_t v) {
  const std::int64_t delta = wrapSub(v, value_);
  lastDelta_ = delta;
  if (count_ == 1) {
    min_ = max_ = sum_ = delta;
  } else if (count_ > 1) {
    if (delta < min_) min_ = delta;
    if (delta > max_) max_ = delta;
    sum_ = wrapAdd(sum_, delta);
  }
  value_ = v;
  ++count_;
}

std::string Report::Text() const { return fmt::format("{}", *this); }

fmt::format_context::iterator Report::FormatTo(fmt::format_context::iterator out) const {
  if (count_ <= 1) return out;
  // Rounds a non-negative average half up.
  const double average = static_cast<double>(sum_) / static_cast<double>(count_ - 1) + 0.5;
  constexpr double kLimit = 9.2e18;  // inside int64, so the cast is defined
  const std::int64_t ave =
      std::isfinite(average) && std::fabs(average) < kLimit
          ? static_cast<std::int64_t>(average)
          : (average > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min());
  return fmt::format_to(out, "{:<8} last {:>8} min {:>8}, ave {:>8}, max {:>8}", name_, lastDelta_, min_, ave, max_);
}

}  // namespace lumrake::andor3
