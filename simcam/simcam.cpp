/*
 * Implements the vendor camera interface as a table of functions over simulated cameras. Each
 * entry takes the simulator's one mutex, counts itself against the configured faults, checks its
 * handle and arguments, and then acts on the shared state. Buffers move from queued through
 * claimed to filled: AcquisitionStart runs a producer thread that writes claimed buffers with the
 * lock released, and WaitBuffer hands them back. A condition variable in each camera links
 * producer, waiters, stops and flushes. The library must be initialised and a camera opened before
 * that camera's features can be used.
 */
#include "simcam/simcam.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/utf.hpp"
#include "simcam/frame.hpp"
#include "simcam/options.hpp"

namespace lumrake::simcam {
namespace {

using atcore::AT_64;
using atcore::AT_BOOL;
using atcore::AT_H;
using atcore::AT_HANDLE_SYSTEM;
using atcore::AT_U8;
using atcore::AT_WC;
using atcore::AtcoreTable;
using Clock = std::chrono::steady_clock;

// The vendor's status codes that the simulator returns.
constexpr int kSuccess = 0;
// A call returns the code of the first check that fails, so reordering the checks in a function
// changes what a caller sees.
constexpr int kNotInitialised = 1;
constexpr int kNotImplemented = 2;
constexpr int kReadOnly = 3;
constexpr int kNotWritable = 5;
constexpr int kOutOfRange = 6;
constexpr int kIndexNotAvailable = 7;
constexpr int kExceededMaxStringLength = 9;
constexpr int kInvalidHandle = 12;
constexpr int kTimedOut = 13;
constexpr int kInvalidSize = 15;
constexpr int kInvalidAlignment = 16;
constexpr int kStringNotAvailable = 18;
constexpr int kStringNotImplemented = 19;
constexpr int kNullFeature = 20;
constexpr int kNullHandle = 21;
constexpr int kNullImplementedVar = 22;
constexpr int kNullReadableVar = 23;
constexpr int kNullReadOnlyVar = 24;
constexpr int kNullWritableVar = 25;
constexpr int kNullMinValue = 26;
constexpr int kNullMaxValue = 27;
constexpr int kNullValue = 28;
constexpr int kNullString = 29;
constexpr int kNullCountVar = 30;
constexpr int kNullIsAvailableVar = 31;
constexpr int kNullQueuePtr = 34;
constexpr int kNullWaitPtr = 35;
constexpr int kNullPtrSize = 36;
constexpr int kNoMemory = 37;
constexpr int kDeviceInUse = 38;

constexpr unsigned int kInfinite = 0xFFFFFFFFu;
constexpr AT_H kFirstCameraHandle = 100;  // never the system handle
// Seconds per row. Exposure times are kept as whole multiples of it, and it is also the shortest
// exposure on offer.
constexpr double kRowReadTime = 9.24e-6;
constexpr double kMaxExposureTime = 30.0;
constexpr double kMinFrameRate = 0.01;
constexpr double kMaxFrameRate = 1e6;
// Must divide 1'000'000'000 evenly, since ticks come from nanoseconds by an integer division: here
// one tick is 10 ns.
constexpr AT_64 kTimestampFrequency = 100'000'000;
constexpr double kInterfaceBytesPerSecond = 4e9;
constexpr double kUncooledTemperature = 25.0;

enum class Type { Int, Float, Bool, String, Enum, Command };
// Writability: never, only while not acquiring, or at any time.
enum class Access { ReadOnly, WhileIdle, Always };

// The enumerators index both the feature table and the slots of a camera. Their order is free, but
// Count must stay last: it sizes the arrays and marks a table entry that was not filled in.
enum class Id {
  // Int
  AOIHBin, AOIHeight, AOILeft, AOIStride, AOITop, AOIVBin, AOIWidth, Baseline, BufferOverflowEvent,
  EventsMissedEvent, ExposureEndEvent, ExposureStartEvent, FrameCount, ImageSizeBytes, SensorHeight,
  SensorWidth, TimestampClock, TimestampClockFrequency,
  // Float
  BytesPerPixel, ExposureTime, ExternalTriggerDelay, FrameRate, MaxInterfaceTransferRate, PixelHeight,
  PixelWidth, ReadoutTime, RowReadTime, SensorTemperature, ShutterTransferTime, TargetSensorTemperature,
  // Bool
  CameraAcquiring, CameraPresent, EventEnable, FastAOIFrameRateEnable, FullAOIControl, IOInvert, MetadataEnable,
  MetadataFrame, MetadataTimestamp, Overlap,
  RollingShutterGlobalClear, SensorCooling, SensorInitialised, SpuriousNoiseFilter, StaticBlemishCorrection,
  VerticallyCentreAOI,
  // String
  CameraModel, CameraName, ControllerID, FirmwareVersion, InterfaceType, SerialNumber,
  // Enum
  AOIBinning, AOILayout, AuxiliaryOutSource, BitDepth, CycleMode, ElectronicShutteringMode, EventSelector,
  FanSpeed, IOSelector, PixelEncoding, PixelReadoutRate, PreAmpGainControl, ShutterOutputMode,
  SimplePreAmpGainControl, TemperatureControl, TemperatureStatus, TriggerMode,
  // Command
  AcquisitionStart, AcquisitionStop, SoftwareTrigger, TimestampClockReset,
  // On the system handle only
  DeviceCount,
  Count
};
constexpr std::size_t kIdCount = static_cast<std::size_t>(Id::Count);
constexpr std::size_t idx(Id id) { return static_cast<std::size_t>(id); }

// Option indexes the simulator acts on.
constexpr std::array<int, 5> kBinningFactors{1, 2, 3, 4, 8};
// The factors above and the indexes from here on are tied to the positions in the option lists of
// defs(). Moving an option there without changing it here makes the simulator act on the wrong
// setting.
constexpr int kCycleFixed = 0;
constexpr int kTriggerInternal = 0;
constexpr int kTriggerSoftware = 1;
constexpr int kGain16Bit = 2;
constexpr int kEncodingMono16 = 2;

// One entry of the feature table. Only the members of its own type are filled in. The name and the
// options are views of string literals, which live as long as the program.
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

// Built on the first call and shared from then on; the pointers held by names() rely on the table
// staying where it is. Entries are placed by Id, so the order of the definitions below does not
// matter.
const Defs& defs() {
  static const Defs table = [] {
    Defs d;
    constexpr auto RO = Access::ReadOnly;
    constexpr auto Idle = Access::WhileIdle;
    constexpr auto Any = Access::Always;
    // Setting the id marks the entry as present, which the check at the end looks for. The typed
    // helpers below go through here and then add their defaults.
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
    auto floatDef = [&](Id id, std::wstring_view name, Access access, double min = 0, double max = 0,
                        double def = 0) {
      Def& f = common(id, name, Type::Float, access);
      f.floatMin = min;
      f.floatMax = max;
      f.floatDefault = def;
    };
    auto boolDef = [&](Id id, std::wstring_view name, Access access, bool def) {
      common(id, name, Type::Bool, access).boolDefault = def;
    };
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
    // A read-only value that is not derived comes from its slot, so its default is what callers
    // read. The bounds can stay 0, because intRange reports the value itself for read-only
    // features.
    intDef(Id::Baseline, L"Baseline", RO, 0, 0, 100);
    intDef(Id::BufferOverflowEvent, L"BufferOverflowEvent", RO);
    intDef(Id::EventsMissedEvent, L"EventsMissedEvent", RO);
    intDef(Id::ExposureEndEvent, L"ExposureEndEvent", RO);
    intDef(Id::ExposureStartEvent, L"ExposureStartEvent", RO);
    intDef(Id::FrameCount, L"FrameCount", Idle, 0, 2147483647, 100);
    intDef(Id::ImageSizeBytes, L"ImageSizeBytes", RO);
    intDef(Id::SensorHeight, L"SensorHeight", RO);
    intDef(Id::SensorWidth, L"SensorWidth", RO);
    intDef(Id::TimestampClock, L"TimestampClock", RO);
    intDef(Id::TimestampClockFrequency, L"TimestampClockFrequency", RO, 0, 0, kTimestampFrequency);

    floatDef(Id::BytesPerPixel, L"BytesPerPixel", RO);
    floatDef(Id::ExposureTime, L"ExposureTime", Idle, kRowReadTime, kMaxExposureTime, 0.01);
    floatDef(Id::ExternalTriggerDelay, L"ExternalTriggerDelay", Idle, 0, 10, 0);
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

    // The positions match kBinningFactors one to one: index 4 is 8x8 and factor 8.
    enumDef(Id::AOIBinning, L"AOIBinning", Idle, {L"1x1", L"2x2", L"3x3", L"4x4", L"8x8"});
    enumDef(Id::AOILayout, L"AOILayout", Idle, {L"Image"});
    enumDef(Id::AuxiliaryOutSource, L"AuxiliaryOutSource", Any, {L"FireRow1", L"FireRowN", L"FireAll", L"FireAny"});
    // The answer comes from enumIndex, which derives it from the gain setting, so the slot is not
    // read.
    enumDef(Id::BitDepth, L"BitDepth", RO, {L"12 Bit", L"16 Bit"});
    enumDef(Id::CycleMode, L"CycleMode", Idle, {L"Fixed", L"Continuous"});
    enumDef(Id::ElectronicShutteringMode, L"ElectronicShutteringMode", Idle, {L"Rolling", L"Global"});
    enumDef(Id::EventSelector, L"EventSelector", Any,
            {L"ExposureEndEvent", L"ExposureStartEvent", L"BufferOverflowEvent", L"EventsMissedEvent"});
    enumDef(Id::FanSpeed, L"FanSpeed", Any, {L"Off", L"Low", L"On"}, 2);
    enumDef(Id::IOSelector, L"IOSelector", Any, {L"Fire 1", L"Fire N", L"Aux Out 1", L"Arm", L"External Trigger"});
    // The positions match the values of Encoding, because encoding() casts the index.
    enumDef(Id::PixelEncoding, L"PixelEncoding", Idle, {L"Mono12", L"Mono12Packed", L"Mono16", L"Mono32"},
            kEncodingMono16);
    enumDef(Id::PixelReadoutRate, L"PixelReadoutRate", Idle, {L"100 MHz", L"280 MHz"}, 1);
    enumDef(Id::PreAmpGainControl, L"PreAmpGainControl", Idle,
            {L"Gain 1 (11 bit)", L"Gain 2 (11 bit)", L"Gain 3 (11 bit)", L"Gain 4 (11 bit)",
             L"Gain 1 Gain 3 (16 bit)", L"Gain 1 Gain 4 (16 bit)", L"Gain 2 Gain 3 (16 bit)",
             L"Gain 2 Gain 4 (16 bit)"},
            5);
    enumDef(Id::ShutterOutputMode, L"ShutterOutputMode", Any, {L"Open", L"Closed"});
    enumDef(Id::SimplePreAmpGainControl, L"SimplePreAmpGainControl", Idle,
            {L"12-bit (high well capacity)", L"12-bit (low noise)", L"16-bit (low noise & high well capacity)"},
            kGain16Bit);
    enumDef(Id::TemperatureControl, L"TemperatureControl", Any, {L"0.00", L"-10.00", L"-15.00", L"-20.00"});
    // enumIndex reports only the first two of these, depending on whether cooling is on.
    enumDef(Id::TemperatureStatus, L"TemperatureStatus", RO,
            {L"Cooler Off", L"Stabilised", L"Cooling", L"Drift", L"Not Stabilised", L"Fault"});
    enumDef(Id::TriggerMode, L"TriggerMode", Idle,
            {L"Internal", L"Software", L"External", L"External Start", L"External Exposure"});

    common(Id::AcquisitionStart, L"AcquisitionStart", Type::Command, Any);
    common(Id::AcquisitionStop, L"AcquisitionStop", Type::Command, Any);
    common(Id::SoftwareTrigger, L"SoftwareTrigger", Type::Command, Any);
    common(Id::TimestampClockReset, L"TimestampClockReset", Type::Command, Any);

    intDef(Id::DeviceCount, L"DeviceCount", RO);

    for (const Def& def : d) {
      if (def.id == Id::Count) std::abort();  // a feature without its entry
    }
    return d;
  }();
  return table;
}

// Two maps keep camera features off the system handle and DeviceCount off camera handles. The keys
// are views of names in the feature table.
struct Names {
  std::unordered_map<std::wstring_view, const Def*> camera;
  std::unordered_map<std::wstring_view, const Def*> system;
};

const Names& names() {
  static const Names n = [] {
    Names out;
    for (const Def& def : defs()) (def.id == Id::DeviceCount ? out.system : out.camera).emplace(def.name, &def);
    return out;
  }();
  return n;
}

// The value of one feature. Nothing here records which member is meant; the type check in
// SIMCAM_RESOLVE settles that before a slot is read or written.
struct Slot {
  AT_64 i = 0;
  double f = 0;
  bool b = false;
  int e = 0;
};

// The simulator keeps only the pointer and never frees it, so the caller's memory must stay valid
// until WaitBuffer returns the buffer or a flush withdraws it. In queued, size is the capacity the
// caller gave; in filled, it is the number of bytes written.
struct Buffer {
  AT_U8* ptr = nullptr;
  int size = 0;
};

// A buffer taken from the queue for frame `frame`, not yet written; ticks is
// the timestamp clock when the frame fell due.
struct Claim {
  AT_U8* ptr = nullptr;
  std::uint64_t frame = 0;
  AT_64 ticks = 0;
};

// Metadata blocks in the vendor's layout: each block is its data, then a
// 4-byte little-endian block id (CID), then a 4-byte little-endian length
// counting the CID and the data. The image block (CID 0) holds the rows.
constexpr std::uint32_t kImageBlockId = 0;
constexpr std::uint32_t kTimestampBlockId = 1;
constexpr AT_64 kBlockFraming = 8;      // CID and length
constexpr AT_64 kTimestampBlock = 16;   // 8 bytes of ticks and the framing

// Shifts instead of copying memory, so the result does not depend on the host's byte order. The
// value 12 in 4 bytes becomes 0C 00 00 00.
void putLittleEndian(AT_U8* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<AT_U8>(value >> (8 * i));
}

// Appends the framing of the image block (rows of rowsBytes bytes start at
// buffer) and, with timestamp, the timestamp block; returns the bytes written
// after the rows.
AT_64 writeMetadata(AT_U8* buffer, AT_64 rowsBytes, bool timestamp, AT_64 ticks) {
  AT_U8* at = buffer + rowsBytes;
  putLittleEndian(at, kImageBlockId, 4);
  // The length counts the rows and the id, not itself. The default full frame of 11059200 bytes
  // gives 11059204.
  putLittleEndian(at + 4, static_cast<std::uint64_t>(rowsBytes + 4), 4);
  at += kBlockFraming;
  if (timestamp) {
    putLittleEndian(at, static_cast<std::uint64_t>(ticks), 8);
    putLittleEndian(at + 8, kTimestampBlockId, 4);
    putLittleEndian(at + 12, 8 + 4, 4);
    at += kTimestampBlock;
  }
  // This is 8 without a timestamp and 24 with one, the same sum that imageSize adds. The two must
  // change together, or the write would run past a buffer that queueBuffer accepted.
  return at - (buffer + rowsBytes);
}

// 0.01 s is 1082.25 rows, so it becomes 1083 rows, 0.01000692 s. Writing that value back stays at
// 1083, where bare rounding up could give 1084.
double roundExposure(double seconds) {
  // A tolerance, so that writing back a value read back does not move it up a row.
  return std::ceil(seconds / kRowReadTime - 1e-9) * kRowReadTime;
}

// One camera and its acquisition, read and changed under Simulator::mu. It is held by shared_ptr,
// so a call waiting on it or a running producer keeps it alive after the simulator's list has let
// go of it. The producer must be joined before the object dies, since destroying a joinable
// std::thread ends the program.
struct Camera {
  Camera(int i, AT_H h) : index(i), handle(h) {}

