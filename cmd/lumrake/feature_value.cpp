/*
 * Turns feature rows into output along two independent paths. TableRow builds fixed-width text
 * through FormatFeatureData and FeatureEnumValue::String, while FeatureValuesJson passes each row
 * to writeRow and from there to writeOption. Both paths dispatch on the value's variant
 * alternative, so a new alternative needs a case in each.
 */
#include "cmd/lumrake/feature_value.hpp"

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/json_writer.hpp"

namespace lumrake::cmd {

namespace {

// "Yes" and " No" keep the cells of one column the same length.
std::string cell(std::string_view label, bool yes) { return fmt::format("{}: {}", label, yes ? "Yes" : " No"); }

// Merges several lambdas into one visitor, and overload resolution picks the one whose parameter
// matches the held alternative. Bool, integer and double each have an exact match, so none is
// converted into another.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for clang before 17, which deduces no aggregate's arguments.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void writeOption(base::JsonWriter& w, const FeatureEnumValue& option) {
  w.BeginObject();
  w.Key("index");
  w.Int(option.Index);
  w.Key("name");
  w.String(option.Name);
  w.Key("is_implemented");
  w.Bool(option.IsImplemented);
  w.Key("is_available");
  w.Bool(option.IsAvailable);
  w.EndObject();
}

// "value" is present in every row, null when nothing is held, whereas "enum_values" is left out
// when there are no options.
void writeRow(base::JsonWriter& w, const FeatureValue& row) {
  w.BeginObject();
  w.Key("feature");
  w.String(row.Feature);
  w.Key("feature_type");
  w.String(andor3sdk::FeatureTypeText(row.FeatureType));
  w.Key("is_implemented");
  w.Bool(row.IsImplemented);
  w.Key("is_readable");
  w.Bool(row.IsReadable);
  w.Key("is_writable");
  w.Bool(row.IsWritable);
  w.Key("is_read_only");
  w.Bool(row.IsReadOnly);
  w.Key("value");
  std::visit(Overloaded{
                 [&](std::monostate) { w.Null(); },
                 [&](std::int64_t v) { w.Int(v); },
                 [&](double v) { w.Double(v); },
                 [&](bool v) { w.Bool(v); },
                 [&](const std::string& v) { w.String(v); },
                 [&](const FeatureEnumValue& v) { writeOption(w, v); },
             },
             row.Value);
  if (!row.EnumValues.empty()) {
    w.Key("enum_values");
    w.BeginArray();
    for (const FeatureEnumValue& option : row.EnumValues) writeOption(w, option);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

std::string FeatureEnumValue::String() const {
  if (ShowAll) {
    return fmt::format("{}: {:<30} {:<20} {:<20}", Index, Name, cell("IsImplemented", IsImplemented),
                       cell("IsAvailable", IsAvailable));
  }
  return fmt::format("{}: {:<30} {:<20}", Index, Name, cell("IsAvailable", IsAvailable));
}

// The lambdas must share one return type for std::visit, hence the std::string around the
// constants.
std::string FormatFeatureData(const FeatureData& value) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(base::kNil); },
                        [](std::int64_t v) { return fmt::format("{}", v); },
                        [](double v) { return base::FormatFloat(v); },
                        [](bool v) { return std::string(base::FormatBool(v)); },
                        [](const std::string& v) { return v; },
                        [](const FeatureEnumValue& v) { return v.String(); },
                    },
                    value);
}

std::string FeatureValue::TableRow() const {
  const std::string_view type = andor3sdk::FeatureTypeText(FeatureType);
  if (!IsImplemented) return fmt::format("{:<30} {:<10} {}\n", Feature, type, "Not Implemented");
  // The value starts at offset 90: the padded cells take 30 + 10 + 15 + 15 + 15 = 85 and five
  // separating blanks follow them.
  std::string out = fmt::format("{:<30} {:<10} {:<15} {:<15} {:<15} {} \n", Feature, type, cell("Readable", IsReadable),
                                cell("Writable", IsWritable), cell("ReadOnly", IsReadOnly), FormatFeatureData(Value));
  // 89 blanks plus the separator give the same offset of 90; change both formats together.
  for (const FeatureEnumValue& option : EnumValues) out += fmt::format("{:>89} {}\n", "", option.String());
  return out;
}

// Nothing is checked per row: a value the writer cannot represent surfaces as the error of Finish.
base::Result<std::string> FeatureValuesJson(const std::vector<FeatureValue>& rows) {
  base::JsonWriter w(/*indent=*/true);
  w.BeginArray();
  for (const FeatureValue& row : rows) writeRow(w, row);
  w.EndArray();
  return w.Finish();
}

}  // namespace lumrake::cmd
