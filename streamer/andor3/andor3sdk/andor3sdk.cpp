/*
 * Turns calls on a camera object into calls through a table of vendor function pointers, with
 * UTF-8 names converted to wide strings and int statuses to base::Error. Most feature methods hand
 * a handle, a name and a table entry or lambda to onCamera, which checks the handle first and the
 * library second. Callbacks and buffer calls make the same two checks themselves. The state kept
 * per camera is handle_, set by Open and cleared by Close. Frames cycle through QueueBuffer and
 * WaitBuffer, which queues the buffer again, or WaitFilled, which leaves that to the caller.
 */
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"

#include <array>
#include <exception>

#include "base/utf.hpp"
#include "streamer/andor3/andor3sdk/atcore.hpp"

namespace lumrake::andor3sdk {

namespace {

// Room for texts read back from the camera, in wide characters.
constexpr int kTextUnits = 128;

using Handle = std::optional<int>;
using IntGetter = int (*AtcoreTable::*)(AT_H, const AT_WC*, AT_64*);
using FloatGetter = int (*AtcoreTable::*)(AT_H, const AT_WC*, double*);
using BoolGetter = int (*AtcoreTable::*)(AT_H, const AT_WC*, AT_BOOL*);
using EnumIntGetter = int (*AtcoreTable::*)(AT_H, const AT_WC*, int*);
using EnumIndexBoolGetter = int (*AtcoreTable::*)(AT_H, const AT_WC*, int, AT_BOOL*);

// Runs one vendor call on an open camera: ErrClosed without a handle (no
// conversion, no call), the loader's error when there is no library, else
// the call's status through checkError. call gets the table, the handle and
// the feature name as a wide string.
template <typename Call>
base::Error onCamera(const Handle& handle, std::string_view feature, Call&& call) {
  // The handle test comes before Vendor(), so a closed camera reports ErrClosed even when the
  // library cannot be loaded either.
  if (!handle) return ErrClosed;
  auto vendor = Vendor();
  if (!vendor) return vendor.error();
  // A named local keeps the wide text alive while call uses the pointer from c_str(); that pointer
  // is dead once onCamera returns.
  const std::wstring name = base::Utf8ToWide(feature);
  return checkError(call(**vendor, *handle, name.c_str()));
}

// getter is a pointer to a member of the table, not a function address, so callers can name the
// entry before any library is loaded. The lambda looks it up with t.*getter once onCamera has the
// table. This lets GetInt, GetIntMin and GetIntMax share one body.
base::Result<std::int64_t> getInt(const Handle& handle, std::string_view feature, IntGetter getter) {
  AT_64 value = 0;
  base::Error err = onCamera(
      handle, feature, [&](const AtcoreTable& t, AT_H h, const AT_WC* name) { return (t.*getter)(h, name, &value); });
  // On an error the local is dropped, so its initial 0 never reaches the caller as if it were a
  // reading.
  if (err) return base::Fail(err);
  return static_cast<std::int64_t>(value);
}

// Same scheme as getInt with a double as the out-parameter; it serves the current value and both
// limits.
base::Result<double> getFloat(const Handle& handle, std::string_view feature, FloatGetter getter) {
  double value = 0.0;
  base::Error err = onCamera(
      handle, feature, [&](const AtcoreTable& t, AT_H h, const AT_WC* name) { return (t.*getter)(h, name, &value); });
  if (err) return base::Fail(err);
  return value;
}

// Shared by GetBool and the four Is... queries, whose table entries have the same signature.
base::Result<bool> getBool(const Handle& handle, std::string_view feature, BoolGetter getter) {
  AT_BOOL value = 0;
  base::Error err = onCamera(
      handle, feature, [&](const AtcoreTable& t, AT_H h, const AT_WC* name) { return (t.*getter)(h, name, &value); });
  if (err) return base::Fail(err);
  // Only a positive value counts as true: 1 gives true, while 0 and -1 give false.
  return value > 0;
}

// Enum indices and counts come back through an int, unlike the AT_64 of getInt, and are widened
// here so that callers see one integer type.
base::Result<std::int64_t> getEnumInt(const Handle& handle, std::string_view feature, EnumIntGetter getter) {
  int value = -1;
  base::Error err = onCamera(
      handle, feature, [&](const AtcoreTable& t, AT_H h, const AT_WC* name) { return (t.*getter)(h, name, &value); });
  if (err) return base::Fail(err);
  return static_cast<std::int64_t>(value);
}

// Takes the extra index argument that BoolGetter has no room for. The vendor entry expects an int,
// so index must lie within int range.
base::Result<bool> getEnumIndexBool(const Handle& handle, std::string_view feature, std::int64_t index,
                                    EnumIndexBoolGetter getter) {
  AT_BOOL value = 0;
  base::Error err = onCamera(handle, feature, [&](const AtcoreTable& t, AT_H h, const AT_WC* name) {
    return (t.*getter)(h, name, static_cast<int>(index), &value);
  });
  if (err) return base::Fail(err);
  return value > 0;
}

// Reads a text through a zeroed buffer of kTextUnits units. Every unit is
// converted, those after the terminating zero included, so garbage left
// there by the vendor fails the read rather than passing unnoticed.
template <typename Call>
base::Result<std::string> readText(const Handle& handle, std::string_view feature, std::string_view context,
                                   Call&& call) {
  // The braces zero all the units, so a short text is followed by zeros unless the vendor writes
  // there, and the conversion below never reads uninitialised memory.
  std::array<AT_WC, kTextUnits> buffer{};
  base::Error err = onCamera(handle, feature, [&](const AtcoreTable& t, AT_H h, const AT_WC* name) {
    return call(t, h, name, buffer.data(), kTextUnits);
  });
  // Errors from the call go back as they are; context is added only to a failed conversion.
  if (err) return base::Fail(err);
  auto text = base::WideToUtf8(buffer.data(), buffer.size());
  if (!text) return base::Fail(base::Error::Wrap(context, text.error()));
  // Cuts the result at the first zero. For "Mono16" the conversion yields 6 characters and 122
  // zero bytes, and resize leaves 6. With no zero among the 128 units the whole text is kept.
  if (auto zero = text->find('\0'); zero != std::string::npos) text->resize(zero);
  return std::move(*text);
}

using CallbackCall = int (*AtcoreTable::*)(AT_H, const AT_WC*, AT_FeatureCallback, void*);

// A library that exports just one of the two counts as having neither, so a registration cannot
// succeed where its removal would be impossible.
bool hasFeatureCallbacks(const AtcoreTable& t) {
  return t.RegisterFeatureCallback != nullptr && t.UnregisterFeatureCallback != nullptr;
}

// verb is "register" or "unregister", the word in the error.
base::Error featureCallback(const Handle& handle, std::string_view feature, std::string_view verb, CallbackCall call,
                            FeatureCallback callback, void* context) {
  if (!handle) return ErrClosed;
  auto vendor = Vendor();
  if (!vendor) return vendor.error();
  const AtcoreTable& t = **vendor;
  // Must stay ahead of the call below, which would otherwise go through a null function pointer.
  if (!hasFeatureCallbacks(t)) return base::Wrapf(ErrNoFeatureCallbacks, "could not {} callback for {}", verb, feature);
  const std::wstring name = base::Utf8ToWide(feature);
  if (base::Error err = checkError((t.*call)(*handle, name.c_str(), callback, context))) {
    return base::Wrapf(err, "could not {} callback for {}", verb, feature);
  }
  return base::Error();
}

}  // namespace

const base::Error ErrNoFeatureCallbacks =
    base::Error::New("the camera library does not export AT_RegisterFeatureCallback and AT_UnregisterFeatureCallback");

// Vendor() comes first, so a library that cannot be loaded shows up here as the loader's error,
// before any camera is opened.
base::Error InitialiseLibrary() {
  auto vendor = Vendor();
  if (!vendor) return vendor.error();
  return checkError((*vendor)->InitialiseLibrary());
}

// No list of open cameras is kept here, so none is closed by this call: a camera left open still
// has its handle_ and reports IsOpen() as true. Close the cameras first.
base::Error FinaliseLibrary() {
  auto vendor = Vendor();
  if (!vendor) return vendor.error();
  return checkError((*vendor)->FinaliseLibrary());
}

// Reads through AT_HANDLE_SYSTEM rather than a camera's handle, so it works with no camera open
// and bypasses onCamera, which needs one.
base::Result<std::int64_t> DeviceCount() {
  auto vendor = Vendor();
  if (!vendor) return base::Fail(vendor.error());
  const std::wstring name = base::Utf8ToWide("DeviceCount");
  AT_64 count = 0;
  if (base::Error err = checkError((*vendor)->GetInt(AT_HANDLE_SYSTEM, name.c_str(), &count))) {
    return base::Fail(err);
  }
  return static_cast<std::int64_t>(count);
}

OpenResult Open(std::int64_t index) {
  // The camera is created before anything can fail, so result.camera is non-null on every return.
  // Plain new is used because the constructor is private: Open is a friend, std::make_shared is
  // not.
  OpenResult result{std::shared_ptr<Andor3SDK>(new Andor3SDK()), base::Error()};
  auto vendor = Vendor();
  if (!vendor) {
    result.err = vendor.error();
    return result;
  }
  AT_H handle = 0;
  result.err = checkError((*vendor)->Open(static_cast<int>(index), &handle));
  // Stored only on success. The optional, not the number, marks a camera as open, so a handle of 0
  // would be as good as any other.
  if (!result.err) result.camera->handle_ = handle;
  return result;
}

base::Error Andor3SDK::Close() {
  // Tested before Vendor(), so closing twice, or closing a camera whose Open failed, succeeds even
  // without a library.
  if (!handle_) return base::Error();
  auto vendor = Vendor();
  if (!vendor) return vendor.error();
  if (base::Error err = checkError((*vendor)->Close(*handle_))) return err;
  // Cleared only after the vendor call has succeeded, since a retry needs the number. From here on
  // the other operations see an empty optional and return ErrClosed.
  handle_.reset();
  return base::Error();
}

base::Result<std::int64_t> Andor3SDK::GetInt(std::string_view feature) {
  return getInt(handle_, feature, &AtcoreTable::GetInt);
}
base::Result<std::int64_t> Andor3SDK::GetIntMin(std::string_view feature) {
  return getInt(handle_, feature, &AtcoreTable::GetIntMin);
}
base::Result<std::int64_t> Andor3SDK::GetIntMax(std::string_view feature) {
  return getInt(handle_, feature, &AtcoreTable::GetIntMax);
}

base::Result<double> Andor3SDK::GetFloat(std::string_view feature) {
  return getFloat(handle_, feature, &AtcoreTable::GetFloat);
}
base::Result<double> Andor3SDK::GetFloatMin(std::string_view feature) {
  return getFloat(handle_, feature, &AtcoreTable::GetFloatMin);
}
base::Result<double> Andor3SDK::GetFloatMax(std::string_view feature) {
  return getFloat(handle_, feature, &AtcoreTable::GetFloatMax);
}

base::Result<bool> Andor3SDK::GetBool(std::string_view feature) {
  return getBool(handle_, feature, &AtcoreTable::GetBool);
}
base::Result<bool> Andor3SDK::IsImplemented(std::string_view feature) {
  return getBool(handle_, feature, &AtcoreTable::IsImplemented);
}
base::Result<bool> Andor3SDK::IsReadable(std::string_view feature) {
  return getBool(handle_, feature, &AtcoreTable::IsReadable);
}
base::Result<bool> Andor3SDK::IsWritable(std::string_view feature) {
  return getBool(handle_, feature, &AtcoreTable::IsWritable);
}
base::Result<bool> Andor3SDK::IsReadOnly(std::string_view feature) {
  return getBool(handle_, feature, &AtcoreTable::IsReadOnly);
}

base::Result<std::int64_t> Andor3SDK::GetEnumIndex(std::string_view feature) {
  return getEnumInt(handle_, feature, &AtcoreTable::GetEnumIndex);
}
base::Result<std::int64_t> Andor3SDK::GetEnumCount(std::string_view feature) {
  return getEnumInt(handle_, feature, &AtcoreTable::GetEnumCount);
}

base::Result<bool> Andor3SDK::IsEnumIndexAvailable(std::string_view feature, std::int64_t index) {
  return getEnumIndexBool(handle_, feature, index, &AtcoreTable::IsEnumIndexAvailable);
}
base::Result<bool> Andor3SDK::IsEnumIndexImplemented(std::string_view feature, std::int64_t index) {
  return getEnumIndexBool(handle_, feature, index, &AtcoreTable::IsEnumIndexImplemented);
}

base::Result<std::string> Andor3SDK::GetEnumStringByIndex(std::string_view feature, std::int64_t index) {
  return readText(handle_, feature, "could not convert to enum string",
                  [&](const AtcoreTable& t, AT_H h, const AT_WC* name, AT_WC* text, int length) {
                    return t.GetEnumStringByIndex(h, name, static_cast<int>(index), text, length);
                  });
}

// Two vendor calls: the current index, then the text for that index. If the feature changes in
// between, the text still belongs to the index read first. A failed index read ends here and the
// second call is not made.
base::Result<std::string> Andor3SDK::GetEnumString(std::string_view feature) {
  auto index = GetEnumIndex(feature);
  if (!index) return base::Fail(index.error());
  return GetEnumStringByIndex(feature, *index);
}

base::Result<std::string> Andor3SDK::GetString(std::string_view feature) {
  return readText(handle_, feature, "could not convert to string",
                  [](const AtcoreTable& t, AT_H h, const AT_WC* name, AT_WC* text, int length) {
                    return t.GetString(h, name, text, length);
                  });
}

base::Error Andor3SDK::SetInt(std::string_view feature, std::int64_t value) {
  return onCamera(handle_, feature, [&](const AtcoreTable& t, AT_H h, const AT_WC* name) {
    return t.SetInt(h, name, static_cast<AT_64>(value));
  });
}

base::Error Andor3SDK::SetFloat(std::string_view feature, double value) {
  return onCamera(handle_, feature,
                  [&](const AtcoreTable& t, AT_H h, const AT_WC* name) { return t.SetFloat(h, name, value); });
}

base::Error Andor3SDK::SetBool(std::string_view feature, bool value) {
  return onCamera(handle_, feature,
                  [&](const AtcoreTable& t, AT_H h, const AT_WC* name) { return t.SetBool(h, name, value ? 1 : 0); });
}

base::Error Andor3SDK::SetString(std::string_view feature, std::string_view value) {
  return onCamera(handle_, feature, [&](const AtcoreTable& t, AT_H h, const AT_WC* name) {
    // Converted inside the lambda, so a closed camera or an unloadable library costs no
    // conversion, and text lives until the vendor call has returned.
    const std::wstring text = base::Utf8ToWide(value);
    return t.SetString(h, name, text.c_str());
  });
}

base::Error Andor3SDK::SetEnumString(std::string_view feature, std::string_view value) {
  return onCamera(handle_, feature, [&](const AtcoreTable& t, AT_H h, const AT_WC* name) {
    const std::wstring text = base::Utf8ToWide(value);
    return t.SetEnumString(h, name, text.c_str());
  });
}

base::Error Andor3SDK::SetEnumIndex(std::string_view feature, std::int64_t index) {
  return onCamera(handle_, feature, [&](const AtcoreTable& t, AT_H h, const AT_WC* name) {
    // Narrowed to the int the vendor takes, so index must lie within int range, as for the enum
    // queries above.
    return t.SetEnumIndex(h, name, static_cast<int>(index));
  });
}

base::Error Andor3SDK::Command(std::string_view feature) {
  return onCamera(handle_, feature, [](const AtcoreTable& t, AT_H h, const AT_WC* name) { return t.Command(h, name); });
}

// Asks about the library, not this camera: handle_ is not consulted, so the answer is the same on
// a closed camera.
bool Andor3SDK::HasFeatureCallbacks() const {
  auto vendor = Vendor();
  return vendor && hasFeatureCallbacks(**vendor);
}

base::Error Andor3SDK::RegisterFeatureCallback(std::string_view feature, FeatureCallback callback, void* context) {
  return featureCallback(handle_, feature, "register", &AtcoreTable::RegisterFeatureCallback, callback, context);
}

base::Error Andor3SDK::UnregisterFeatureCallback(std::string_view feature, FeatureCallback callback, void* context) {
  return featureCallback(handle_, feature, "unregister", &AtcoreTable::UnregisterFeatureCallback, callback, context);
}

// Passes on the address only and copies nothing, so the camera writes straight into the caller's
// memory. The size travels as an int, which limits a buffer to 2147483647 bytes.
base::Error Andor3SDK::QueueBuffer(std::span<std::uint8_t> buffer) {
  if (!handle_) return ErrClosed;
  auto vendor = Vendor();
  if (!vendor) return vendor.error();
  return checkError((*vendor)->QueueBuffer(*handle_, buffer.data(), static_cast<int>(buffer.size())));
}

// The order is wait, copy, re-queue, then report. As an example of the timeout, 1,500,000 ns
// becomes 1 ms and 999,999 ns becomes 0 ms.
base::Result<Bytes> Andor3SDK::WaitBuffer(std::chrono::nanoseconds timeout, const CopyOut& copyOut) {
  if (!handle_) return base::Fail(ErrClosed);
  auto vendor = Vendor();
  if (!vendor) return base::Fail(vendor.error());
  const AtcoreTable& t = **vendor;
  // Whole milliseconds, truncated; the vendor takes the low 32 bits.
  const auto milliseconds = static_cast<unsigned int>(timeout.count() / 1'000'000);
  AT_U8* data = nullptr;
  int size = 0;
  // Returns before the re-queue below because a failed wait, a timeout included, has handed over
  // no buffer.
  if (base::Error err = checkError(t.WaitBuffer(*handle_, &data, &size, milliseconds))) return base::Fail(err);

  // A null address or a size of zero or less becomes an empty view, and copyOut is still called
  // with it. Without the size test a negative int would turn into a huge std::size_t.
  const std::span<const std::uint8_t> filled = (data != nullptr && size > 0)
                                                   ? std::span<const std::uint8_t>(data, static_cast<std::size_t>(size))
                                                   : std::span<const std::uint8_t>();
  // Nothing may leave here before the buffer is back with the camera.
  base::Result<Bytes> frame = [&]() -> base::Result<Bytes> {
    // Turns a std::exception, for instance std::bad_alloc while the frame is being built, into an
    // error value, so that control still reaches the re-queue.
    try {
      return copyOut(filled);
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("could not copy the frame out of the camera's buffer: {}", e.what()));
    }
  }();
  // Uses the raw data and size rather than filled, which may have been replaced by an empty view.
  // It has to follow copyOut: once queued, the memory may be overwritten by the next frame.
  base::Error requeued = checkError(t.QueueBuffer(*handle_, data, size));
  // copyOut's error takes precedence, and a re-queue error on top of it is dropped. If only the
  // re-queue failed, the finished frame is discarded and the caller gets that error.
  if (!frame) return frame;
  if (requeued) return base::Fail(requeued);
  return frame;
}

