#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "cmd/lumrake/commands.hpp"
#include "cmd/lumrake/feature_value.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"

namespace lumrake::cmd {

namespace {

using andor3sdk::Andor3SDK;

struct FinaliseLibraryOnExit {
  // The command's own outcome is already decided; a failed finalise cannot change it.
  ~FinaliseLibraryOnExit() { (void)andor3sdk::FinaliseLibrary(); }
};

struct CloseOnExit {
  Andor3SDK& camera;
  // As above: the outcome is decided; closing is best effort.
  ~CloseOnExit() { (void)camera.Close(); }
};

// Reads the options of an enum feature into row; the option at the
// current index becomes the value.
base::Error readEnum(Andor3SDK& camera, bool showAll, FeatureValue& row) {
  auto index = camera.GetEnumIndex(row.Feature);
  if (!index) return index.error();
  row.EnumIndex = *index;
  auto count = camera.GetEnumCount(row.Feature);
  if (!count) return count.error();
  for (std::int64_t i = 0; i < *count; ++i) {
    FeatureEnumValue& option = row.EnumValues.emplace_back();
    option.Index = i;
    option.ShowAll = showAll;
    auto name = camera.GetEnumStringByIndex(row.Feature, i);
    if (!name) return name.error();
    option.Name = std::move(*name);
    auto available = camera.IsEnumIndexAvailable(row.Feature, i);
    if (!available) return available.error();
    option.IsAvailable = *available;
    auto implemented = camera.IsEnumIndexImplemented(row.Feature, i);
    if (!implemented) return implemented.error();
    option.IsImplemented = *implemented;
    if (i == row.EnumIndex) row.Value = option;
  }
  return base::Error();
}

// Stores a read's value in place or passes its error on.
template <typename T, typename Place>
base::Error store(base::Result<T> read, Place& place) {
  if (!read) return read.error();
  place = std::move(*read);
  return base::Error();
}

// The value of row's feature, read by its catalogue type whatever the
// access flags say.
base::Error readValue(Andor3SDK& camera, bool showAll, FeatureValue& row) {
  switch (row.FeatureType) {
    case andor3sdk::FeatureType::kInt:
      return store(camera.GetInt(row.Feature), row.Value);
    case andor3sdk::FeatureType::kBool:
      return store(camera.GetBool(row.Feature), row.Value);
    case andor3sdk::FeatureType::kFloat:
      return store(camera.GetFloat(row.Feature), row.Value);
    case andor3sdk::FeatureType::kString:
      return store(camera.GetString(row.Feature), row.Value);
    case andor3sdk::FeatureType::kEnum:
      return readEnum(camera, showAll, row);
    case andor3sdk::FeatureType::kCommand:
      break;  // no value
  }
  return base::Error();
}

base::Error readFeatures(Andor3SDK& camera, bool showAll, std::vector<FeatureValue>& rows) {
  for (const auto& [feature, type] : andor3sdk::Features()) {
    if (type == andor3sdk::FeatureType::kCommand) continue;
    auto implemented = camera.IsImplemented(feature);
    if (!implemented) return implemented.error();
    if (!*implemented && !showAll) continue;
    FeatureValue& row = rows.emplace_back();
    row.Feature = feature;
    row.FeatureType = type;
    row.IsImplemented = *implemented;
    if (!row.IsImplemented) continue;
    if (auto err = store(camera.IsReadable(feature), row.IsReadable)) return err;
    if (auto err = store(camera.IsWritable(feature), row.IsWritable)) return err;
    if (auto err = store(camera.IsReadOnly(feature), row.IsReadOnly)) return err;
    if (auto err = readValue(camera, showAll, row)) return err;
  }
  return base::Error();
}

}  // namespace

base::Error configdump(std::int64_t deviceIndex, bool structured, bool showAll) {
  if (auto err = andor3sdk::InitialiseLibrary()) return err;
  FinaliseLibraryOnExit finalise;
  auto [camera, err] = andor3sdk::Open(deviceIndex);
  if (err) return err;
  // Declared after the library guard, so the camera is closed first.
  CloseOnExit close{*camera};

  // Everything is read before anything is printed: a failure prints nothing.
  std::vector<FeatureValue> rows;
  if (auto readErr = readFeatures(*camera, showAll, rows)) return readErr;
  std::sort(rows.begin(), rows.end(),
            [](const FeatureValue& a, const FeatureValue& b) { return a.Feature < b.Feature; });

  std::string out;
  if (structured) {
    auto json = FeatureValuesJson(rows);
    if (!json) return json.error();
    out = std::move(*json) + "\n";
  } else {
    for (const FeatureValue& row : rows) out += row.TableRow();
  }
  fmt::print(stdout, "{}", out);
  std::fflush(stdout);
  return base::Error();
}

}  // namespace lumrake::cmd
