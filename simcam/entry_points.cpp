// The vendor's C entry points of the simulated camera: each checks its
// arguments and the faults, then reads or changes the model or the engine
// (simcam/engine.hpp) under the simulator's lock, held for the whole call.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "simcam/engine.hpp"
#include "simcam/model.hpp"
#include "simcam/simcam.hpp"
#include "simcam/status.hpp"

namespace lumrake::simcam {
namespace {

using atcore::AT_BOOL;
using atcore::AtcoreTable;

// Copies text and its terminating zero into out[0 .. length).
int copyText(std::wstring_view text, AT_WC* out, int length) {
  if (out == nullptr) return kNullString;
  // The sign test comes before the cast because a negative int would become a huge size_t and
  // pass. The terminator needs room too: a text of 5 characters needs a length of at least 6. On
  // failure nothing is written to out.
  if (length <= 0 || static_cast<std::size_t>(length) <= text.size()) return kExceededMaxStringLength;
  text.copy(out, text.size());
  out[text.size()] = L'\0';
  return kSuccess;
}

// --- the AT_* functions ---------------------------------------------------

// Every function counts itself against the faults first, under the lock.
#define SIMCAM_ENTER(function, feature) \
  Simulator& s = Sim();                 \
  std::unique_lock lock(s.mu);          \
  if (int fault = s.fault(function, feature)) return fault

// A repeated call succeeds and changes nothing, so the timestamp clocks restart only when the
// library goes from uninitialised to initialised.
int initialiseLibrary() {
  SIMCAM_ENTER("InitialiseLibrary", nullptr);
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
  // closeAll takes the lock object because the mutex may be released while producer threads end;
  // initialised is cleared only once every camera is closed.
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
  // A close can release the lock midway, so a camera still being closed counts as in use and
  // cannot be reopened under the thread closing it.
  if (c.open || c.closing) return kDeviceInUse;
  s.stopAcquisition(lock, c);  // joins a series that ended by itself before the reset
  ResetFeatures(s.options, c);
  c.open = true;
  *handle = c.handle;
  return kSuccess;
}

int closeCamera(AT_H handle) {
  SIMCAM_ENTER("Close", nullptr);
  std::shared_ptr<Camera> cam;
  if (int status = s.resolveCamera(handle, cam)) return status;
  // The lock may be let go while close waits. The local shared_ptr keeps the Camera alive
  // meanwhile, even if the simulator's list of cameras is replaced.
  s.close(lock, *cam);
  return kSuccess;
}

// The flag queries.
enum class Flag { Implemented, Readable, Writable, ReadOnly };

// Answers all four queries. An unknown feature is let past the first status check because
// IsImplemented must report it as 0 with success; the other three return kNotImplemented for it
// further down, after the null check on out.
int flag(Flag which, std::string_view function, AT_H handle, const AT_WC* feature, AT_BOOL* out) {
  SIMCAM_ENTER(function, feature);
  std::shared_ptr<Camera> cam;
  const Def* def = nullptr;
  const int status = s.resolve(handle, feature, cam, def);
  if (status != kSuccess && status != kNotImplemented) return status;
  // Indexed by the value of Flag, so the codes must stay in the order of its enumerators:
  // Flag::Writable is 2 and picks kNullWritableVar.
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
    // The system handle has no camera, so there the test on cam gives 0 before WritableNow is
    // reached.
    case Flag::Writable:
      *out = def->access != Access::ReadOnly && cam && WritableNow(cam.get(), *def);
      break;
    default:
      *out = def->access == Access::ReadOnly;
      break;
  }
  return kSuccess;
}

// The name passed here is what the faults are checked against, so it has to be the vendor
// function's name, not that of the shared body.
int isImplemented(AT_H h, const AT_WC* f, AT_BOOL* v) { return flag(Flag::Implemented, "IsImplemented", h, f, v); }
int isReadable(AT_H h, const AT_WC* f, AT_BOOL* v) { return flag(Flag::Readable, "IsReadable", h, f, v); }
int isWritable(AT_H h, const AT_WC* f, AT_BOOL* v) { return flag(Flag::Writable, "IsWritable", h, f, v); }
int isReadOnly(AT_H h, const AT_WC* f, AT_BOOL* v) { return flag(Flag::ReadOnly, "IsReadOnly", h, f, v); }

// Resolves a feature of the given type, or returns the status.
#define SIMCAM_RESOLVE(wanted)                                          \
  std::shared_ptr<Camera> cam;                                          \
  const Def* def = nullptr;                                             \
  if (int status = s.resolve(handle, feature, cam, def)) return status; \
  if (def->type != (wanted)) return kNotImplemented

enum class Bound { Value, Min, Max };

// Serves the value and both limits; bound picks the result and also the error code for a null out.
// The feature is resolved first, so a bad handle or a wrong type is reported ahead of a null
// pointer.
int getInt(Bound bound, std::string_view function, AT_H handle, const AT_WC* feature, AT_64* out) {
  SIMCAM_ENTER(function, feature);
  SIMCAM_RESOLVE(Type::Int);
  if (out == nullptr) return bound == Bound::Min ? kNullMinValue : bound == Bound::Max ? kNullMaxValue : kNullValue;
  if (bound == Bound::Value) {
    *out = IntValue(s.options, cam.get(), def->id);
  } else {
    const auto [min, max] = IntRange(s.options, cam.get(), *def);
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
  // The write below dereferences cam, so it relies on this check refusing the system handle, for
  // which cam is empty. A feature that cannot be written reports that even when the value is also
  // out of range.
  if (int status = Writable(cam.get(), *def)) return status;
  const auto [min, max] = IntRange(s.options, cam.get(), *def);
  if (value < min || value > max) return kOutOfRange;
  cam->slots[idx(def->id)].i = value;
  return kSuccess;
}

int getFloat(Bound bound, std::string_view function, AT_H handle, const AT_WC* feature, double* out) {
  SIMCAM_ENTER(function, feature);
  SIMCAM_RESOLVE(Type::Float);
  if (out == nullptr) return bound == Bound::Min ? kNullMinValue : bound == Bound::Max ? kNullMaxValue : kNullValue;
  if (bound == Bound::Value) {
    *out = FloatValue(s.options, cam.get(), def->id);
  } else {
    const auto [min, max] = FloatRange(s.options, cam.get(), *def);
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
  if (int status = Writable(cam.get(), *def)) return status;
  const auto [min, max] = FloatRange(s.options, cam.get(), *def);
  // The top of the frame-rate range is computed (1 / ExposureTime): allow
  // for a caller computing it in another order.
  const double top = def->id == Id::FrameRate ? max * (1 + 1e-12) : max;
  // ExposureTime has the same slack at its lower end: a minimum of 0.01 lets through values down
  // to about 0.00999999999999. The remaining limits are compared exactly.
  const double bottom = def->id == Id::ExposureTime ? min * (1 - 1e-12) : min;
  if (!(value >= bottom && value <= top)) return kOutOfRange;  // NaN too
  SetFloat(*cam, def->id, value);
  return kSuccess;
}

int setBool(AT_H handle, const AT_WC* feature, AT_BOOL value) {
  SIMCAM_ENTER("SetBool", feature);
  SIMCAM_RESOLVE(Type::Bool);
  if (int status = Writable(cam.get(), *def)) return status;
  // Only positive values count as true, so -1 sets false and 2 sets true.
  SetBool(*cam, def->id, value > 0);
  return kSuccess;
}

int getBool(AT_H handle, const AT_WC* feature, AT_BOOL* out) {
  SIMCAM_ENTER("GetBool", feature);
  SIMCAM_RESOLVE(Type::Bool);
  if (out == nullptr) return kNullValue;
  *out = BoolValue(cam.get(), def->id);
  return kSuccess;
}

int setEnumIndex(AT_H handle, const AT_WC* feature, int value) {
  SIMCAM_ENTER("SetEnumIndex", feature);
  SIMCAM_RESOLVE(Type::Enum);
  if (int status = Writable(cam.get(), *def)) return status;
  // There are two different failures: an index outside the feature's list is out of range, while a
  // listed option that EnumAvailable refuses under the simulator's options is not available.
  if (value < 0 || value >= static_cast<int>(def->options.size())) return kOutOfRange;
  if (!EnumAvailable(s.options, def->id, value)) return kIndexNotAvailable;
  SetEnum(s.options, *cam, def->id, value);
  return kSuccess;
}

int setEnumString(AT_H handle, const AT_WC* feature, const AT_WC* text) {
  SIMCAM_ENTER("SetEnumString", feature);
  SIMCAM_RESOLVE(Type::Enum);
  // This must come before wanted is built, since making a wstring_view from a null pointer is
  // undefined.
  if (text == nullptr) return kNullString;
  if (int status = Writable(cam.get(), *def)) return status;
  const std::wstring_view wanted(text);
  for (int i = 0; i < static_cast<int>(def->options.size()); ++i) {
    if (def->options[i] != wanted) continue;
    if (!EnumAvailable(s.options, def->id, i)) return kStringNotAvailable;
    SetEnum(s.options, *cam, def->id, i);
    return kSuccess;
  }
  return kStringNotImplemented;
}

int getEnumIndex(AT_H handle, const AT_WC* feature, int* out) {
  SIMCAM_ENTER("GetEnumIndex", feature);
  SIMCAM_RESOLVE(Type::Enum);
  if (out == nullptr) return kNullValue;
  *out = EnumIndex(cam.get(), def->id);
  return kSuccess;
}

// Counts the whole list, including options that are not available, so it bounds the indices but
// does not promise that each one can be set.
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
  *out = EnumAvailable(s.options, def->id, index);
  return kSuccess;
}

int isEnumIndexImplemented(AT_H handle, const AT_WC* feature, int index, AT_BOOL* out) {
  SIMCAM_ENTER("IsEnumIndexImplemented", feature);
  SIMCAM_RESOLVE(Type::Enum);
  if (out == nullptr) return kNullImplementedVar;
  // Every listed option counts as implemented, so the range check decides the outcome. With 3
  // options, index 2 gives 1 and index 3 gives kOutOfRange.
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
      // Takes the shared_ptr rather than the reference, as the producer thread holds its own share
      // and so keeps the Camera alive.
      return s.startAcquisition(cam);
    case Id::AcquisitionStop:
      s.stopAcquisition(lock, c);
      return kSuccess;
    case Id::SoftwareTrigger:
      // In any other trigger mode the command is refused before a frame is claimed or counted as
      // lost.
      if (c.slots[idx(Id::TriggerMode)].e != kTriggerSoftware) return kNotWritable;
      // The frame is taken (or lost) at the trigger; the producer writes it.
      Simulator::trigger(lock, c);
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
  return copyText(StringValue(*cam, def->id), text, length);
}

int queueBuffer(AT_H handle, AT_U8* ptr, int size) {
  SIMCAM_ENTER("QueueBuffer", nullptr);
  std::shared_ptr<Camera> cam;
  if (int status = s.resolveCamera(handle, cam)) return status;
  if (ptr == nullptr) return kNullQueuePtr;
  if (size < ImageSize(s.options, *cam)) return kInvalidSize;
  // The address must be a multiple of 8: 0x1008 is accepted, 0x100C is refused.
  if (reinterpret_cast<std::uintptr_t>(ptr) % 8 != 0) return kInvalidAlignment;
  // Only the pointer and the size are kept. The memory stays the caller's and has to remain valid
  // until the buffer comes back from WaitBuffer or is withdrawn by a flush.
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
  // Remembered before the wait, which releases the lock. A close bumps c.session, so a difference
  // shows that the camera was closed, even if it has been opened again since.
  const std::uint64_t session = c.session;
  const auto ready = [&] { return !c.filled.empty() || c.session != session; };
  if (timeout == atcore::AT_INFINITE) {
    c.cv.wait(lock, ready);
  } else {
    // The predicate is tested before blocking, so a buffer already filled is returned at once and
    // a timeout of 0 is a poll. Wakeups for other changes neither end the wait nor extend its
    // deadline.
    c.cv.wait_for(lock, std::chrono::milliseconds(timeout), ready);
  }
  // Tested ahead of the filled queue, so a waiter from an old session never takes a buffer of a
  // newer one.
  if (c.session != session) return kInvalidHandle;  // closed while waiting
  if (c.filled.empty()) return kTimedOut;
  *ptr = c.filled.front().ptr;
  *size = c.filled.front().size;
  c.filled.pop_front();
  return kSuccess;
}

int flushBuffers(AT_H handle) {
  SIMCAM_ENTER("Flush", nullptr);
  std::shared_ptr<Camera> cam;
  if (int status = s.resolveCamera(handle, cam)) return status;
  Simulator::flush(lock, *cam);
  return kSuccess;
}

int registerFeatureCallback(AT_H handle, const AT_WC* feature, AT_FeatureCallback callback, void* context) {
  SIMCAM_ENTER("RegisterFeatureCallback", feature);
  std::shared_ptr<Camera> cam;
  const Def* def = nullptr;
  if (int status = s.resolve(handle, feature, cam, def)) return status;
  if (callback == nullptr) return kNullEvCallback;
  // On the system handle nothing is stored, so that callback gets just the one call below.
  // Duplicates are not filtered: registering the same callback twice makes two entries.
  if (cam) cam->callbacks.push_back(Callback{def, callback, context});
  // Called once at once, as the vendor library does, without the lock.
  lock.unlock();
  (void)callback(handle, def->name.data(), context);  // the returned value means nothing here
  return kSuccess;
}

int unregisterFeatureCallback(AT_H handle, const AT_WC* feature, AT_FeatureCallback callback, void* context) {
  SIMCAM_ENTER("UnregisterFeatureCallback", feature);
  std::shared_ptr<Camera> cam;
  const Def* def = nullptr;
  if (int status = s.resolve(handle, feature, cam, def)) return status;
  if (callback == nullptr) return kNullEvCallback;
  if (!cam) return kSuccess;
  auto& callbacks = cam->callbacks;
  // All three parts must match, the feature by the address of its Def. Only the first match is
  // erased, so a callback registered twice must be unregistered twice; an unknown one is no error.
  const auto it = std::find_if(callbacks.begin(), callbacks.end(), [&](const Callback& c) {
    return c.def == def && c.function == callback && c.context == context;
  });
  if (it != callbacks.end()) callbacks.erase(it);
  // A call of it may be in progress on the producer's thread.
  Simulator::waitForCallbacks(lock, *cam);
  return kSuccess;
}

#undef SIMCAM_RESOLVE
#undef SIMCAM_ENTER

// The functions above have internal linkage and are reached through this table. Designated
// initialisers must follow the order in which AtcoreTable declares its members.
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
    .RegisterFeatureCallback = registerFeatureCallback,
    .UnregisterFeatureCallback = unregisterFeatureCallback,
};

}  // namespace

// The environment variable is read at most once. configured is set even when parsing fails, so the
// error is kept and returned by each later call until ResetForTest replaces the configuration.
base::Result<const atcore::AtcoreTable*> Load() {
  Simulator& s = Sim();
  std::lock_guard lock(s.mu);
  if (!s.configured) {
    const char* env = std::getenv("LUMRAKE_SIM");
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
  // Parsing comes first, so a bad text returns its error and leaves the running simulator as it
  // was.
  auto options = ParseOptions(text);
  if (!options) return options.error();
  Simulator& s = Sim();
  std::unique_lock lock(s.mu);
  // configure replaces the cameras, so their producers must have ended and their buffers been
  // withdrawn before it runs.
  s.closeAll(lock);
  s.configure(std::move(*options));
  s.configError = {};
  s.configured = true;
  s.initialised = false;
  return {};
}

}  // namespace lumrake::simcam
