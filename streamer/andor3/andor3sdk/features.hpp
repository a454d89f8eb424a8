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
// "Int", "Float", "Bool", "String", "Enum" or "Command".
using FeatureType = std::string;

inline constexpr std::string_view kTypeInt = "Int";
inline constexpr std::string_view kTypeFloat = "Float";
inline constexpr std::string_view kTypeBool = "Bool";
inline constexpr std::string_view kTypeString = "String";
inline constexpr std::string_view kTypeEnum = "Enum";
inline constexpr std::string_view kTypeCommand = "Command";

// The catalogue: name to type. Walking it yields no fixed order.
const std::unordered_map<Feature, FeatureType>& Features();

// The type of a catalogue feature, or nothing for a name it does not list.
std::optional<FeatureType> LookupFeature(std::string_view name);

// Every catalogue feature whose type is one of types, each once.
std::vector<Feature> AllFeaturesMatching(const std::vector<FeatureType>& types);

}  // namespace lumrake::andor3sdk