  const int index;
  const AT_H handle;
  bool open = false;
  // Set while close() may be waiting with the lock released. open is already false then, and a new
  // Open must be refused until the old buffers are gone.
  bool closing = false;
  std::uint64_t session = 0;  // bumped by every close; ends waits of the old session
  std::array<Slot, kIdCount> slots{};
  // Restarted when the library is initialised and by TimestampClockReset, but not by Open, so
  // ticks run on from one session to the next.
  Clock::time_point clockOrigin = Clock::now();

  // Acquisition. Settings are copied at AcquisitionStart; they cannot
  // change while acquiring anyway.
  bool acquiring = false;
  // Asks the producer to end; buffers already claimed are still written first.
  bool stopRequested = false;
  bool seriesComplete = false;  // a Fixed series has claimed its last frame
  // Lets a thread waiting in stopAcquisition notice that the acquisition it meant to stop has been
  // replaced by a later one.
  std::uint64_t acquisitionSeq = 0;
  // The last frame that fell due, counted from 1, whether or not a buffer was free for it; 0
  // before the first.
  std::uint64_t frameNumber = 0;
  bool fixed = true;
  std::uint64_t frameCount = 0;
  int trigger = kTriggerInternal;
  double frameRate = 10;
  bool metadata = false;           // "MetadataEnable"
  bool metadataTimestamp = false;  // "MetadataTimestamp", when metadata
  Clock::time_point start;
  // Kept between acquisitions and rebuilt only when the geometry changes. It is shared so that a
  // copy in progress can hold its own reference without the lock.
  std::shared_ptr<const FrameRenderer> renderer;

