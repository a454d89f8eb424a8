// The typed binding over the camera vendor library: library lifetime,
// camera objects, feature access by type and the frame buffer queue.
// Every vendor status goes through checkError. A library that cannot be
// loaded makes every call fail with the loader's error.
//
// What it guards, and what it leaves to its callers: the binding takes no
// lock on a camera's calls (the vendor library serialises them itself), so
// the calls on one camera may come from several threads at once. Its state
// is each camera's handle, which every call reads and Close alone clears
// (after a successful vendor close). Close must therefore not run at the
// same time as any other call on that camera: the controller calls it once,
// after the last acquisition has ended. The loader's registry of built-in
// tables and the loaded tables are process-wide, behind the loader's own
// locks (atcore.cpp).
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
#include "streamer/andor3/andor3sdk/atcore.hpp"
#include "streamer/andor3/andor3sdk/errors.hpp"
#include "streamer/andor3/andor3sdk/features.hpp"

namespace lumrake::andor3sdk {

// The camera family carried in the build metadata.
inline constexpr std::string_view Camera = "Andor3";

using Bytes = std::vector<std::uint8_t>;

// Called by the vendor library from its own thread (and once from the
// registering thread, at registration); must not block. The library ignores
// the returned value.
using FeatureCallback = int (*)(AT_H handle, const AT_WC* feature, void* context);

// The cause of a callback (un)registration on a library that does not export
// AT_RegisterFeatureCallback and AT_UnregisterFeatureCallback.
extern const base::Error ErrNoFeatureCallbacks;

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

  // Called by the vendor library from its own thread; must not block.
  using FeatureCallback = andor3sdk::FeatureCallback;
  // Whether the loaded library exports AT_RegisterFeatureCallback and
  // AT_UnregisterFeatureCallback (false when no library could be loaded).
  bool HasFeatureCallbacks() const;
  // Registers callback with context for feature on this camera; the library
  // calls it once at once, then on every event of the feature, until it is
  // unregistered (after UnregisterFeatureCallback returns, never again).
  // Errors: ErrClosed; the loader's error; "could not register callback for
  // <feature>: <status error>"; on a library without the functions "could
  // not register callback for <feature>: " + ErrNoFeatureCallbacks.
  base::Error RegisterFeatureCallback(std::string_view feature, FeatureCallback callback, void* context);
  // The same pair as registered; errors as above with "unregister".
  base::Error UnregisterFeatureCallback(std::string_view feature, FeatureCallback callback, void* context);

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
  // Waits up to timeout (whole milliseconds, truncated) for the next filled
  // buffer and returns it as the camera gave it back (its address and the
  // size the camera set), without queueing it again: it is the caller's
  // until it queues it again. ErrTimedOut when nothing came.
  base::Result<std::span<std::uint8_t>> WaitFilled(std::chrono::nanoseconds timeout);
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
