// The rows of the feature dump (configdump): one feature of one camera with
// its type, access flags and current value, as a text table row or JSON.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "streamer/andor3/andor3sdk/features.hpp"

namespace lumrake::cmd {

// One option of an enumerated feature.
struct FeatureEnumValue {
  std::int64_t Index = 0;
  std::string Name;
  bool IsImplemented = false;
  bool IsAvailable = false;
  // Selects the text form only: with it, String shows the implementation cell.
  bool ShowAll = false;

  // "0: Mono12 ... IsAvailable: Yes", without a line break.
  std::string String() const;
};

// The current value of a feature; monostate when absent (a feature not
// implemented, or an enum index that matches no option).
using FeatureData = std::variant<std::monostate, std::int64_t, double, bool, std::string, FeatureEnumValue>;

struct FeatureValue {
  andor3sdk::Feature Feature;
  andor3sdk::FeatureType FeatureType;
  bool IsImplemented = false;
  // The three flags are read only for implemented features.
  bool IsReadable = false;
  bool IsWritable = false;
  bool IsReadOnly = false;
  FeatureData Value;
  // Enum features: the current option index (not written to JSON).
  std::int64_t EnumIndex = 0;
  std::vector<FeatureEnumValue> EnumValues;

  // The row's lines, each ending in a line break: the feature line, then one
  // line per enum option, aligned under the value column.
  std::string TableRow() const;
};

// %v of a value: <nil> when absent, doubles in their shortest exact form,
// an enum option by its String().
std::string FormatFeatureData(const FeatureData& value);

// rows as an indented JSON array; fails for a double that is not finite.
base::Result<std::string> FeatureValuesJson(const std::vector<FeatureValue>& rows);

}  // namespace lumrake::cmd
