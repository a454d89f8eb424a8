// Running statistics of the differences between successive values of one
// quantity, for the per-frame log line.
#pragma once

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
