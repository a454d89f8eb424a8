/*
 * Holds the table of camera features and answers questions about their value types. The table is
 * built once, on the first call to Features, and does not change afterwards; the lookup and the
 * type filter both read it through that function. Names are grouped by type in the source, so
 * moving a feature to another type means moving its name to another list.
 */
#include "streamer/andor3/andor3sdk/features.hpp"

#include <initializer_list>

namespace lumrake::andor3sdk {

namespace {

// emplace keeps the first entry for a key. A name listed under two types would therefore silently
// keep the earlier type, and the total would fall short of 90 (29 + 13 + 19 + 6 + 19 + 4).
std::unordered_map<Feature, FeatureType> buildCatalogue() {
  std::unordered_map<Feature, FeatureType> catalogue;
  auto add = [&](FeatureType type, std::initializer_list<std::string_view> names) {
    // The views point at string literals; Feature(name) makes the owned copy that the map keeps as
    // its key.
    for (std::string_view name : names) catalogue.emplace(Feature(name), type);
  };
  add(FeatureType::kInt, {"AccumulateCount",
                          "AOIHBin",
                          "AOIHeight",
                          "AOILeft",
                          "AOIStride",
                          "AOITop",
                          "AOIVBin",
                          "AOIWidth",
                          "Baseline",
                          "BufferOverflowEvent",
                          "DeviceCount",
                          "EventsMissedEvent",
                          "ExposedPixelHeight",
                          "ExposureEndEvent",
                          "ExposureStartEvent",
                          "FrameCount",
                          "ImageSizeBytes",
                          "LUTIndex",
                          "LUTValue",
                          "MultitrackCount",
                          "MultitrackEnd",
                          "MultitrackSelector",
                          "MultitrackStart",
                          "RowNExposureEndEvent",
                          "RowNExposureStartEvent",
                          "SensorHeight",
                          "SensorWidth",
                          "TimestampClock",
                          "TimestampClockFrequency"});
  // BytesPerPixel, PixelHeight and PixelWidth belong here although they sound like whole numbers:
  // a packed pixel can take 1.5 bytes.
  add(FeatureType::kFloat, {"BytesPerPixel", "ExposureTime", "ExternalTriggerDelay", "FrameRate", "LineScanSpeed",
                            "MaxInterfaceTransferRate", "PixelHeight", "PixelWidth", "ReadoutTime", "RowReadTime",
                            "SensorTemperature", "ShutterTransferTime", "TargetSensorTemperature"});
  add(FeatureType::kBool,
      {"AlternatingReadoutDirection", "CameraAcquiring", "CameraPresent", "EventEnable", "FastAOIFrameRateEnable",
       "FullAOIControl", "IOInvert", "MetadataEnable", "MetadataFrame", "MetadataTimestamp", "MultitrackBinned",
       "Overlap", "RollingShutterGlobalClear", "ScanSpeedControlEnable", "SensorCooling", "SensorInitialised",
       "SpuriousNoiseFilter", "StaticBlemishCorrection", "VerticallyCentreAOI"});
  add(FeatureType::kString,
      {"CameraModel", "CameraName", "ControllerID", "FirmwareVersion", "InterfaceType", "SerialNumber"});
  // AOIBinning is an enum, while the separate AOIHBin and AOIVBin are integers in the first list.
  add(FeatureType::kEnum, {"AOIBinning", "AOILayout", "AuxiliaryOutSource", "AuxOutSourceTwo", "BitDepth", "CycleMode",
                           "ElectronicShutteringMode", "EventSelector", "FanSpeed", "IOSelector", "PixelEncoding",
                           "PixelReadoutRate", "PreAmpGainControl", "SensorReadoutMode", "ShutterOutputMode",
                           "SimplePreAmpGainControl", "TemperatureControl", "TemperatureStatus", "TriggerMode"});
  // Commands carry no value; they are triggered rather than read or written.
  add(FeatureType::kCommand, {"AcquisitionStart", "AcquisitionStop", "SoftwareTrigger", "TimestampClockReset"});
  return catalogue;
}

}  // namespace

std::string_view FeatureTypeText(FeatureType type) {
  // There is no default case, so a compiler that checks switches over enums can warn when a new
  // FeatureType has no text.
  switch (type) {
    case FeatureType::kInt:
      return "Int";
    case FeatureType::kFloat:
      return "Float";
    case FeatureType::kBool:
      return "Bool";
    case FeatureType::kString:
      return "String";
    case FeatureType::kEnum:
      return "Enum";
    case FeatureType::kCommand:
      return "Command";
  }
  return "?";  // not a FeatureType value
}

// The map is const and is not rebuilt, so references to its entries stay valid until static
// destruction at program exit.
const std::unordered_map<Feature, FeatureType>& Features() {
  // Built on first use, so it is ready for any caller, static initialisers
  // of other files included.
  static const std::unordered_map<Feature, FeatureType> catalogue = buildCatalogue();
  return catalogue;
}

std::optional<FeatureType> LookupFeature(std::string_view name) {
  const auto& catalogue = Features();
  // The map's default hash and comparison accept only its key type, so the view has to be copied
  // into a string for the lookup.
  auto it = catalogue.find(Feature(name));
  if (it == catalogue.end()) return std::nullopt;
  return it->second;
}

std::vector<Feature> AllFeaturesMatching(const std::vector<FeatureType>& types) {
  std::vector<Feature> out;
  // The catalogue is the outer loop, so the result follows the map's unspecified order, not the
  // order of types. A caller that needs a stable order must sort.
  for (const auto& [feature, type] : Features()) {
    for (const FeatureType& wanted : types) {
      if (type == wanted) {
        out.push_back(feature);
        // Stopping at the first match keeps a repeated type from adding a feature twice: {kInt,
        // kInt} gives 29 names, not 58. An empty types list matches nothing.
        break;
      }
    }
  }
  return out;
}

}  // namespace lumrake::andor3sdk
