// The typed binding over the camera vendor library: library lifetime,
// camera objects, feature access by type and the frame buffer queue.
// The binding holds no locks and keeps no state of its own; every vendor
// status goes through checkError. A library that cannot be loaded makes
// every call fail with the loader's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "streamer/andor3/andor3sdk/errors.hpp"
#include "streamer/andor3/andor3sdk/features.hpp"

namespace lumrake::andor3sdk {

// The camera family carried in the build metadata.
inline constexpr std::string_view Camera = "Andor3";

using Bytes = std::vector<std::uint8_t>;

base::Error InitialiseLibrary();
base::Error FinaliseLibrary();
// "DeviceCount" of the system handle.
base::Result<std::int64_t> DeviceCount();

struct OpenResult;

// One camera. Open until a successful Close; a camera whose Open failed is
// closed from the start. Every operation but Close on a closed camera
// returns ErrClosed without calling the vendor library. Not copyable;
// shared by reference between its users.
class Andor3SDK {
 public:
  Andor3SDK(const Andor3SDK&) = delete;
  Andor3SDK& operator=(const Andor3SDK&) = delete;

  bool IsOpen() const { return handle_.has_value(); }

  // No error without a handle; on a vendor failure the handle is kept so a
  // later Close tries again.
  base::Error Close();

  base::Result<std::int64_t> GetInt(std::string_view feature);
  base::Result<std::int64_t> GetIntMin(std::string_view feature);
  base::Result<std::int64_t> GetIntMax(std::string_view feature);
  base::Result<double> GetFloat(std::string_view feature);
  base::Result<double> GetFloatMin(std::string_view feature);
  base::Result<double> GetFloatMax(std::string_view feature);
  base::Result<bool> GetBool(std::string_view feature);
  base::Result<bool> IsImplemented(std::string_view feature);
  base::Result<bool> IsReadable(std::string_view feature);
  base::Result<bool> IsWritable(std::string_view feature);
  base::Result<bool> IsReadOnly(std::string_view feature);
  base::Result<std::int64_t> GetEnumIndex(std::string_view feature);
  base::Result<std::int64_t> GetEnumCount(std::string_view feature);
  base::Result<bool> IsEnumIndexAvailable(std::string_view feature, std::int64_t index);
  base::Result<bool> IsEnumIndexImplemented(std::string_view feature, std::int64_t index);
  base::Result<std::string> GetEnumStringByIndex(std::string_view feature, std::int64_t index);
  base::Result<std::string> GetEnumString(std::string_view feature);
  base::Result<std::string> GetString(std::string_view feature);

  base::Error SetInt(std::string_view feature, std::int64_t value);
  base::Error SetFloat(std::string_view feature, double value);
  base::Error SetBool(std::string_view feature, bool value);
  base::Error SetString(std::string_view feature, std::string_view value);
  base::Error SetEnumString(std::string_view feature, std::string_view value);
  base::Error SetEnumIndex(std::string_view feature, std::int64_t index);
  base::Error Command(std::string_view feature);

  // Lends buffer to the camera until it comes back from WaitBuffer or until
  // FlushBuffers; the caller keeps it alive and unmoved meanwhile.
  base::Error QueueBuffer(std::span<std::uint8_t> buffer);
  // Makes the frame out of a filled buffer while the buffer is still out of
  // the camera's hands; the view is exactly the bytes the camera returned.
  using CopyOut = std::function<base::Result<Bytes>(std::span<const std::uint8_t> buffer)>;

  // Waits up to timeout (whole milliseconds, truncated) for the next filled
  // buffer, makes the frame from it with copyOut, then re-queues the buffer
  // with the returned address and size whatever copyOut did, so a frame that
  // cannot be made does not cost the camera a buffer. Returns copyOut's error
  // unchanged, else the re-queue's, else the frame. ErrTimedOut when nothing
  // came (then nothing is re-queued). An exception from copyOut becomes an
  // error after the re-queue.
  base::Result<Bytes> WaitBuffer(std::chrono::nanoseconds timeout, const CopyOut& copyOut);
  // The same with the frame a copy of the whole buffer.
  base::Result<Bytes> WaitBuffer(std::chrono::nanoseconds timeout);
  // Withdraws every queued buffer.
  base::Error FlushBuffers();

 private:
  friend OpenResult Open(std::int64_t index);
  Andor3SDK() = default;
  std::optional<int> handle_;
};

// The camera object is returned also when the error is set (then it is closed).
struct [[nodiscard]] OpenResult {
  std::shared_ptr<Andor3SDK> camera;
  base::Error err;
};
OpenResult Open(std::int64_t index);

}  // namespace lumrake::andor3sdk
