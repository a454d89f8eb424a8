/*
 * Turns request text into a Config and writes a Config back as JSON. ReadConfig parses the text,
 * then hands the streamer and detector parts to helpers that fill the result in place and stop at
 * the first error; the receiver part it checks and moves itself. Features keep their order and
 * repeats in memory, and only ToMap, which the writer goes through, reduces them to one value per
 * name. The two directions differ in shape: detector_config is read as an array but written as an
 * object, so written output with that member is not accepted as a request.
 */
#include "streamer/types/detector_config.hpp"

#include <fmt/format.h>

namespace lumrake::types {

std::map<std::string, Json> DetectorConfig::ToMap() const {
  std::map<std::string, Json> map;
  // insert_or_assign overwrites an earlier value of the same name; a plain insert would keep the
  // first and disagree with Get.
  for (const DetectorFeature& f : Features) map.insert_or_assign(f.FeatureName, f.Value);
  return map;
}

std::optional<Json> DetectorConfig::Get(std::string_view feature) const {
  // The last occurrence wins, as in ToMap.
  for (auto it = Features.rbegin(); it != Features.rend(); ++it) {
    if (it->FeatureName == feature) return it->Value;
  }
  return std::nullopt;
}

void WriteJson(base::JsonWriter& w, const DetectorConfig& config) {
  w.BeginObject();
  // Going through the map also keeps a repeated feature from producing the same key twice in the
  // object.
  for (const auto& [name, value] : config.ToMap()) {
    w.Key(name);
    base::WriteJsonValue(w, value);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Config& config) {
  w.BeginObject();
  w.Key("streamer_config");
  w.BeginObject();
  w.Key("lz4_compression");
  w.Bool(config.streamerConfig.LZ4Compression);
  w.EndObject();
  w.Key("detector_config");
  WriteJson(w, config.detectorConfig);
  w.Key("receiver_config");
  if (config.receiverConfig) {
    base::WriteJsonValue(w, *config.receiverConfig);
  } else {
    w.Null();
  }
  w.EndObject();
}

namespace {

// Every number of a read document becomes a double, however it was written
// (an integer beyond 2^53 to the nearest double). In place and without
// recursion: the document may be as deep as the reader allows.
void numbersAsDoubles(Json& root) {
  // An explicit stack of values still to visit. The pointers stay valid because only numbers are
  // overwritten and no array or object changes its size during the walk.
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (value->is_number()) {
      *value = value->get<double>();
    } else if (value->is_structured()) {
      for (Json& element : *value) pending.push_back(&element);
    }
  }
}

base::Error expected(std::string_view where, std::string_view what, const Json& got) {
  return base::Errorf("{}: expected {}, got {}", where, what, got.type_name());
}

// An empty Error means success. Null or a missing member leaves the default already in out.
base::Error readStreamerConfig(const Json& json, StreamerConfig& out) {
  if (json.is_null()) return {};
  if (!json.is_object()) return expected("streamer_config", "an object", json);
  if (const Json* lz4 = base::FindMember(json, "lz4_compression"); lz4 && !lz4->is_null()) {
    if (!lz4->is_boolean()) return expected("streamer_config.lz4_compression", "a boolean", *lz4);
    out.LZ4Compression = lz4->get<bool>();
  }
  return {};
}

// Takes the document part as mutable because the feature values are converted and moved out of it.
base::Error readDetectorConfig(Json& json, DetectorConfig& out) {
  if (json.is_null()) return {};
  if (!json.is_array()) return expected("detector_config", "an array of {feature, value} objects", json);
  for (std::size_t i = 0; i < json.size(); ++i) {
    Json& element = json[i];
    // The index counts from 0 and goes into the message, so a bad second element is reported as
    // detector_config[1].
    const std::string where = fmt::format("detector_config[{}]", i);
    DetectorFeature feature;
    // A null element reads as a feature with no name, which the engine refuses.
    if (!element.is_null()) {
      if (!element.is_object()) return expected(where, "a {feature, value} object", element);
      if (const Json* name = base::FindMember(element, "feature"); name && !name->is_null()) {
        if (!name->is_string()) return expected(where + ".feature", "a string", *name);
        feature.FeatureName = name->get<std::string>();
      }
      // Unlike the name, a null value is not skipped but stored as it is.
      if (Json* value = base::FindMember(element, "value")) {
        numbersAsDoubles(*value);
        feature.Value = std::move(*value);
      }
    }
    out.Features.push_back(std::move(feature));
  }
  return {};
}

}  // namespace

// Members are checked in the order streamer, detector, receiver, whatever their order in the text,
// so with several faults the first of these is reported. On an error the partly filled config is
// dropped and the caller gets only the error.
base::Result<Config> ReadConfig(std::string_view text) {
  auto doc = base::ParseFirstValue(text);
  if (!doc) return base::Fail(doc.error());
  Config config;
  if (doc->is_null()) return config;
  if (!doc->is_object()) return base::Fail(base::Errorf("expected a configuration object, got {}", doc->type_name()));

  if (const Json* streamer = base::FindMember(*doc, "streamer_config")) {
    if (base::Error err = readStreamerConfig(*streamer, config.streamerConfig)) return base::Fail(err);
  }
  // The document is ours: its parts are moved out, not copied.
  if (Json* detector = base::FindMember(*doc, "detector_config")) {
    if (base::Error err = readDetectorConfig(*detector, config.detectorConfig)) return base::Fail(err);
  }
  // Null is treated like a missing member, leaving the receiver settings absent, while {} is
  // stored as an empty object.
  if (Json* receiver = base::FindMember(*doc, "receiver_config"); receiver && !receiver->is_null()) {
    if (!receiver->is_object()) return base::Fail(expected("receiver_config", "an object", *receiver));
    // Has to run before the move below, which takes the value out of the document.
    numbersAsDoubles(*receiver);
    config.receiverConfig = std::move(*receiver);
  }
  return config;
}

}  // namespace lumrake::types
