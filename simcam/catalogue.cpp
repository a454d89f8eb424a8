/*
 * Builds the one table that describes each feature of the simulated camera, and finds its entries
 * by name. The table is an array with one slot per Id, filled by a few small helpers on first use,
 * then checked for gaps and never changed again. Two name maps, one for camera handles and one for
 * the system handle, are derived from it and point into it. The engine resolves a feature name
 * through these maps, then reads type, access, range and default from the entry it gets back.
 */
#include "simcam/catalogue.hpp"

#include <cstdlib>
#include <unordered_map>

namespace lumrake::simcam {

const Defs& Catalogue() {
  // The lambda runs once, on the first call, and the language makes concurrent first callers wait
  // for it. Since the array is static and const, pointers to its entries stay valid for the rest
  // of the run.
  static const Defs table = [] {
    Defs d;
    constexpr auto RO = Access::ReadOnly;
    constexpr auto Idle = Access::WhileIdle;
    constexpr auto Any = Access::Always;
    // Fills the fields that every type shares. The slot comes from the Id, so the order of the
    // calls below is free. Names must be string literals: the entry keeps only a view, and the
    // engine hands name.data() to callbacks as a terminated string.
    auto common = [&](Id id, std::wstring_view name, Type type, Access access) -> Def& {
      Def& def = d[idx(id)];
      def.name = name;
      def.id = id;
      def.type = type;
      def.access = access;
      return def;
    };
    // Ranges of the geometry features and of the read-only values are worked out per camera.
    auto intDef = [&](Id id, std::wstring_view name, Access access, AT_64 min = 0, AT_64 max = 0, AT_64 def = 0) {
      Def& f = common(id, name, Type::Int, access);
      f.intMin = min;
      f.intMax = max;
      f.intDefault = def;
    };
    auto floatDef = [&](Id id, std::wstring_view name, Access access, double min = 0, double max = 0, double def = 0) {
      Def& f = common(id, name, Type::Float, access);
      f.floatMin = min;
      f.floatMax = max;
      f.floatDefault = def;
    };
    auto boolDef = [&](Id id, std::wstring_view name, Access access, bool def) {
      common(id, name, Type::Bool, access).boolDefault = def;
    };
    // The default is an index into options, not a value, so reordering a list changes what its
    // default and the index constants in the header mean.
    auto enumDef = [&](Id id, std::wstring_view name, Access access, std::vector<std::wstring_view> options,
                       int def = 0) {
      Def& f = common(id, name, Type::Enum, access);
      f.options = std::move(options);
      f.enumDefault = def;
    };

    intDef(Id::AOIHBin, L"AOIHBin", RO);
    intDef(Id::AOIHeight, L"AOIHeight", Idle);
    intDef(Id::AOILeft, L"AOILeft", Idle);
    intDef(Id::AOIStride, L"AOIStride", RO);
    intDef(Id::AOITop, L"AOITop", Idle);
    intDef(Id::AOIVBin, L"AOIVBin", RO);
    intDef(Id::AOIWidth, L"AOIWidth", Idle);
    intDef(Id::Baseline, L"Baseline", RO, 0, 0, 100);
    intDef(Id::BufferOverflowEvent, L"BufferOverflowEvent", RO);
    intDef(Id::EventsMissedEvent, L"EventsMissedEvent", RO);
    intDef(Id::ExposureEndEvent, L"ExposureEndEvent", RO);
    intDef(Id::ExposureStartEvent, L"ExposureStartEvent", RO);
    // Zero is a legal count: a fixed series of 0 frames succeeds at start and ends at once,
    // without a producer thread.
    intDef(Id::FrameCount, L"FrameCount", Idle, 0, 2147483647, 100);
    intDef(Id::ImageSizeBytes, L"ImageSizeBytes", RO);
    intDef(Id::SensorHeight, L"SensorHeight", RO);
    intDef(Id::SensorWidth, L"SensorWidth", RO);
    intDef(Id::TimestampClock, L"TimestampClock", RO);
    intDef(Id::TimestampClockFrequency, L"TimestampClockFrequency", RO, 0, 0, kTimestampFrequency);

    floatDef(Id::BytesPerPixel, L"BytesPerPixel", RO);
    floatDef(Id::ExposureTime, L"ExposureTime", Idle, kRowReadTime, kMaxExposureTime, 0.01);
    floatDef(Id::ExternalTriggerDelay, L"ExternalTriggerDelay", Idle, 0, 10, 0);
    // The minimum must stay above zero because the engine divides by the rate. At the default of
    // 10, frame 1 falls due 0.1 s after the start and frame 2 after 0.2 s.
    floatDef(Id::FrameRate, L"FrameRate", Idle, kMinFrameRate, kMaxFrameRate, 10);
    floatDef(Id::MaxInterfaceTransferRate, L"MaxInterfaceTransferRate", RO);
    floatDef(Id::PixelHeight, L"PixelHeight", RO, 0, 0, 6.5);
    floatDef(Id::PixelWidth, L"PixelWidth", RO, 0, 0, 6.5);
    floatDef(Id::ReadoutTime, L"ReadoutTime", RO);
    floatDef(Id::RowReadTime, L"RowReadTime", RO, 0, 0, kRowReadTime);
    floatDef(Id::SensorTemperature, L"SensorTemperature", RO);
    floatDef(Id::ShutterTransferTime, L"ShutterTransferTime", Idle, 0, 10, 0);
    floatDef(Id::TargetSensorTemperature, L"TargetSensorTemperature", Any, -80, 25, 0);

    boolDef(Id::CameraAcquiring, L"CameraAcquiring", RO, false);
    boolDef(Id::CameraPresent, L"CameraPresent", RO, true);
    boolDef(Id::EventEnable, L"EventEnable", Any, false);
    boolDef(Id::FastAOIFrameRateEnable, L"FastAOIFrameRateEnable", Idle, false);
    boolDef(Id::FullAOIControl, L"FullAOIControl", RO, true);
    boolDef(Id::IOInvert, L"IOInvert", Any, false);
    boolDef(Id::MetadataEnable, L"MetadataEnable", Idle, false);
    boolDef(Id::MetadataFrame, L"MetadataFrame", RO, true);
    // On by default, but it takes effect only while MetadataEnable is on as well.
    boolDef(Id::MetadataTimestamp, L"MetadataTimestamp", Idle, true);
    boolDef(Id::Overlap, L"Overlap", Idle, false);
    boolDef(Id::RollingShutterGlobalClear, L"RollingShutterGlobalClear", Idle, false);
    boolDef(Id::SensorCooling, L"SensorCooling", Any, false);
    boolDef(Id::SensorInitialised, L"SensorInitialised", RO, true);
    boolDef(Id::SpuriousNoiseFilter, L"SpuriousNoiseFilter", Idle, true);
    boolDef(Id::StaticBlemishCorrection, L"StaticBlemishCorrection", Idle, true);
    boolDef(Id::VerticallyCentreAOI, L"VerticallyCentreAOI", Idle, false);

    common(Id::CameraModel, L"CameraModel", Type::String, RO);
    common(Id::CameraName, L"CameraName", Type::String, RO);
    common(Id::ControllerID, L"ControllerID", Type::String, RO);
    common(Id::FirmwareVersion, L"FirmwareVersion", Type::String, RO);
    common(Id::InterfaceType, L"InterfaceType", Type::String, RO);
    common(Id::SerialNumber, L"SerialNumber", Type::String, RO);

    // Runs parallel to kBinningFactors: index 4 is "8x8" and gives the factor 8.
    enumDef(Id::AOIBinning, L"AOIBinning", Idle, {L"1x1", L"2x2", L"3x3", L"4x4", L"8x8"});
    enumDef(Id::AOILayout, L"AOILayout", Idle, {L"Image"});
    enumDef(Id::AuxiliaryOutSource, L"AuxiliaryOutSource", Any, {L"FireRow1", L"FireRowN", L"FireAll", L"FireAny"});
    enumDef(Id::BitDepth, L"BitDepth", RO, {L"12 Bit", L"16 Bit"});
    enumDef(Id::CycleMode, L"CycleMode", Idle, {L"Fixed", L"Continuous"});
    enumDef(Id::ElectronicShutteringMode, L"ElectronicShutteringMode", Idle, {L"Rolling", L"Global"});
    // The order matters: BufferOverflowEvent has to stay at index 5, kEventBufferOverflow, and the
    // list has to keep kEventCount entries.
    enumDef(Id::EventSelector, L"EventSelector", Any,
            {L"ExposureEndEvent", L"ExposureStartEvent", L"RowNExposureEndEvent", L"RowNExposureStartEvent",
             L"EventsMissedEvent", L"BufferOverflowEvent"});
    enumDef(Id::FanSpeed, L"FanSpeed", Any, {L"Off", L"Low", L"On"}, 2);
    enumDef(Id::IOSelector, L"IOSelector", Any, {L"Fire 1", L"Fire N", L"Aux Out 1", L"Arm", L"External Trigger"});
    enumDef(Id::PixelEncoding, L"PixelEncoding", Idle, {L"Mono12", L"Mono12Packed", L"Mono16", L"Mono32"},
            kEncodingMono16);
    enumDef(Id::PixelReadoutRate, L"PixelReadoutRate", Idle, {L"100 MHz", L"280 MHz"}, 1);
    // Default 5, counted from zero, is "Gain 1 Gain 4 (16 bit)".
    enumDef(Id::PreAmpGainControl, L"PreAmpGainControl", Idle,
            {L"Gain 1 (11 bit)", L"Gain 2 (11 bit)", L"Gain 3 (11 bit)", L"Gain 4 (11 bit)", L"Gain 1 Gain 3 (16 bit)",
             L"Gain 1 Gain 4 (16 bit)", L"Gain 2 Gain 3 (16 bit)", L"Gain 2 Gain 4 (16 bit)"},
            5);
    enumDef(Id::ShutterOutputMode, L"ShutterOutputMode", Any, {L"Open", L"Closed"});
    enumDef(Id::SimplePreAmpGainControl, L"SimplePreAmpGainControl", Idle,
            {L"12-bit (high well capacity)", L"12-bit (low noise)", L"16-bit (low noise & high well capacity)"},
            kGain16Bit);
    enumDef(Id::TemperatureControl, L"TemperatureControl", Any, {L"0.00", L"-10.00", L"-15.00", L"-20.00"});
    enumDef(Id::TemperatureStatus, L"TemperatureStatus", RO,
            {L"Cooler Off", L"Stabilised", L"Cooling", L"Drift", L"Not Stabilised", L"Fault"});
    // The engine produces frames for indexes 0 and 1 only; with the three external modes its
    // producer just waits for a stop.
    enumDef(Id::TriggerMode, L"TriggerMode", Idle,
            {L"Internal", L"Software", L"External", L"External Start", L"External Exposure"});

    common(Id::AcquisitionStart, L"AcquisitionStart", Type::Command, Any);
    common(Id::AcquisitionStop, L"AcquisitionStop", Type::Command, Any);
    common(Id::SoftwareTrigger, L"SoftwareTrigger", Type::Command, Any);
    common(Id::TimestampClockReset, L"TimestampClockReset", Type::Command, Any);

    intDef(Id::DeviceCount, L"DeviceCount", RO);

    // A Def starts out with Id::Count, so a slot that no call above filled still holds it. An Id
    // added without an entry therefore aborts on first use instead of leaving a nameless feature.
    for (const Def& def : d) {
      if (def.id == Id::Count) std::abort();  // a feature without its entry
    }
    return d;
  }();
  return table;
}

namespace {

// Keys are views of the literals and values point into the catalogue, so neither map owns what it
// refers to.
struct Names {
  std::unordered_map<std::wstring_view, const Def*> camera;
  std::unordered_map<std::wstring_view, const Def*> system;
};

const Names& names() {
  static const Names n = [] {
    Names out;
    // DeviceCount alone goes to the system map, so it is unknown on a camera handle, and camera
    // features are unknown on the system handle.
    for (const Def& def : Catalogue()) (def.id == Id::DeviceCount ? out.system : out.camera).emplace(def.name, &def);
    return out;
  }();
  return n;
}

}  // namespace

// The match is exact, including case. Null covers both an unknown name and one that belongs to the
// other kind of handle; the engine reports either as kNotImplemented.
const Def* Lookup(bool system, std::wstring_view name) {
  const auto& map = system ? names().system : names().camera;
  const auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace lumrake::simcam
