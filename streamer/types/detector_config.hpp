// The configuration document: the record that the controller, the HTTP layer
// and the stream headers share (with the build metadata of build_meta.hpp).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "streamer/types/build_meta.hpp"

namespace lumrake::types {

using base::Json;

// One camera feature and its value. Parsed from a request every number is a
// double; read from the camera an Int feature holds an integer.
struct DetectorFeature {
  std::string FeatureName;
  Json Value;
};

// Feature values in order (a request's order is the order of applying).
struct DetectorConfig {
  std::vector<DetectorFeature> Features;

  // Name to value; the last occurrence of a repeated feature wins.
  std::map<std::string, Json> ToMap() const;
  std::optional<Json> Get(std::string_view feature) const;
};
// As a JSON object, one member per distinct feature in ascending byte order
// of the names; an empty list gives {}.
void WriteJson(base::JsonWriter& w, const DetectorConfig& config);

struct StreamerConfig {
  bool LZ4Compression = false;  // "lz4_compression"
};

// Opaque settings for the receiver: a JSON object, or absent (null), which
// is not the same as an empty object.
using ReceiverConfig = std::optional<Json>;

struct Config {
  StreamerConfig streamerConfig;  // "streamer_config"
  DetectorConfig detectorConfig;  // "detector_config"
  ReceiverConfig receiverConfig;  // "receiver_config"
};
// {"streamer_config":{...},"detector_config":{...},"receiver_config":...}
void WriteJson(base::JsonWriter& w, const Config& config);

// Reads a request document: keys matched without regard to case (exact
// match preferred), unknown keys skipped, absent members left empty, every
// number read as a double, only the first JSON value of text read.
// "detector_config" must be a list of {"feature", "value"} objects.
base::Result<Config> ReadConfig(std::string_view text);

}  // namespace lumrake::types
