// The feature configuration engine: reading camera features into a
// DetectorConfig, applying a requested list with type checks, and verifying
// what the camera reads back. Functions of the camera alone; the caller
// serialises them against other users of the camera where that matters.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"
#include "streamer/types/detector_config.hpp"

namespace lumrake::andor3 {

// What ReadMultipleFeatures read, together with the failure that stopped it
// (the features read before it are kept).
struct [[nodiscard]] FeatureRead {
  types::DetectorConfig config;
  base::Error err;
};

// Reads features in the order given, skipping those the camera does not
// implement. Stops at the first failure: "unknown feature: NAME" for a name
// outside the catalogue, "feature NAME is a 'command' and cannot be read",
// the camera's error for IsImplemented, or "could not read feature NAME: …"
// ("could not read feature: NAME: …" for an enum feature).
FeatureRead ReadMultipleFeatures(andor3sdk::Andor3SDK& camera, const std::vector<std::string>& features);

// Every readable catalogue feature (all types but Command), as
// ReadMultipleFeatures reads them.
FeatureRead ReadConfiguration(andor3sdk::Andor3SDK& camera);

// What feature accepts now, as the camera reports it at this moment, for
// the end of a message that refused a value: "(allowed MIN … MAX)" for Int
// and Float features (GetIntMin/Max, GetFloatMin/Max; integers in decimal,
// doubles in their shortest exact form, as base::FormatFloat writes them),
// "(allowed "A", "B")" for Enum features (the options available now, in
// index order, each quoted as base::Quote does; "(none allowed)" when there
// is none). Nothing for the other types, or when any of the reads fails.
std::optional<std::string> DescribeAllowed(andor3sdk::Andor3SDK& camera, const std::string& name,
                                           andor3sdk::FeatureType type);

// Sets request's features in order, logging each, then reads them back and
// compares (ExposureTime excepted: the camera rounds it). Converts request's
// values in place to what was set: Int features take integers or doubles
// truncated toward zero, Float features integers as doubles. The first
// refused or failed entry ends the request; the entries before it stay set.
// When the camera refuses a value as out of range (an Enum option as
// unknown or not available), the error ends with what the feature accepts
// now, as DescribeAllowed gives it: "could not configure feature FrameRate:
// ANDOR3 SDK ERROR (6): OUTOFRANGE (allowed 0.01 … 99.9)"; when that cannot
// be read, the error is the camera's alone. The camera's status stays in the
// error's chain (base::Is).
base::Error UpdateConfiguration(andor3sdk::Andor3SDK& camera, types::DetectorConfig& request);

}  // namespace lumrake::andor3