  // Buffers: queued (free), claimed for a frame being made, filled.
  std::deque<Buffer> queued;
  // Oldest first. Several can pile up when software triggers arrive faster than the producer
  // writes.
  std::deque<Claim> claimed;
  std::deque<Buffer> filled;
  std::uint64_t epoch = 0;  // bumped by every flush: a copy in progress is then dropped
  // True while fillNext writes with the lock released. The buffer being written is then in none of
  // the three queues, so clearing them does not reach it.
  bool copying = false;
  // Numbers the copies, so that a flush waiting for one is not held up by the next, which may
  // start before the flush wakes.
  std::uint64_t copyTicket = 0;

  std::thread producer;
  // Turned true under the lock as the producer ends, so a join after that waits only for the
  // thread to return.
  bool producerDone = true;
  std::condition_variable cv;  // every change above is announced here
};

// The whole state of the library. mu guards it and the cameras in it. Methods that take the lock
// as a parameter may release it while they wait, so what was read before such a call may be out of
// date after it.
class Simulator {
 public:
  std::mutex mu;
  bool configured = false;
  // Kept when the environment's text was refused; Load then fails with it until a ResetForTest
  // succeeds.
  base::Error configError;
  Options options;
  // One counter per entry of options.faults, at the same index.
  std::vector<std::uint64_t> faultCounts;
  bool initialised = false;
  std::vector<std::shared_ptr<Camera>> cameras;

  // Drops the old cameras, so these must have been closed and their producers joined before. Fault
  // counting starts again at 0, and camera 2 gets handle 102.
  void configure(Options opts) {
    options = std::move(opts);
    faultCounts.assign(options.faults.size(), 0);
    cameras.clear();
    for (int i = 0; i < options.cameras; ++i) cameras.push_back(std::make_shared<Camera>(i, kFirstCameraHandle + i));
  }

  // Counts the call against every matching fault; the code of the first
  // one that fires, or 0.
  int fault(std::string_view function, const AT_WC* feature) {
    int code = kSuccess;
    for (std::size_t i = 0; i < options.faults.size(); ++i) {
      const Fault& f = options.faults[i];
      if (f.function != function) continue;
      // A fault without a feature matches any call of its function; one with a feature does not
      // match a call that brings none.
      if (!f.feature.empty() && (feature == nullptr || f.wideFeature != std::wstring_view(feature))) continue;
      // Each matching fault counts the call even when another has already fired, so their call
      // numbers do not influence each other. With WaitBuffer@3+=13 the first two calls pass, and
      // the third and those after it return 13.
      const std::uint64_t count = ++faultCounts[i];
      if (code == kSuccess && (count == f.call || (f.andLater && count > f.call))) code = f.code;
    }
    return code;
  }

  std::shared_ptr<Camera> openCamera(AT_H handle) const {
    // Handle 102 is camera 2. A handle below the first one comes out negative and is refused like
    // one past the end.
    const AT_64 i = static_cast<AT_64>(handle) - kFirstCameraHandle;
    if (i < 0 || i >= static_cast<AT_64>(cameras.size()) || !cameras[i]->open) return nullptr;
    return cameras[i];
  }

  // The camera behind handle (not the system handle), or a status.
  int resolveCamera(AT_H handle, std::shared_ptr<Camera>& cam) const {
    if (!initialised) return kNotInitialised;
    cam = openCamera(handle);
    return cam ? kSuccess : kInvalidHandle;
  }

  // The feature on handle; cam stays empty on the system handle.
  int resolve(AT_H handle, const AT_WC* feature, std::shared_ptr<Camera>& cam, const Def*& def) const {
    if (!initialised) return kNotInitialised;
    if (handle != AT_HANDLE_SYSTEM) {
      cam = openCamera(handle);
      if (!cam) return kInvalidHandle;
    }
    // The handle is judged before the name, so a bad handle together with a null name reports the
    // handle.
    if (feature == nullptr) return kNullFeature;
    def = lookup(handle, feature);
    return def ? kSuccess : kNotImplemented;
  }

  static const Def* lookup(AT_H handle, const AT_WC* feature) {
    // Because camera features are unknown on the system handle, code that has resolved any feature
    // other than DeviceCount can count on cam being set.
    const auto& map = handle == AT_HANDLE_SYSTEM ? names().system : names().camera;
    const auto it = map.find(std::wstring_view(feature));
    return it == map.end() ? nullptr : it->second;
  }

  // --- feature values -------------------------------------------------

  void resetFeatures(Camera& c) const {
    for (const Def& def : defs()) {
      Slot& s = c.slots[idx(def.id)];
      s = Slot{def.intDefault, def.floatDefault, def.boolDefault, def.enumDefault};
    }
    c.slots[idx(Id::ExposureTime)].f = roundExposure(defs()[idx(Id::ExposureTime)].floatDefault);
    // Has to follow the loop, which puts the binning back to 1x1; before it, the area would be
    // divided by the binning of the last session.
    resetArea(c);
  }

