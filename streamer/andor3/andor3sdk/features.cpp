#include "streamer/andor3/andor3sdk/features.hpp"

#include <initializer_list>

namespace lumrake::andor3sdk {

namespace {

std::unordered_map<Feature, FeatureType> buildCatalogue() {
  std::unordered_map<Feature, FeatureType> catalogue;
  auto add = [&](std::string_view type, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) catalogue.emplace(Feature(name), FeatureType(type));
  };
  add(kTypeInt, {"AccumulateCount", "AOIHBin", "AOIHeight", "AOILeft", "AOIStride", "AOITop", "AOIVBin",
                 "AOIWidth", "Baseline", "BufferOverflowEvent", "DeviceCount", "EventsMissedEvent",
                 "ExposedPixelHeight", "ExposureEndEvent", "ExposureStartEvent", "FrameCount", "ImageSizeBytes",
                 "LUTIndex", "LUTValue", "MultitrackCount", "MultitrackEnd", "MultitrackSelector",
                 "MultitrackStart", "RowNExposureEndEvent", "RowNExposureStartEvent", "SensorHeight",
                 "SensorWidth", "TimestampClock", "TimestampClockFrequency"});
  add(kTypeFloat, {"BytesPerPixel", "ExposureTime", "ExternalTriggerDelay", "FrameRate", "LineScanSpeed",
                   "MaxInterfaceTransferRate", "PixelHeight", "PixelWidth", "ReadoutTime", "RowReadTime",
                   "SensorTemperature", "ShutterTransferTime", "TargetSensorTemperature"});
  add(kTypeBool, {"AlternatingReadoutDirection", "CameraAcquiring", "CameraPresent", "EventEnable",
                  "FastAOIFrameRateEnable", "FullAOIControl", "IOInvert", "MetadataEnable", "MetadataFrame",
                  "MetadataTimestamp", "MultitrackBinned", "Overlap", "RollingShutterGlobalClear",
                  "ScanSpeedControlEnable", "SensorCooling", "SensorInitialised", "SpuriousNoiseFilter",
                  "StaticBlemishCorrection", "VerticallyCentreAOI"});
  add(kTypeString, {"CameraModel", "CameraName", "ControllerID", "FirmwareVersion", "InterfaceType",
                    "SerialNumber"});
  add(kTypeEnum, {"AOIBinning", "AOILayout", "AuxiliaryOutSource", "AuxOutSourceTwo", "BitDepth", "CycleMode",
                  "ElectronicShutteringMode", "EventSelector", "FanSpeed", "IOSelector", "PixelEncoding",
                  "PixelReadoutRate", "PreAmpGainControl", "SensorReadoutMode", "ShutterOutputMode",
                  "SimplePreAmpGainControl", "TemperatureControl", "TemperatureStatus", "TriggerMode"});
  add(kTypeCommand, {"AcquisitionStart", "AcquisitionStop", "SoftwareTrigger", "TimestampClockReset"});
  return catalogue;
}

}  // namespace

const std::unordered_map<Feature, FeatureType>& Features() {
  // Built on first use, so it is ready for any caller, static initialisers
  // of other files included.
  static const std::unordered_map<Feature, FeatureType> catalogue = buildCatalogue();
  return catalogue;
}

std::optional<FeatureType> LookupFeature(std::string_view name) {
  const auto& catalogue = Features();
  auto it = catalogue.find(Feature(name));
  if (it == catalogue.end()) return std::nullopt;
  return it->second;
}

std::vector<Feature> AllFeaturesMatching(const std::vector<FeatureType>& types) {
  std::vector<Feature> out;
  for (const auto& [feature, type] : Features()) {
    for (const FeatureType& wanted : types) {
      if (type == wanted) {
        out.push_back(feature);
        break;
      }
    }
  }
  return out;
}

}  // namespace lumrake::andor3sdk
