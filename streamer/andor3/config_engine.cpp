/*
 * Moves feature values between JSON and the camera, with the catalogue's type for a name choosing
 * the camera call. UpdateConfiguration goes through a request in two passes: it converts and sets
 * each entry in order, then reads all the set features back through ReadMultipleFeatures and
 * compares them with the converted request. The conversion matters to the second pass, because the
 * comparison also demands the same kind of number. When the camera refuses a value, withAllowed
 * asks DescribeAllowed for the current limits and adds them to the error. No state is kept between
 * calls except the list of readable feature names.
 */
#include "streamer/andor3/config_engine.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "streamer/andor3/andor3sdk/features.hpp"

namespace lumrake::andor3 {

using andor3sdk::FeatureType;
using base::Json;

namespace {

bool isInteger(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

// Equal and of the same kind: integers by value, doubles exactly, texts
// byte for byte.
bool sameValue(const Json& requested, const Json& got) {
  // JSON holds integers as signed or unsigned, and the same number may arrive as either, so the
  // kind of integer must not decide. Above INT64_MAX an unsigned value has no signed equal;
  // without the two checks it would wrap to a negative number and could match one.
  if (isInteger(requested) && isInteger(got)) {
    if (requested.is_number_unsigned() != got.is_number_unsigned()) {
      // One of them is unsigned: equal only when both fit the same value.
      if (requested.is_number_unsigned() && requested.get<std::uint64_t>() > INT64_MAX) return false;
      if (got.is_number_unsigned() && got.get<std::uint64_t>() > INT64_MAX) return false;
    }
    return requested.get<std::int64_t>() == got.get<std::int64_t>();
  }
  // An integer never equals a double here: 20 against 20.0 falls through to false.
  // UpdateConfiguration therefore converts the request's numbers to the feature's type before
  // anything is compared.
  if (requested.is_number_float() && got.is_number_float()) return requested.get<double>() == got.get<double>();
  if (requested.is_boolean() && got.is_boolean()) return requested.get<bool>() == got.get<bool>();
  if (requested.is_string() && got.is_string())
    return requested.get_ref<const std::string&>() == got.get_ref<const std::string&>();
  return false;
}

// The int64 an Int feature is set to: integers unchanged, doubles truncated
// toward zero. Nothing for any other value.
struct IntValue {
  // Tells a wrong kind of value (false) from a number; a number that does not fit has ok and
  // outOfRange both set, so the caller can word the two refusals differently.
  bool ok = false;
  bool outOfRange = false;
  std::int64_t value = 0;
};
// Examples: 100.9 gives 100, -1.5 gives -1, 1e300 gives ok with outOfRange, and "100" gives ok
// false.
IntValue toInt(const Json& v) {
  // Must come before the is_number_integer test, which is also true for unsigned values and would
  // read those above INT64_MAX as negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > INT64_MAX) return {true, true, 0};
    return {true, false, static_cast<std::int64_t>(u)};
  }
  if (v.is_number_integer()) return {true, false, v.get<std::int64_t>()};
  if (v.is_number_float()) {
    // Truncation leaves NaN and the infinities as they are, so they are reported as out of range
    // and not as a wrong kind.
    const double d = std::trunc(v.get<double>());
    // [-2^63, 2^63): the conversion is defined only inside it.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return {true, true, 0};
    return {true, false, static_cast<std::int64_t>(d)};
  }
  return {};
}

// The current value of a feature of type as JSON. Commands have none: the
// caller refuses them first.
base::Result<Json> readValue(andor3sdk::Andor3SDK& camera, const std::string& name, FeatureType type) {
  // Turns any of the camera's typed results into one JSON result, passing the error on untouched;
  // the JSON kind follows the type that the camera call returns.
  auto json = [](auto read) -> base::Result<Json> {
    if (!read) return base::Fail(read.error());
    return Json(std::move(*read));
  };
  switch (type) {
    case FeatureType::kInt:
      return json(camera.GetInt(name));
    case FeatureType::kFloat:
      return json(camera.GetFloat(name));
    case FeatureType::kBool:
      return json(camera.GetBool(name));
    case FeatureType::kString:
      return json(camera.GetString(name));
    case FeatureType::kEnum:
      return json(camera.GetEnumString(name));
    case FeatureType::kCommand:
      break;
  }
  return base::Fail(base::Errorf("feature {} has no value to read", name));
}

// err, followed by what feature accepts now when err refused the value
// itself (out of range; for an Enum feature also an option unknown or not
// available now) and the camera says what it accepts; err unchanged
// otherwise. The vendor's status stays in the chain for base::Is.
base::Error withAllowed(andor3sdk::Andor3SDK& camera, const std::string& name, FeatureType type,
                        const base::Error& err) {
  const bool refusedValue = base::Is(err, andor3sdk::ErrOutOfRange) ||
                            (type == FeatureType::kEnum && (base::Is(err, andor3sdk::ErrStringNotAvailable) ||
                                                            base::Is(err, andor3sdk::ErrStringNotImplemented)));
  if (!refusedValue) return err;
  // Asked only after a refusal, so a successful set costs no extra camera calls. A failure in
  // these reads is dropped: the refusal matters more than the missing hint.
  const std::optional<std::string> allowed = DescribeAllowed(camera, name, type);
  if (!allowed) return err;
  return base::Error::Annotate(err, *allowed);
}

}  // namespace

FeatureRead ReadMultipleFeatures(andor3sdk::Andor3SDK& camera, const std::vector<std::string>& features) {
  FeatureRead result;
  auto& list = result.config.Features;
  for (const auto& name : features) {
    const auto type = andor3sdk::LookupFeature(name);
    if (!type) {
      result.err = base::Errorf("unknown feature: {}", name);
      return result;
    }
    auto implemented = camera.IsImplemented(name);
    if (!implemented) {
      result.err = implemented.error();
      return result;
    }
    // Tested before the command check, so a command that the camera lacks is skipped like any
    // other feature, while one it implements ends the read with an error.
    if (!*implemented) continue;
    if (*type == FeatureType::kCommand) {
      result.err = base::Errorf("feature {} is a 'command' and cannot be read", name);
      return result;
    }
    auto value = readValue(camera, name, *type);
    if (!value) {
      // Enum features have always been named after a colon here.
      result.err = *type == FeatureType::kEnum ? base::Wrapf(value.error(), "could not read feature: {}", name)
                                               : base::Wrapf(value.error(), "could not read feature {}", name);
      return result;
    }
    list.push_back({name, std::move(*value)});
  }
  return result;
}

std::optional<std::string> DescribeAllowed(andor3sdk::Andor3SDK& camera, const std::string& name, FeatureType type) {
  switch (type) {
    case FeatureType::kInt: {
      auto low = camera.GetIntMin(name);
      // When the minimum failed, its failed result is reused as the maximum, which saves a second
      // call that would be of no use.
      auto high = low ? camera.GetIntMax(name) : low;
      if (!low || !high) return std::nullopt;
      return fmt::format("(allowed {} … {})", *low, *high);
    }
    case FeatureType::kFloat: {
      auto low = camera.GetFloatMin(name);
      auto high = low ? camera.GetFloatMax(name) : low;
      if (!low || !high) return std::nullopt;
      return fmt::format("(allowed {} … {})", base::FormatFloat(*low), base::FormatFloat(*high));
    }
    case FeatureType::kEnum: {
      auto count = camera.GetEnumCount(name);
      if (!count) return std::nullopt;
      std::string options;
      for (std::int64_t i = 0; i < *count; ++i) {
        auto available = camera.IsEnumIndexAvailable(name, i);
        // A failed read gives up the whole list, as a shortened one would pass for the full set of
        // options. An option that is merely unavailable is left out and the loop goes on.
        if (!available) return std::nullopt;
        if (!*available) continue;
        auto option = camera.GetEnumStringByIndex(name, i);
        if (!option) return std::nullopt;
        options += options.empty() ? "" : ", ";
        options += base::Quote(*option);
      }
      if (options.empty()) return "(none allowed)";
      return "(allowed " + options + ")";
    }
    case FeatureType::kBool:
    case FeatureType::kString:
    case FeatureType::kCommand:
      break;
  }
  return std::nullopt;
}

FeatureRead ReadConfiguration(andor3sdk::Andor3SDK& camera) {
  // Built on the first call and shared by all later ones; it depends on the catalogue alone, not
  // on the camera passed in.
  static const std::vector<std::string> readable = andor3sdk::AllFeaturesMatching(
      {FeatureType::kInt, FeatureType::kFloat, FeatureType::kBool, FeatureType::kString, FeatureType::kEnum});
  return ReadMultipleFeatures(camera, readable);
}

base::Error UpdateConfiguration(andor3sdk::Andor3SDK& camera, types::DetectorConfig& request) {
  std::vector<std::string> readBack;
  for (auto& entry : request.Features) {
    const std::string& name = entry.FeatureName;
    // Logged before any check or conversion, so the log shows the value as requested, even for an
    // entry that is then refused.
    LOG("setting feature {} to value {}", name, base::FormatJsonValue(entry.Value));
    const auto type = andor3sdk::LookupFeature(name);
    if (!type) return base::Errorf("invalid configuration - unknown feature: {}", name);

    base::Error err;
    switch (*type) {
      case FeatureType::kInt: {
        const IntValue v = toInt(entry.Value);
        if (!v.ok) return base::Errorf("feature {} value {} must be int", name, base::FormatJsonValue(entry.Value));
        if (v.outOfRange) {
          return base::Errorf("feature {} value {} is out of range for int", name, base::FormatJsonValue(entry.Value));
        }
        // Stored before the camera call, so the entry holds the converted value even if the camera
        // then refuses it.
        entry.Value = Json(v.value);
        err = camera.SetInt(name, v.value);
        break;
      }
      case FeatureType::kFloat:
        if (isInteger(entry.Value)) {
          // An integer 20 becomes 20.0; left as it was, the readback would give a double and
          // sameValue would report a mismatch.
          entry.Value = Json(entry.Value.get<double>());
        } else if (!entry.Value.is_number_float()) {
          return base::Errorf("feature {} must be float", name);
        }
        err = camera.SetFloat(name, entry.Value.get<double>());
        break;
      case FeatureType::kBool:
        if (!entry.Value.is_boolean()) return base::Errorf("feature {} must be bool", name);
        err = camera.SetBool(name, entry.Value.get<bool>());
        break;
      case FeatureType::kString:
        if (!entry.Value.is_string()) return base::Errorf("feature {} must be string", name);
        err = camera.SetString(name, entry.Value.get_ref<const std::string&>());
        break;
      case FeatureType::kEnum:
        if (!entry.Value.is_string()) return base::Errorf("feature (enum) {} must be a string", name);
        // Returns from here because the enum message has its own wording; err stays empty on
        // success and the shared check below lets it pass.
        if (auto e = camera.SetEnumString(name, entry.Value.get_ref<const std::string&>())) {
          return base::Wrapf(withAllowed(camera, name, *type, e), "could not configure feature (enum) {}", name);
        }
        break;
      case FeatureType::kCommand:
        return base::Errorf("feature {} is a 'command' and cannot be configured", name);
    }
    if (err) return base::Wrapf(withAllowed(camera, name, *type, err), "could not configure feature {}", name);
    // Reached only for entries the camera accepted. A name set twice is also read twice.
    readBack.push_back(name);
  }

  // Read back after the last set and not after each one, because a later entry can change an
  // earlier feature: a longer exposure, for example, lowers the frame rate.
  FeatureRead got = ReadMultipleFeatures(camera, readBack);
  if (got.err) return base::Wrapf(got.err, "could not read updated configuration");

  const auto requested = request.ToMap();
  const auto actual = got.config.ToMap();
  for (const auto& [name, value] : requested) {
    // The camera rounds exposure times to whole row read times.
    if (name == "ExposureTime") continue;
    const auto it = actual.find(name);
    // ReadMultipleFeatures skips features that the camera reports as not implemented, so a name
    // can be missing here without a read error.
    if (it == actual.end()) {
      return base::Errorf("configuration readback failed: feature {} expected {} but got {}", name,
                          base::FormatJsonValue(value), base::kNil);
    }
    if (!sameValue(value, it->second)) {
      return base::Errorf("configuration readback failed: feature {} expected {} but got {}", name,
                          base::FormatJsonValue(value), base::FormatJsonValue(it->second));
    }
  }
  return {};
}

}  // namespace lumrake::andor3