base::Result<Bytes> Andor3SDK::WaitBuffer(std::chrono::nanoseconds timeout) {
  // Built once, on the first call, and then shared; it captures nothing, so concurrent callers can
  // use the same object. An empty view gives an empty frame, not an error.
  static const CopyOut whole = [](std::span<const std::uint8_t> buffer) -> base::Result<Bytes> {
    return Bytes(buffer.begin(), buffer.end());
  };
  return WaitBuffer(timeout, whole);
}

// Avoids the copy made by WaitBuffer: the span points at the memory lent through QueueBuffer.
// Until the caller queues it again, the camera has one buffer fewer to fill.
base::Result<std::span<std::uint8_t>> Andor3SDK::WaitFilled(std::chrono::nanoseconds timeout) {
  if (!handle_) return base::Fail(ErrClosed);
  auto vendor = Vendor();
  if (!vendor) return base::Fail(vendor.error());
  // Whole milliseconds, truncated; the vendor takes the low 32 bits.
  const auto milliseconds = static_cast<unsigned int>(timeout.count() / 1'000'000);
  AT_U8* data = nullptr;
  int size = 0;
  if (base::Error err = checkError((*vendor)->WaitBuffer(*handle_, &data, &size, milliseconds))) return base::Fail(err);
  // An empty span counts as success, so callers have to tell it apart from ErrTimedOut, which
  // arrives as an error.
  if (data == nullptr || size <= 0) return std::span<std::uint8_t>();
  return std::span<std::uint8_t>(data, static_cast<std::size_t>(size));
}

// Ends the loan of buffers that have not come back from a wait. Close does not call this, so a
// caller that wants its memory back flushes while the handle is still there.
base::Error Andor3SDK::FlushBuffers() {
  if (!handle_) return ErrClosed;
  auto vendor = Vendor();
  if (!vendor) return vendor.error();
  return checkError((*vendor)->Flush(*handle_));
}

}  // namespace lumrake::andor3sdk
