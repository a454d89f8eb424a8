// The simulated camera's feature catalogue: every feature it implements, with
// its type, when it may be written, its range and its default; and the
// constants of the camera it models. Data only.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "vendor/atcore/atcore.hpp"

namespace lumrake::simcam {

using atcore::AT_64;

inline constexpr double kRowReadTime = 9.24e-6;
inline constexpr double kMaxExposureTime = 30.0;
inline constexpr double kMinFrameRate = 0.01;
inline constexpr double kMaxFrameRate = 1e6;
inline constexpr AT_64 kTimestampFrequency = 100'000'000;
inline constexpr double kInterfaceBytesPerSecond = 4e9;
inline constexpr double kUncooledTemperature = 25.0;

enum class Type { Int, Float, Bool, String, Enum, Command };
// Writability: never, only while not acquiring, or at any time.
enum class Access { ReadOnly, WhileIdle, Always };

enum class Id {
  // Int
  AOIHBin,
  AOIHeight,
  AOILeft,
  AOIStride,
  AOITop,
  AOIVBin,
  AOIWidth,
  Baseline,
  BufferOverflowEvent,
  EventsMissedEvent,
  ExposureEndEvent,
  ExposureStartEvent,
  FrameCount,
  ImageSizeBytes,
  SensorHeight,
  SensorWidth,
  TimestampClock,
  TimestampClockFrequency,
  // Float
  BytesPerPixel,
  ExposureTime,
  ExternalTriggerDelay,
  FrameRate,
  MaxInterfaceTransferRate,
  PixelHeight,
  PixelWidth,
  ReadoutTime,
  RowReadTime,
  SensorTemperature,
  ShutterTransferTime,
  TargetSensorTemperature,
  // Bool
  CameraAcquiring,
  CameraPresent,
  EventEnable,
  FastAOIFrameRateEnable,
  FullAOIControl,
  IOInvert,
  MetadataEnable,
  MetadataFrame,
  MetadataTimestamp,
  Overlap,
  RollingShutterGlobalClear,
  SensorCooling,
  SensorInitialised,
  SpuriousNoiseFilter,
  StaticBlemishCorrection,
  VerticallyCentreAOI,
  // String
  CameraModel,
  CameraName,
  ControllerID,
  FirmwareVersion,
  InterfaceType,
  SerialNumber,
  // Enum
  AOIBinning,
  AOILayout,
  AuxiliaryOutSource,
  BitDepth,
  CycleMode,
  ElectronicShutteringMode,
  EventSelector,
  FanSpeed,
  IOSelector,
  PixelEncoding,
  PixelReadoutRate,
  PreAmpGainControl,
  ShutterOutputMode,
  SimplePreAmpGainControl,
  TemperatureControl,
  TemperatureStatus,
  TriggerMode,
  // Command
  AcquisitionStart,
  AcquisitionStop,
  SoftwareTrigger,
  TimestampClockReset,
  // On the system handle only
  DeviceCount,
  Count
};
inline constexpr std::size_t kIdCount = static_cast<std::size_t>(Id::Count);
constexpr std::size_t idx(Id id) { return static_cast<std::size_t>(id); }

// Option indexes the simulator acts on.
inline constexpr std::array<int, 5> kBinningFactors{1, 2, 3, 4, 8};
inline constexpr int kCycleFixed = 0;
inline constexpr int kTriggerInternal = 0;
inline constexpr int kTriggerSoftware = 1;
inline constexpr int kGain16Bit = 2;
inline constexpr int kEncodingMono16 = 2;
// "EventSelector": the number of its options, and the one that fires.
inline constexpr int kEventCount = 6;
inline constexpr int kEventBufferOverflow = 5;

struct Def {
  std::wstring_view name;
  Id id = Id::Count;
  Type type = Type::Int;
  Access access = Access::ReadOnly;
  AT_64 intMin = 0, intMax = 0, intDefault = 0;
  double floatMin = 0, floatMax = 0, floatDefault = 0;
  bool boolDefault = false;
  std::vector<std::wstring_view> options;
  int enumDefault = 0;
};

using Defs = std::array<Def, kIdCount>;

// Every feature, indexed by idx(id).
const Defs& Catalogue();

// The feature called name on a camera (system false) or on the system
// handle (system true), or null.
const Def* Lookup(bool system, std::wstring_view name);

}  // namespace lumrake::simcam
