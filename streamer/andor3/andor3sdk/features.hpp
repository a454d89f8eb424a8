// The catalogue of the 90 camera features the program knows, by value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumrake::andor3sdk {

// A feature's name exactly as the vendor library spells it (case-sensitive).
using Feature = std::string;

// The value type of a feature, which names the vendor calls that read and
// write it.
enum class FeatureType { kInt, kFloat, kBool, kString, kEnum, kCommand };

// "Int", "Float", "Bool", "String", "Enum" or "Command": the type's name in
// the program's outputs.
std::string_view FeatureTypeText(FeatureType type);

// The catalogue: name to type. Walking it yields no fixed order.
const std::unordered_map<Feature, FeatureType>& Features();

// The type of a catalogue feature, or nothing for a name it does not list.
std::optional<FeatureType> LookupFeature(std::string_view name);

// Every catalogue feature whose type is one of types, each once.
std::vector<Feature> AllFeaturesMatching(const std::vector<FeatureType>& types);

}  // namespace lumrake::andor3sdk
