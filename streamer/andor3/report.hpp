// Running statistics of the differences between successive values of one
// quantity, for the per-frame log line.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace lumrake::andor3 {

class Report {
 public:
  explicit Report(std::string name = "") : name_(std::move(name)) {}

  void Add(std::int64_t v);
  // "%-8s last %8d min %8d, ave %8d, max %8d"; empty after a single value.
  // Meaningful only once two values have been added.
  std::string Text() const;
  // The same text written to out without allocating (the per-frame log line
  // formats a Report straight into the log's line buffer).
  fmt::format_context::iterator FormatTo(fmt::format_context::iterator out) const;
  // Forgets the values; the next two additions overwrite the statistics.
  void Reset() { count_ = 0; }

  std::int64_t count() const { return count_; }

 private:
  std::string name_;
  std::int64_t value_ = 0;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  std::int64_t sum_ = 0;
  std::int64_t count_ = 0;
  std::int64_t lastDelta_ = 0;
};

inline Report NewReport(std::string name) { return Report(std::move(name)); }

}  // namespace lumrake::andor3

// Formats a Report as its Text(), with "{}" only.
template <>
struct fmt::formatter<lumrake::andor3::Report> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const lumrake::andor3::Report& report, fmt::format_context& ctx) const {
    return report.FormatTo(ctx.out());
  }
};
