// The simulated camera's model: the values, ranges and writability of its
// features as functions of one camera's state and the simulator's options,
// and the layout of a filled buffer. No locks and no threads: the caller
// (the engine) serialises access to the state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "simcam/catalogue.hpp"
#include "simcam/frame.hpp"
#include "simcam/options.hpp"

namespace lumrake::simcam {

using atcore::AT_U8;
using Clock = std::chrono::steady_clock;

// The stored value of one feature; the member that matters follows its type.
struct Slot {
  AT_64 i = 0;
  double f = 0;
  bool b = false;
  int e = 0;
};

// What the features of one camera depend on.
struct CameraState {
  explicit CameraState(int i) : index(i) {}

  const int index;
  std::array<Slot, kIdCount> slots{};
  Clock::time_point clockOrigin = Clock::now();  // "TimestampClock" counts from here
  bool acquiring = false;                        // "CameraAcquiring"
  // "EventEnable" of each "EventSelector" option.
  std::array<bool, kEventCount> eventEnabled{};
  // "BufferOverflowEvent": frames lost for want of a free buffer since the
  // last "AcquisitionStart".
  std::uint64_t overflows = 0;
};

// Every feature to its default, the area of interest to the whole sensor.
void ResetFeatures(const Options& options, CameraState& c);
// The area of interest to the whole binned sensor.
void ResetArea(const Options& options, CameraState& c);

int Binning(const CameraState& c);
Encoding EncodingOf(const CameraState& c);
FrameGeometry Geometry(const Options& options, const CameraState& c);
AT_64 Stride(const Options& options, const CameraState& c);
// The rows, plus the metadata blocks' framing when metadata is enabled.
AT_64 ImageSize(const Options& options, const CameraState& c);
// "TimestampClock" at now.
AT_64 Ticks(const CameraState& c, Clock::time_point now);

// Values and ranges; c is null on the system handle (whose only feature is
// "DeviceCount").
AT_64 IntValue(const Options& options, const CameraState* c, Id id);
std::pair<AT_64, AT_64> IntRange(const Options& options, const CameraState* c, const Def& def);
double FloatValue(const Options& options, const CameraState* c, Id id);
std::pair<double, double> FloatRange(const Options& options, const CameraState* c, const Def& def);
bool BoolValue(const CameraState* c, Id id);
int EnumIndex(const CameraState* c, Id id);
// Binning by more pixels than the sensor has is not on offer.
bool EnumAvailable(const Options& options, Id id, int index);
std::wstring StringValue(const CameraState& c, Id id);

// Writes that have consequences beyond the feature itself.
void SetBool(CameraState& c, Id id, bool value);
void SetEnum(const Options& options, CameraState& c, Id id, int index);
// Stores a float already checked against its range.
void SetFloat(CameraState& c, Id id, double value);

// 0 when def may be written now, else the status.
int Writable(const CameraState* c, const Def& def);
// The answer of "IsWritable".
bool WritableNow(const CameraState* c, const Def& def);

// An exposure time as the camera keeps it: up to whole rows.
double RoundExposure(double seconds);

// Metadata blocks in the vendor's layout: each block is its data, then a
// 4-byte little-endian block id (CID), then a 4-byte little-endian length
// counting the CID and the data. The image block (CID 0) holds the rows.
inline constexpr AT_64 kBlockFraming = 8;     // CID and length
inline constexpr AT_64 kTimestampBlock = 16;  // 8 bytes of ticks and the framing

// Appends the framing of the image block (rows of rowsBytes bytes start at
// buffer) and, with timestamp, the timestamp block; returns the bytes written
// after the rows.
AT_64 WriteMetadata(AT_U8* buffer, AT_64 rowsBytes, bool timestamp, AT_64 ticks);

}  // namespace lumrake::simcam