  // The whole binned sensor.
  void resetArea(Camera& c) const {
    // The remainder is lost: binning 3 turns 2560 × 2160 into 853 × 720.
    const int bin = binning(c);
    c.slots[idx(Id::AOIWidth)].i = options.width / bin;
    c.slots[idx(Id::AOIHeight)].i = options.height / bin;
    c.slots[idx(Id::AOILeft)].i = 1;
    c.slots[idx(Id::AOITop)].i = 1;
  }

  // The index is not checked here. setEnumIndex and setEnumString store only positions inside the
  // option list, and the default is one too.
  static int binning(const Camera& c) { return kBinningFactors[c.slots[idx(Id::AOIBinning)].e]; }
  static Encoding encoding(const Camera& c) { return static_cast<Encoding>(c.slots[idx(Id::PixelEncoding)].e); }

  FrameGeometry geometry(const Camera& c) const {
    return FrameGeometry{static_cast<int>(c.slots[idx(Id::AOIWidth)].i), static_cast<int>(c.slots[idx(Id::AOIHeight)].i),
                         encoding(c), options.rowPadding};
  }
  // Padding follows each row, the last one included. 2560 pixels of Mono16 with a padding of 64
  // give 5184.
  AT_64 stride(const Camera& c) const {
    return static_cast<AT_64>(PackedRowBytes(static_cast<std::size_t>(c.slots[idx(Id::AOIWidth)].i), encoding(c))) +
           options.rowPadding;
  }
  // The rows, plus the metadata blocks' framing when metadata is enabled.
  AT_64 imageSize(const Camera& c) const {
    AT_64 size = stride(c) * c.slots[idx(Id::AOIHeight)].i;
    // MetadataTimestamp alone adds nothing. The default full frame takes 11059200 bytes, 11059208
    // with metadata and 11059224 with the timestamp as well.
    if (c.slots[idx(Id::MetadataEnable)].b) {
      size += kBlockFraming + (c.slots[idx(Id::MetadataTimestamp)].b ? kTimestampBlock : 0);
    }
    return size;
  }

  AT_64 intValue(const Camera* c, Id id) const {
    switch (id) {
      // Answered from the options without following c, which is null on the system handle.
      case Id::DeviceCount:
        return options.cameras;
      case Id::SensorWidth:
        return options.width;
      case Id::SensorHeight:
        return options.height;
      case Id::AOIHBin:
      case Id::AOIVBin:
        return binning(*c);
      case Id::AOIStride:
        return stride(*c);
      case Id::ImageSizeBytes:
        return imageSize(*c);
      case Id::TimestampClock: {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c->clockOrigin).count();
        return ns / (1'000'000'000 / kTimestampFrequency);
      }
      default:
        return c->slots[idx(id)].i;
    }
  }

  std::pair<AT_64, AT_64> intRange(const Camera* c, const Def& def) const {
    // Minimum and maximum of a read-only feature are both its current value. DeviceCount leaves
    // here, before c is followed.
    if (def.access == Access::ReadOnly) {
      const AT_64 v = intValue(c, def.id);
      return {v, v};
    }
    const auto& s = c->slots;
    const AT_64 bin = binning(*c);
    switch (def.id) {
      // The area must stay on the sensor: (left - 1) + width × bin <= sensor width.
      case Id::AOIWidth:
        // The start counts sensor pixels, the width binned ones. With left 101 and binning 2 on
        // 2560 pixels the limit is (2560 - 100) / 2 = 1230. To go wider, a caller has to move the
        // start first.
        return {1, (options.width - (s[idx(Id::AOILeft)].i - 1)) / bin};
      case Id::AOIHeight:
        return {1, (options.height - (s[idx(Id::AOITop)].i - 1)) / bin};
      case Id::AOILeft:
        // Depends on the present width: 1000 at binning 2 leaves 1 .. 561, and a full-width area
        // leaves only 1.
        return {1, options.width - s[idx(Id::AOIWidth)].i * bin + 1};
      case Id::AOITop:
        return {1, options.height - s[idx(Id::AOIHeight)].i * bin + 1};
      default:
        return {def.intMin, def.intMax};
    }
  }

  double floatValue(const Camera* c, Id id) const {
    switch (id) {
      case Id::BytesPerPixel:
        switch (encoding(*c)) {
          case Encoding::Mono12Packed:
            return 1.5;
          case Encoding::Mono32:
            return 4;
          default:
            return 2;
        }
      case Id::ReadoutTime:
        // A binned row costs the time of all the sensor rows under it: 1080 rows at binning 2 take
        // as long as 2160 unbinned ones, 0.0199584 s.
        return static_cast<double>(c->slots[idx(Id::AOIHeight)].i * binning(*c)) * kRowReadTime;
      case Id::SensorTemperature:
        // The temperature jumps with the cooling switch; no cooling-down phase is simulated.
        return c->slots[idx(Id::SensorCooling)].b ? c->slots[idx(Id::TargetSensorTemperature)].f
                                                  : kUncooledTemperature;
      case Id::MaxInterfaceTransferRate:
        // Bandwidth over image size, with a cap: 4e9 / 11059200 is about 361.7 for the default
        // full frame. Width and height are at least 1, so the divisor is not 0.
        return std::min(kMaxFrameRate, kInterfaceBytesPerSecond / static_cast<double>(imageSize(*c)));
      default:
        return c->slots[idx(id)].f;
    }
  }

  std::pair<double, double> floatRange(const Camera* c, const Def& def) const {
    if (def.access == Access::ReadOnly) {
      const double v = floatValue(c, def.id);
      return {v, v};
    }
    if (def.id == Id::FrameRate) {
      // The default exposure, kept as 0.01000692 s, puts the top at about 99.93 frames per second.
      return {kMinFrameRate, std::min(kMaxFrameRate, 1 / c->slots[idx(Id::ExposureTime)].f)};
    }
    return {def.floatMin, def.floatMax};
  }

  bool boolValue(const Camera* c, Id id) const {
    // The running state is a member of the camera; the slot of this feature is not updated.
    if (id == Id::CameraAcquiring) return c->acquiring;
    return c->slots[idx(id)].b;
  }

  int enumIndex(const Camera* c, Id id) const {
    switch (id) {
      case Id::BitDepth:
        // Follows SimplePreAmpGainControl only; PreAmpGainControl has no effect on it.
        return c->slots[idx(Id::SimplePreAmpGainControl)].e == kGain16Bit ? 1 : 0;
      case Id::TemperatureStatus:
        return c->slots[idx(Id::SensorCooling)].b ? 1 : 0;
      default:
        return c->slots[idx(id)].e;
    }
  }

  // Binning by more pixels than the sensor has is not on offer.
  bool enumAvailable(Id id, int index) const {
    if (id != Id::AOIBinning) return true;
    // Each side must hold at least one binned pixel, which keeps resetArea from producing a width
    // or height of 0. A sensor 6 pixels wide has no 8x8.
    return kBinningFactors[index] <= options.width && kBinningFactors[index] <= options.height;
  }

  void setEnum(Camera& c, Id id, int index) const {
    c.slots[idx(id)].e = index;
    // The binning is stored first because resetArea reads it. An area chosen earlier is lost, so
    // callers set the binning before the area.
    if (id == Id::AOIBinning) resetArea(c);
  }

  std::wstring stringValue(const Camera& c, Id id) const {
    switch (id) {
      case Id::CameraModel:
        return L"Simulated sCMOS";
      case Id::CameraName:
        return L"Simulated Camera";
      case Id::SerialNumber:
        return base::Utf8ToWide(fmt::format("SIM-{:04d}", c.index));
      case Id::ControllerID:
        return base::Utf8ToWide(fmt::format("SIM-CTRL-{:04d}", c.index));
      case Id::FirmwareVersion:
        return L"1.0.0";
      case Id::InterfaceType:
        return L"Simulated USB3";
      default:
        return L"";
    }
  }

