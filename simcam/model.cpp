/*
 * Computes what a simulated camera reports from its stored slots and the simulator's options, and
 * applies the effects a write has on other features. Values such as stride, image size and sensor
 * temperature are worked out on demand, so they follow the settings behind them, and the range of
 * a read-only feature is just its current value. The setters check neither range nor writability,
 * so a caller asks Writable and the range functions first and writes afterwards. WriteMetadata
 * stands apart from the state and works only on the caller's buffer.
 */
#include "simcam/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/utf.hpp"
#include "simcam/status.hpp"

namespace lumrake::simcam {

namespace {

constexpr std::uint32_t kImageBlockId = 0;
constexpr std::uint32_t kTimestampBlockId = 1;

// Shifting makes the byte order independent of the host. The value 12 in 4 bytes becomes 0C 00 00
// 00; bytes of value beyond the count are dropped.
void putLittleEndian(AT_U8* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<AT_U8>(value >> (8 * i));
}

}  // namespace

// Slots are replaced whole, so the binning is back at its default before ResetArea divides by it.
// The acquiring flag and the clock origin are left as they are.
void ResetFeatures(const Options& options, CameraState& c) {
  for (const Def& def : Catalogue()) {
    c.slots[idx(def.id)] = Slot{def.intDefault, def.floatDefault, def.boolDefault, def.enumDefault};
  }
  c.slots[idx(Id::ExposureTime)].f = RoundExposure(Catalogue()[idx(Id::ExposureTime)].floatDefault);
  c.eventEnabled.fill(false);
  c.overflows = 0;
  ResetArea(options, c);
}

// Works from the binning already stored, so a new binning must be set first. Division drops the
// remainder: a 2560 × 2160 sensor binned by 3 gives 853 × 720.
void ResetArea(const Options& options, CameraState& c) {
  const int bin = Binning(c);
  c.slots[idx(Id::AOIWidth)].i = options.width / bin;
  c.slots[idx(Id::AOIHeight)].i = options.height / bin;
  c.slots[idx(Id::AOILeft)].i = 1;
  c.slots[idx(Id::AOITop)].i = 1;
}

int Binning(const CameraState& c) { return kBinningFactors[c.slots[idx(Id::AOIBinning)].e]; }

Encoding EncodingOf(const CameraState& c) { return static_cast<Encoding>(c.slots[idx(Id::PixelEncoding)].e); }

FrameGeometry Geometry(const Options& options, const CameraState& c) {
  return FrameGeometry{static_cast<int>(c.slots[idx(Id::AOIWidth)].i), static_cast<int>(c.slots[idx(Id::AOIHeight)].i),
                       EncodingOf(c), options.rowPadding};
}

AT_64 Stride(const Options& options, const CameraState& c) {
  return static_cast<AT_64>(PackedRowBytes(static_cast<std::size_t>(c.slots[idx(Id::AOIWidth)].i), EncodingOf(c))) +
         options.rowPadding;
}

AT_64 ImageSize(const Options& options, const CameraState& c) {
  AT_64 size = Stride(options, c) * c.slots[idx(Id::AOIHeight)].i;
  // The timestamp flag counts only while metadata is enabled. The sum must equal the row bytes
  // plus what WriteMetadata returns for the same settings, or a buffer of this size would not fit
  // the frame.
  if (c.slots[idx(Id::MetadataEnable)].b) {
    size += kBlockFraming + (c.slots[idx(Id::MetadataTimestamp)].b ? kTimestampBlock : 0);
  }
  return size;
}

AT_64 Ticks(const CameraState& c, Clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.clockOrigin).count();
  // The divisor is the number of nanoseconds in one tick, so the frequency must divide a billion
  // evenly. A started tick is not counted.
  return ns / (1'000'000'000 / kTimestampFrequency);
}

AT_64 IntValue(const Options& options, const CameraState* c, Id id) {
  switch (id) {
    case Id::DeviceCount:
      return options.cameras;
    case Id::SensorWidth:
      return options.width;
    case Id::SensorHeight:
      return options.height;
    case Id::AOIHBin:
    case Id::AOIVBin:
      return Binning(*c);
    case Id::AOIStride:
      return Stride(options, *c);
    case Id::ImageSizeBytes:
      return ImageSize(options, *c);
    case Id::TimestampClock:
      return Ticks(*c, Clock::now());
    case Id::BufferOverflowEvent:
      return static_cast<AT_64>(c->overflows);
    default:
      return c->slots[idx(id)].i;
  }
}

std::pair<AT_64, AT_64> IntRange(const Options& options, const CameraState* c, const Def& def) {
  // Read-only features leave here before c is followed, which the system handle's null c relies
  // on.
  if (def.access == Access::ReadOnly) {
    const AT_64 v = IntValue(options, c, def.id);
    return {v, v};
  }
  const auto& s = c->slots;
  const AT_64 bin = Binning(*c);
  switch (def.id) {
    // The area must stay on the sensor: (left - 1) + width × bin <= sensor width.
    case Id::AOIWidth:
      // Positions count sensor pixels, widths count binned ones. With sensor width 2560, left 101
      // and binning 2 the largest width is (2560 - 100) / 2 = 1230.
      return {1, (options.width - (s[idx(Id::AOILeft)].i - 1)) / bin};
    case Id::AOIHeight:
      return {1, (options.height - (s[idx(Id::AOITop)].i - 1)) / bin};
    case Id::AOILeft:
      return {1, options.width - s[idx(Id::AOIWidth)].i * bin + 1};
    case Id::AOITop:
      return {1, options.height - s[idx(Id::AOIHeight)].i * bin + 1};
    default:
      return {def.intMin, def.intMax};
  }
}

double FloatValue(const Options& options, const CameraState* c, Id id) {
  switch (id) {
    case Id::BytesPerPixel:
      switch (EncodingOf(*c)) {
        case Encoding::Mono12Packed:
          return 1.5;
        case Encoding::Mono32:
          return 4;
        default:
          return 2;
      }
    case Id::ReadoutTime:
      return static_cast<double>(c->slots[idx(Id::AOIHeight)].i * Binning(*c)) * kRowReadTime;
    case Id::SensorTemperature:
      return c->slots[idx(Id::SensorCooling)].b ? c->slots[idx(Id::TargetSensorTemperature)].f : kUncooledTemperature;
    case Id::MaxInterfaceTransferRate:
      return std::min(kMaxFrameRate, kInterfaceBytesPerSecond / static_cast<double>(ImageSize(options, *c)));
    default:
      return c->slots[idx(id)].f;
  }
}

std::pair<double, double> FloatRange(const Options& options, const CameraState* c, const Def& def) {
  if (def.access == Access::ReadOnly) {
    const double v = FloatValue(options, c, def.id);
    return {v, v};
  }
  if (def.id == Id::FrameRate) {
    // The upper limit moves with the exposure, so going past it takes a shorter exposure first.
    return {kMinFrameRate, std::min(kMaxFrameRate, 1 / c->slots[idx(Id::ExposureTime)].f)};
  }
  return {def.floatMin, def.floatMax};
}

bool BoolValue(const CameraState* c, Id id) {
  if (id == Id::CameraAcquiring) return c->acquiring;
  // There is one flag per selector option, so the answer depends on which event is selected at the
  // moment.
  if (id == Id::EventEnable) return c->eventEnabled[static_cast<std::size_t>(c->slots[idx(Id::EventSelector)].e)];
  return c->slots[idx(id)].b;
}

int EnumIndex(const CameraState* c, Id id) {
  switch (id) {
    case Id::BitDepth:
      return c->slots[idx(Id::SimplePreAmpGainControl)].e == kGain16Bit ? 1 : 0;
    case Id::TemperatureStatus:
      return c->slots[idx(Id::SensorCooling)].b ? 1 : 0;
    default:
      return c->slots[idx(id)].e;
  }
}

bool EnumAvailable(const Options& options, Id id, int index) {
  if (id != Id::AOIBinning) return true;
  return kBinningFactors[index] <= options.width && kBinningFactors[index] <= options.height;
}

std::wstring StringValue(const CameraState& c, Id id) {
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

void SetBool(CameraState& c, Id id, bool value) {
  if (id == Id::EventEnable) {
    c.eventEnabled[static_cast<std::size_t>(c.slots[idx(Id::EventSelector)].e)] = value;
  } else {
    c.slots[idx(id)].b = value;
  }
}

void SetEnum(const Options& options, CameraState& c, Id id, int index) {
  c.slots[idx(id)].e = index;
  // The old area may not fit the sensor at the new binning, so it is replaced; an area set before
  // the binning is lost.
  if (id == Id::AOIBinning) ResetArea(options, c);
}

void SetFloat(CameraState& c, Id id, double value) {
  auto& slots = c.slots;
  if (id == Id::ExposureTime) {
    const double exposure = RoundExposure(value);
    slots[idx(Id::ExposureTime)].f = exposure;
    // A longer exposure lowers the frame rate, as on a real camera.
    double& rate = slots[idx(Id::FrameRate)].f;
    // Keeps rate × exposure within the limit FloatRange applies. At 10 frames per second, an
    // exposure of 0.25 s brings the rate down to about 4.
    if (rate * exposure > 1) rate = 1 / exposure;
  } else {
    slots[idx(id)].f = value;
  }
}

int Writable(const CameraState* c, const Def& def) {
  // Tested first, so c may be null for a read-only feature.
  if (def.access == Access::ReadOnly) return kReadOnly;
  if (def.access == Access::WhileIdle && c->acquiring) return kNotWritable;
  return kSuccess;
}

bool WritableNow(const CameraState* c, const Def& def) {
  switch (def.id) {
    case Id::AcquisitionStart:
      return !c->acquiring;
    case Id::SoftwareTrigger:
      return c->slots[idx(Id::TriggerMode)].e == kTriggerSoftware;
    default:
      return Writable(c, def) == kSuccess;
  }
}

double RoundExposure(double seconds) {
  // A tolerance, so that writing back a value read back does not move it up a row.
  return std::ceil(seconds / kRowReadTime - 1e-9) * kRowReadTime;
}

AT_64 WriteMetadata(AT_U8* buffer, AT_64 rowsBytes, bool timestamp, AT_64 ticks) {
  AT_U8* at = buffer + rowsBytes;
  putLittleEndian(at, kImageBlockId, 4);
  // The length counts the rows and the id but not its own 4 bytes: rows of 1000 bytes give 1004.
  putLittleEndian(at + 4, static_cast<std::uint64_t>(rowsBytes + 4), 4);
  at += kBlockFraming;
  if (timestamp) {
    putLittleEndian(at, static_cast<std::uint64_t>(ticks), 8);
    putLittleEndian(at + 8, kTimestampBlockId, 4);
    putLittleEndian(at + 12, 8 + 4, 4);
    at += kTimestampBlock;
  }
  return at - (buffer + rowsBytes);
}

}  // namespace lumrake::simcam