  // 0 when def may be written now.
  static int writable(const Camera* c, const Def& def) {
    // Tested before c is followed, since DeviceCount arrives here without a camera.
    if (def.access == Access::ReadOnly) return kReadOnly;
    if (def.access == Access::WhileIdle && c->acquiring) return kNotWritable;
    return kSuccess;
  }

  // The commands are declared writable at any time, so the two that depend on the camera's state
  // are picked out here. AcquisitionStop and TimestampClockReset take the default path.
  static bool writableNow(const Camera* c, const Def& def) {
    switch (def.id) {
      case Id::AcquisitionStart:
        return !c->acquiring;
      case Id::SoftwareTrigger:
        return c->slots[idx(Id::TriggerMode)].e == kTriggerSoftware;
      default:
        return writable(c, def) == kSuccess;
    }
  }

  // --- acquisition -----------------------------------------------------

  // Under the lock: the next frame falls due now.
  static void claimFrame(Camera& c) {
    // The number is used up even when no buffer is free, so a receiver can see the gap: if frame 5
    // is lost, it gets 4 and then 6.
    const std::uint64_t n = ++c.frameNumber;
    if (!c.queued.empty()) {
      // The clock is read at the claim, not after the copy, so the ticks do not include the time
      // the write takes.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.clockOrigin).count();
      c.claimed.push_back(Claim{c.queued.front().ptr, n, ns / (1'000'000'000 / kTimestampFrequency)});
      c.queued.pop_front();
    }
    // Otherwise the frame is lost; its number stays used.
    if (c.fixed && n >= c.frameCount) c.seriesComplete = true;
  }

  // Writes the oldest claimed buffer without holding the lock; a flush in
  // the meantime withdraws it, and waits for the copy to end.
  static void fillNext(std::unique_lock<std::mutex>& lock, Camera& c) {
    const Claim claim = c.claimed.front();
    c.claimed.pop_front();
    c.copying = true;
    ++c.copyTicket;
    // What the write needs is copied before unlocking. The local shared_ptr keeps the renderer
    // alive for the copy, whatever happens to the camera's own.
    const std::uint64_t epoch = c.epoch;
    const std::shared_ptr<const FrameRenderer> renderer = c.renderer;
    const bool metadata = c.metadata;
    const bool timestamp = c.metadataTimestamp;
    lock.unlock();
    renderer->Render(claim.ptr, claim.frame);
    AT_64 size = static_cast<AT_64>(renderer->imageSize());
    // The blocks start right after the rows. Room for them was checked by queueBuffer and again by
    // startAcquisition.
    if (metadata) size += writeMetadata(claim.ptr, size, timestamp, claim.ticks);
    lock.lock();
    c.copying = false;
    // A changed epoch means that a flush withdrew the buffer during the write, so it is not handed
    // out. The size fits an int: sides of at most 16384 at 4 bytes per pixel and 4096 of padding
    // need about 1.14e9 bytes, below 2^31.
    if (epoch == c.epoch) c.filled.push_back(Buffer{claim.ptr, static_cast<int>(size)});
    c.cv.notify_all();
  }

  static Clock::duration frameTime(std::uint64_t n, double rate) {
    // Frame 3 at 10 frames per second gives 0.3 s. Starting from the frame number each time,
    // instead of adding intervals, keeps rounding from building up.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(n) / rate));
  }

  // The producer thread of one acquisition. Frame n of the internal
  // trigger falls due at start + n / FrameRate, so late wake-ups never
  // accumulate into drift.
  void produce(std::shared_ptr<Camera> cam) {
    Camera& c = *cam;
    std::unique_lock lock(mu);
    for (;;) {
      // Claims come before the end conditions, so a stop or the end of a series does not lose
      // frames already claimed, and the loop ends with claimed empty.
      if (!c.claimed.empty()) {
        fillNext(lock, c);
        continue;
      }
      if (c.stopRequested || c.seriesComplete) break;
      if (c.trigger == kTriggerInternal) {
        const Clock::time_point due = c.start + frameTime(c.frameNumber + 1, c.frameRate);
        // wait_until gives false when the time comes without a stop. If due has already passed it
        // does not wait, so a late producer takes the overdue frames one after another, writing
        // each before it claims the next.
        if (!c.cv.wait_until(lock, due, [&] { return c.stopRequested; })) claimFrame(c);
      } else if (c.trigger == kTriggerSoftware) {
        // The SoftwareTrigger command claims the frame itself; the producer wakes only to write it
        // or to end.
        c.cv.wait(lock, [&] { return c.stopRequested || c.seriesComplete || !c.claimed.empty(); });
      } else {
        c.cv.wait(lock, [&] { return c.stopRequested; });  // nothing triggers an external camera here
      }
    }
    // Reached as well when a Fixed series ends by itself, so settings become writable again
    // without an AcquisitionStop.
    c.acquiring = false;
    c.producerDone = true;
    c.cv.notify_all();
  }

  int startAcquisition(const std::shared_ptr<Camera>& cam) {
    Camera& c = *cam;
    if (c.acquiring) return kNotWritable;
    // acquiring was cleared under the lock, which the producer has released since, so the thread
    // no longer needs the lock held here and the join cannot deadlock.
    if (c.producer.joinable()) c.producer.join();  // a series that ended by itself
    const FrameGeometry g = geometry(c);
    const AT_64 size = imageSize(c);
    // Geometry may have grown since a buffer was queued: never write past its end.
    for (const Buffer& b : c.queued) {
      // No acquisition setting has been changed yet, so the caller can flush, queue larger buffers
      // and start again.
      if (b.size < size) return kInvalidSize;
    }
    try {
      // The precomputed rows depend on the geometry alone, so a start with other rates or counts
      // reuses them. If the allocation fails, the old renderer stays in place.
      if (!c.renderer || c.renderer->geometry() != g) c.renderer = std::make_shared<const FrameRenderer>(g);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    const auto& s = c.slots;
    // Changed before the new producer exists, so a thread still waiting to stop the previous
    // acquisition sees that it is over.
    ++c.acquisitionSeq;
    c.frameNumber = 0;
    c.stopRequested = false;
    c.seriesComplete = false;
    c.fixed = s[idx(Id::CycleMode)].e == kCycleFixed;
    c.frameCount = static_cast<std::uint64_t>(s[idx(Id::FrameCount)].i);
    c.trigger = s[idx(Id::TriggerMode)].e;
    c.frameRate = s[idx(Id::FrameRate)].f;
    c.metadata = s[idx(Id::MetadataEnable)].b;
    c.metadataTimestamp = c.metadata && s[idx(Id::MetadataTimestamp)].b;
    c.start = Clock::now();
    if (c.fixed && c.frameCount == 0) return kSuccess;  // an empty series is over at once
    // Set before the thread is made. The producer first needs the lock that the caller holds, so
    // it enters its loop only after this start has finished.
    c.acquiring = true;
    c.producerDone = false;
    try {
      // The captured copy of cam keeps the camera alive for as long as the thread uses it.
      c.producer = std::thread([this, cam] { produce(cam); });
    } catch (const std::exception&) {
      // Without this the camera would look busy, and the next start would be refused.
      c.acquiring = false;
      c.producerDone = true;
      return kNoMemory;
    }
    return kSuccess;
  }

  // Returns once the acquisition's producer has ended, so nothing is
  // written after it (a frame already being written is finished first).
  void stopAcquisition(std::unique_lock<std::mutex>& lock, Camera& c) {
    // There is no thread to wait for: none was started, or it has been joined already.
    if (!c.producer.joinable()) {
      c.acquiring = false;
      return;
    }
    const std::uint64_t seq = c.acquisitionSeq;
    c.stopRequested = true;
    c.cv.notify_all();
    // The wait releases the lock, which the producer needs to finish. The sequence number covers
    // another thread that stops and restarts the camera before this one wakes; producerDone would
    // then be false again for the new producer.
    c.cv.wait(lock, [&] { return c.producerDone || c.acquisitionSeq != seq; });
    // Another thread may have joined it and started a new acquisition meanwhile.
    if (c.acquisitionSeq == seq) {
      // Another thread stopping the same acquisition may have joined it first, and joining twice
      // is an error.
      if (c.producer.joinable()) c.producer.join();  // it only has to return
      c.acquiring = false;
    }
  }

  // Withdraws every buffer; returns once a copy in progress has ended.
  static void flush(std::unique_lock<std::mutex>& lock, Camera& c) {
    c.queued.clear();
    c.claimed.clear();
    c.filled.clear();
    // Marks a buffer that is being written as withdrawn; fillNext compares the number when its
    // copy is done.
    ++c.epoch;
    if (c.copying) {
      // Waits for this one copy only. Once flush returns, the caller may reuse or free the memory,
      // which is why it cannot return while a write is still running.
      const std::uint64_t ticket = c.copyTicket;
      c.cv.wait(lock, [&] { return !c.copying || c.copyTicket != ticket; });
    }
  }

  void close(std::unique_lock<std::mutex>& lock, Camera& c) {
    // Refuse other calls on the handle (and a new Open) while stopping.
    c.open = false;
    c.closing = true;
    // WaitBuffer calls of the old session see the new number and return an invalid handle, even if
    // the camera is opened again before they wake.
    ++c.session;
    c.cv.notify_all();
    // The producer ends first and the flush then drops what it filled. The other way round, the
    // producer could still add to filled after the flush.
    stopAcquisition(lock, c);
    flush(lock, c);
    c.closing = false;
    c.cv.notify_all();
  }

  // Closing releases the lock while producers end, so another thread may
  // open or close a camera meanwhile: repeat until a pass finds nothing.
  void closeAll(std::unique_lock<std::mutex>& lock) {
    for (bool again = true; again;) {
      again = false;
      const auto all = cameras;  // the vector may be replaced while unlocked
      for (const auto& cam : all) {
        // Another thread is in the middle of closing this camera, so wait for it instead of
        // starting a second close.
        if (cam->closing) {
          cam->cv.wait(lock, [&] { return !cam->closing; });
          again = true;
        } else if (cam->open) {
          close(lock, *cam);
          again = true;
        } else {
          stopAcquisition(lock, *cam);  // joins a producer that ended by itself
        }
      }
    }
  }
};

Simulator& sim() {
  // Never destroyed: producer threads may still run while the process exits.
  static Simulator* const instance = new Simulator();
  return *instance;
}

// Copies text and its terminating zero into out[0 .. length).
int copyText(std::wstring_view text, AT_WC* out, int length) {
  if (out == nullptr) return kNullString;
  // The terminator needs room too: a text of 4 characters needs a length of 5. Nothing is written
  // when it does not fit.
  if (length <= 0 || static_cast<std::size_t>(length) <= text.size()) return kExceededMaxStringLength;
  text.copy(out, text.size());
  out[text.size()] = L'\0';
  return kSuccess;
}

// --- the AT_* functions ---------------------------------------------------

// Every function counts itself against the faults first, under the lock.
#define SIMCAM_ENTER(function, feature)     \
  Simulator& s = sim();                     \
  std::unique_lock lock(s.mu);              \
  if (int fault = s.fault(function, feature)) return fault

int initialiseLibrary() {
  SIMCAM_ENTER("InitialiseLibrary", nullptr);
  // A repeated call succeeds and leaves the clocks and any open cameras alone.
  if (!s.initialised) {
    s.initialised = true;
    const auto now = Clock::now();
    for (const auto& cam : s.cameras) cam->clockOrigin = now;
  }
  return kSuccess;
}

int finaliseLibrary() {
  SIMCAM_ENTER("FinaliseLibrary", nullptr);
  if (!s.initialised) return kNotInitialised;
  s.closeAll(lock);
  s.initialised = false;
  return kSuccess;
}

int openCamera(int cameraIndex, AT_H* handle) {
  SIMCAM_ENTER("Open", nullptr);
  if (!s.initialised) return kNotInitialised;
  if (handle == nullptr) return kNullHandle;
  if (cameraIndex < 0 || cameraIndex >= static_cast<int>(s.cameras.size())) return kOutOfRange;
  Camera& c = *s.cameras[cameraIndex];
  if (c.open || c.closing) return kDeviceInUse;
  s.stopAcquisition(lock, c);  // joins a series that ended by itself before the reset
  // Settings do not carry over from one session to the next.
  s.resetFeatures(c);
  c.open = true;
  *handle = c.handle;
  return kSuccess;
}

int closeCamera(AT_H handle) {
  SIMCAM_ENTER("Close", nullptr);
  std::shared_ptr<Camera> cam;
  if (int status = s.resolveCamera(handle, cam)) return status;
  s.close(lock, *cam);
  return kSuccess;
}

// The flag queries.
enum class Flag { Implemented, Readable, Writable, ReadOnly };

int flag(Flag which, std::string_view function, AT_H handle, const AT_WC* feature, AT_BOOL* out) {
  SIMCAM_ENTER(function, feature);
  std::shared_ptr<Camera> cam;
  const Def* def = nullptr;
  const int status = s.resolve(handle, feature, cam, def);
  // An unknown feature is let through for now, because IsImplemented answers it with false and not
  // with an error. A null out is also reported ahead of it.
  if (status != kSuccess && status != kNotImplemented) return status;
  // Indexed by Flag, so the order must follow that enum and not the numbers of the codes.
  static constexpr std::array<int, 4> kNullCodes{kNullImplementedVar, kNullReadableVar, kNullWritableVar,
                                                 kNullReadOnlyVar};
  if (out == nullptr) return kNullCodes[static_cast<int>(which)];
  if (which == Flag::Implemented) {
    *out = def != nullptr;
    return kSuccess;
  }
  if (status != kSuccess) return status;
  switch (which) {
    case Flag::Readable:
      *out = 1;
      break;
    case Flag::Writable:
      *out = def->access != Access::ReadOnly && cam && s.writableNow(cam.get(), *def);
      break;
    default:
      *out = def->access == Access::ReadOnly;
      break;
  }
  return kSuccess;
}

int isImplemented(AT_H h, const AT_WC* f, AT_BOOL* v) { return flag(Flag::Implemented, "IsImplemented", h, f, v); }
int isReadable(AT_H h, const AT_WC* f, AT_BOOL* v) { return flag(Flag::Readable, "IsReadable", h, f, v); }
int isWritable(AT_H h, const AT_WC* f, AT_BOOL* v) { return flag(Flag::Writable, "IsWritable", h, f, v); }
int isReadOnly(AT_H h, const AT_WC* f, AT_BOOL* v) { return flag(Flag::ReadOnly, "IsReadOnly", h, f, v); }

// Resolves a feature of the given type, or returns the status.
#define SIMCAM_RESOLVE(wanted)                                           \
  std::shared_ptr<Camera> cam;                                           \
  const Def* def = nullptr;                                              \
  if (int status = s.resolve(handle, feature, cam, def)) return status;  \
  if (def->type != (wanted)) return kNotImplemented

// Selects which of three queries getInt and getFloat answer, and with it the code for a null out.
enum class Bound { Value, Min, Max };

int getInt(Bound bound, std::string_view function, AT_H handle, const AT_WC* feature, AT_64* out) {
  SIMCAM_ENTER(function, feature);
  SIMCAM_RESOLVE(Type::Int);
  if (out == nullptr) return bound == Bound::Min ? kNullMinValue : bound == Bound::Max ? kNullMaxValue : kNullValue;
  if (bound == Bound::Value) {
    *out = s.intValue(cam.get(), def->id);
  } else {
    const auto [min, max] = s.intRange(cam.get(), *def);
    *out = bound == Bound::Min ? min : max;
  }
  return kSuccess;
}

int getIntValue(AT_H h, const AT_WC* f, AT_64* v) { return getInt(Bound::Value, "GetInt", h, f, v); }
int getIntMin(AT_H h, const AT_WC* f, AT_64* v) { return getInt(Bound::Min, "GetIntMin", h, f, v); }
int getIntMax(AT_H h, const AT_WC* f, AT_64* v) { return getInt(Bound::Max, "GetIntMax", h, f, v); }

int setInt(AT_H handle, const AT_WC* feature, AT_64 value) {
  SIMCAM_ENTER("SetInt", feature);
  SIMCAM_RESOLVE(Type::Int);
  // Comes before the range, so a geometry feature written during an acquisition reports that it is
  // not writable, whatever the value. DeviceCount is turned away here too, before its null cam is
  // used.
  if (int status = s.writable(cam.get(), *def)) return status;
  const auto [min, max] = s.intRange(cam.get(), *def);
  if (value < min || value > max) return kOutOfRange;
  // Each single write leaves the area on the sensor, so moving and resizing must be ordered such
  // that every step is valid by itself.
  cam->slots[idx(def->id)].i = value;
  return kSuccess;
}

int getFloat(Bound bound, std::string_view function, AT_H handle, const AT_WC* feature, double* out) {
  SIMCAM_ENTER(function, feature);
  SIMCAM_RESOLVE(Type::Float);
  if (out == nullptr) return bound == Bound::Min ? kNullMinValue : bound == Bound::Max ? kNullMaxValue : kNullValue;
  if (bound == Bound::Value) {
    *out = s.floatValue(cam.get(), def->id);
  } else {
    const auto [min, max] = s.floatRange(cam.get(), *def);
    *out = bound == Bound::Min ? min : max;
  }
  return kSuccess;
}

int getFloatValue(AT_H h, const AT_WC* f, double* v) { return getFloat(Bound::Value, "GetFloat", h, f, v); }
int getFloatMin(AT_H h, const AT_WC* f, double* v) { return getFloat(Bound::Min, "GetFloatMin", h, f, v); }
int getFloatMax(AT_H h, const AT_WC* f, double* v) { return getFloat(Bound::Max, "GetFloatMax", h, f, v); }

int setFloat(AT_H handle, const AT_WC* feature, double value) {
  SIMCAM_ENTER("SetFloat", feature);
  SIMCAM_RESOLVE(Type::Float);
  if (int status = s.writable(cam.get(), *def)) return status;
  const auto [min, max] = s.floatRange(cam.get(), *def);
  // The top of the frame-rate range is computed (1 / ExposureTime): allow
  // for a caller computing it in another order.
  const double top = def->id == Id::FrameRate ? max * (1 + 1e-12) : max;
  // The smallest exposure is one row time; a value a hair below it still rounds up to one row.
  const double bottom = def->id == Id::ExposureTime ? min * (1 - 1e-12) : min;
  if (!(value >= bottom && value <= top)) return kOutOfRange;  // NaN too
  auto& slots = cam->slots;
  if (def->id == Id::ExposureTime) {
    const double exposure = roundExposure(value);
    slots[idx(Id::ExposureTime)].f = exposure;
    // A longer exposure lowers the frame rate, as on a real camera.
    double& rate = slots[idx(Id::FrameRate)].f;
    // Keeps the stored rate inside the range that floatRange gives from now on. At 10 frames per
    // second, an exposure of 0.25 s lowers the rate to just under 4. A shorter exposure later does
    // not raise it again.
    if (rate * exposure > 1) rate = 1 / exposure;
  } else {
    slots[idx(def->id)].f = value;
  }
  return kSuccess;
}

int setBool(AT_H handle, const AT_WC* feature, AT_BOOL value) {
  SIMCAM_ENTER("SetBool", feature);
  SIMCAM_RESOLVE(Type::Bool);
  if (int status = s.writable(cam.get(), *def)) return status;
  // A negative value counts as false.
  cam->slots[idx(def->id)].b = value > 0;
  return kSuccess;
}

int getBool(AT_H handle, const AT_WC* feature, AT_BOOL* out) {
  SIMCAM_ENTER("GetBool", feature);
  SIMCAM_RESOLVE(Type::Bool);
  if (out == nullptr) return kNullValue;
  *out = s.boolValue(cam.get(), def->id);
  return kSuccess;
}

int setEnumIndex(AT_H handle, const AT_WC* feature, int value) {
  SIMCAM_ENTER("SetEnumIndex", feature);
  SIMCAM_RESOLVE(Type::Enum);
  if (int status = s.writable(cam.get(), *def)) return status;
  // Has to precede enumAvailable, which uses the index unchecked.
  if (value < 0 || value >= static_cast<int>(def->options.size())) return kOutOfRange;
  if (!s.enumAvailable(def->id, value)) return kIndexNotAvailable;
  s.setEnum(*cam, def->id, value);
  return kSuccess;
}

int setEnumString(AT_H handle, const AT_WC* feature, const AT_WC* text) {
  SIMCAM_ENTER("SetEnumString", feature);
  SIMCAM_RESOLVE(Type::Enum);
  if (text == nullptr) return kNullString;
  if (int status = s.writable(cam.get(), *def)) return status;
  const std::wstring_view wanted(text);
  for (int i = 0; i < static_cast<int>(def->options.size()); ++i) {
    // The text must match exactly, case and spaces included.
    if (def->options[i] != wanted) continue;
    // An option that exists but does not suit this sensor gets its own code, apart from a text
    // that is in no list.
    if (!s.enumAvailable(def->id, i)) return kStringNotAvailable;
    s.setEnum(*cam, def->id, i);
    return kSuccess;
  }
  return kStringNotImplemented;
}

int getEnumIndex(AT_H handle, const AT_WC* feature, int* out) {
  SIMCAM_ENTER("GetEnumIndex", feature);
  SIMCAM_RESOLVE(Type::Enum);
  if (out == nullptr) return kNullValue;
  *out = s.enumIndex(cam.get(), def->id);
  return kSuccess;
}

int getEnumCount(AT_H handle, const AT_WC* feature, int* out) {
  SIMCAM_ENTER("GetEnumCount", feature);
  SIMCAM_RESOLVE(Type::Enum);
  if (out == nullptr) return kNullCountVar;
  *out = static_cast<int>(def->options.size());
  return kSuccess;
}

int isEnumIndexAvailable(AT_H handle, const AT_WC* feature, int index, AT_BOOL* out) {
  SIMCAM_ENTER("IsEnumIndexAvailable", feature);
  SIMCAM_RESOLVE(Type::Enum);
  if (out == nullptr) return kNullIsAvailableVar;
  if (index < 0 || index >= static_cast<int>(def->options.size())) return kOutOfRange;
  *out = s.enumAvailable(def->id, index);
  return kSuccess;
}

int isEnumIndexImplemented(AT_H handle, const AT_WC* feature, int index, AT_BOOL* out) {
  SIMCAM_ENTER("IsEnumIndexImplemented", feature);
  SIMCAM_RESOLVE(Type::Enum);
  if (out == nullptr) return kNullImplementedVar;
  // Being in the list is enough to be implemented; isEnumIndexAvailable tells whether this sensor
  // offers the option.
  if (index < 0 || index >= static_cast<int>(def->options.size())) return kOutOfRange;
  *out = 1;
  return kSuccess;
}

int getEnumStringByIndex(AT_H handle, const AT_WC* feature, int index, AT_WC* text, int length) {
  SIMCAM_ENTER("GetEnumStringByIndex", feature);
  SIMCAM_RESOLVE(Type::Enum);
  if (index < 0 || index >= static_cast<int>(def->options.size())) return kOutOfRange;
  return copyText(def->options[index], text, length);
}

int command(AT_H handle, const AT_WC* feature) {
  SIMCAM_ENTER("Command", feature);
  SIMCAM_RESOLVE(Type::Command);
  Camera& c = *cam;
  switch (def->id) {
    case Id::AcquisitionStart:
      // Takes the shared_ptr, not the reference, because the producer keeps a copy of it.
      return s.startAcquisition(cam);
    case Id::AcquisitionStop:
      s.stopAcquisition(lock, c);
      return kSuccess;
    case Id::SoftwareTrigger:
      if (c.slots[idx(Id::TriggerMode)].e != kTriggerSoftware) return kNotWritable;
      // The frame is taken (or lost) at the trigger; the producer writes it.
      if (c.acquiring && !c.seriesComplete && !c.stopRequested) {
        // Claiming here and not in the producer makes two quick triggers count as two frames, even
        // while a copy is running.
        s.claimFrame(c);
        c.cv.notify_all();
      }
      // A trigger outside a running acquisition succeeds without effect.
      return kSuccess;
    case Id::TimestampClockReset:
      c.clockOrigin = Clock::now();
      return kSuccess;
    default:
      return kNotImplemented;
  }
}

int setString(AT_H handle, const AT_WC* feature, const AT_WC* text) {
  SIMCAM_ENTER("SetString", feature);
  SIMCAM_RESOLVE(Type::String);
  if (text == nullptr) return kNullString;
  return kReadOnly;  // every text of this camera is a fact about it
}

int getString(AT_H handle, const AT_WC* feature, AT_WC* text, int length) {
  SIMCAM_ENTER("GetString", feature);
  SIMCAM_RESOLVE(Type::String);
  return copyText(s.stringValue(*cam, def->id), text, length);
}

int queueBuffer(AT_H handle, AT_U8* ptr, int size) {
  SIMCAM_ENTER("QueueBuffer", nullptr);
  std::shared_ptr<Camera> cam;
  if (int status = s.resolveCamera(handle, cam)) return status;
  if (ptr == nullptr) return kNullQueuePtr;
  // Measured against the present settings. startAcquisition checks again, because the image may
  // grow while the camera is idle; during an acquisition the settings behind the size are locked.
  if (size < s.imageSize(*cam)) return kInvalidSize;
  if (reinterpret_cast<std::uintptr_t>(ptr) % 8 != 0) return kInvalidAlignment;
  // Nobody needs waking: the producer does not wait for buffers but loses a frame that finds none
  // queued.
  cam->queued.push_back(Buffer{ptr, size});
  return kSuccess;
}

int waitBuffer(AT_H handle, AT_U8** ptr, int* size, unsigned int timeout) {
  SIMCAM_ENTER("WaitBuffer", nullptr);
  std::shared_ptr<Camera> cam;
  if (int status = s.resolveCamera(handle, cam)) return status;
  if (ptr == nullptr) return kNullWaitPtr;
  if (size == nullptr) return kNullPtrSize;
  Camera& c = *cam;
  // Remembered before the wait, because a close and a new Open may both happen during it, and open
  // would then look unchanged.
  const std::uint64_t session = c.session;
  const auto ready = [&] { return !c.filled.empty() || c.session != session; };
  if (timeout == kInfinite) {
    c.cv.wait(lock, ready);
  } else {
    // A timeout of 0 only looks at what is already filled.
    c.cv.wait_for(lock, std::chrono::milliseconds(timeout), ready);
  }
  // Tested before filled, since a buffer found there may belong to a later session.
  if (c.session != session) return kInvalidHandle;  // closed while waiting
  if (c.filled.empty()) return kTimedOut;
  *ptr = c.filled.front().ptr;
  *size = c.filled.front().size;
  // The buffer leaves the simulator here and must be queued again to be reused. One producer
  // writes the claims in order, so buffers come out in frame order.
  c.filled.pop_front();
  return kSuccess;
}

int flushBuffers(AT_H handle) {
  SIMCAM_ENTER("Flush", nullptr);
  std::shared_ptr<Camera> cam;
  if (int status = s.resolveCamera(handle, cam)) return status;
  // A running acquisition goes on and loses its frames until new buffers are queued.
  s.flush(lock, *cam);
  return kSuccess;
}

#undef SIMCAM_RESOLVE
#undef SIMCAM_ENTER

// Designated initialisers must follow the order in which AtcoreTable declares its members.
constexpr AtcoreTable kTable{
    .InitialiseLibrary = initialiseLibrary,
    .FinaliseLibrary = finaliseLibrary,
    .Open = openCamera,
    .Close = closeCamera,
    .IsImplemented = isImplemented,
    .IsReadable = isReadable,
    .IsWritable = isWritable,
    .IsReadOnly = isReadOnly,
    .SetInt = setInt,
    .GetInt = getIntValue,
    .GetIntMax = getIntMax,
    .GetIntMin = getIntMin,
    .SetFloat = setFloat,
    .GetFloat = getFloatValue,
    .GetFloatMax = getFloatMax,
    .GetFloatMin = getFloatMin,
    .SetBool = setBool,
    .GetBool = getBool,
    .SetEnumIndex = setEnumIndex,
    .SetEnumString = setEnumString,
    .GetEnumIndex = getEnumIndex,
    .GetEnumCount = getEnumCount,
    .IsEnumIndexAvailable = isEnumIndexAvailable,
    .IsEnumIndexImplemented = isEnumIndexImplemented,
    .GetEnumStringByIndex = getEnumStringByIndex,
    .Command = command,
    .SetString = setString,
    .GetString = getString,
    .QueueBuffer = queueBuffer,
    .WaitBuffer = waitBuffer,
    .Flush = flushBuffers,
};

}  // namespace

// The environment is read on the first call only. configured is set whether or not the text was
// accepted, so later calls return the same table or the same error.
base::Result<const atcore::AtcoreTable*> Load() {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  if (!s.configured) {
    const char* env = std::getenv("LUMRAKE_SIM");
    // An unset variable gives the default options.
    auto options = ParseOptions(env ? env : "");
    if (options) {
      s.configure(std::move(*options));
    } else {
      s.configError = options.error();
    }
    s.configured = true;
  }
  if (s.configError) return base::Fail(s.configError);
  return &kTable;
}

base::Error ResetForTest(std::string_view text) {
  // Parsed before anything is touched, so a bad text leaves the simulator as it was.
  auto options = ParseOptions(text);
  if (!options) return options.error();
  Simulator& s = sim();
  std::unique_lock lock(s.mu);
  // Must come before configure, which drops the cameras: destroying one whose producer was not
  // joined would end the program.
  s.closeAll(lock);
  s.configure(std::move(*options));
  s.configError = {};
  s.configured = true;
  // Callers have to initialise the library again, which also restarts the clocks of the new
  // cameras.
  s.initialised = false;
  return {};
}

}  // namespace lumrake::simcam
