#include "streamer/andor3/andor3sdk/errors.hpp"

#include <array>

#include <fmt/format.h>

namespace lumrake::andor3sdk {

namespace {
constexpr std::string_view kDomain = "andor3sdk";
}  // namespace

base::Error SDKError(std::int64_t errorNumber, std::string message) {
  std::string text = fmt::format("ANDOR3 SDK ERROR ({}): {}", errorNumber, message);
  return base::Error::Coded(kDomain, errorNumber, std::move(text));
}

const base::Error ErrNotInitialised = SDKError(1, "NOTINITIALISED");
const base::Error ErrNotImplemented = SDKError(2, "NOTIMPLEMENTED");
const base::Error ErrReadonly = SDKError(3, "READONLY");
const base::Error ErrNotReadable = SDKError(4, "NOTREADABLE");
const base::Error ErrNotWritable = SDKError(5, "NOTWRITABLE");
const base::Error ErrOutOfRange = SDKError(6, "OUTOFRANGE");
const base::Error ErrIndexNotAvailable = SDKError(7, "INDEXNOTAVAILABLE");
const base::Error ErrIndexNotImplemented = SDKError(8, "INDEXNOTIMPLEMENTED");
const base::Error ErrExceededMaxStringLength = SDKError(9, "EXCEEDEDMAXSTRINGLENGTH");
const base::Error ErrConnection = SDKError(10, "CONNECTION");
const base::Error ErrNoData = SDKError(11, "NODATA");
const base::Error ErrInvalidHandle = SDKError(12, "INVALIDHANDLE");
const base::Error ErrTimedOut = SDKError(13, "TIMEDOUT");
const base::Error ErrBufferFull = SDKError(14, "BUFFERFULL");
const base::Error ErrInvalidSize = SDKError(15, "INVALIDSIZE");
const base::Error ErrInvalidAlignment = SDKError(16, "INVALIDALIGNMENT");
const base::Error ErrComm = SDKError(17, "COMM");
const base::Error ErrStringNotAvailable = SDKError(18, "STRINGNOTAVAILABLE");
const base::Error ErrStringNotImplemented = SDKError(19, "STRINGNOTIMPLEMENTED");
const base::Error ErrNullFeature = SDKError(20, "NULL_FEATURE");
const base::Error ErrNullHandle = SDKError(21, "NULL_HANDLE");
const base::Error ErrNullImplementedVar = SDKError(22, "NULL_IMPLEMENTED_VAR");
const base::Error ErrNullReadableVar = SDKError(23, "NULL_READABLE_VAR");
const base::Error ErrNullReadonlyVar = SDKError(24, "NULL_READONLY_VAR");
const base::Error ErrNullWritableVar = SDKError(25, "NULL_WRITABLE_VAR");
const base::Error ErrNullMinValue = SDKError(26, "NULL_MINVALUE");
const base::Error ErrNullMaxValue = SDKError(27, "NULL_MAXVALUE");
const base::Error ErrNullValue = SDKError(28, "NULL_VALUE");
const base::Error ErrNullString = SDKError(29, "NULL_STRING");
const base::Error ErrNullCountVar = SDKError(30, "NULL_COUNT_VAR");
const base::Error ErrNullIsAvailableVar = SDKError(31, "NULL_ISAVAILABLE_VAR");
const base::Error ErrNullMaxStringLength = SDKError(32, "NULL_MAXSTRINGLENGTH");
const base::Error ErrNullEvCallback = SDKError(33, "NULL_EVCALLBACK");
const base::Error ErrNullQueuePtr = SDKError(34, "NULL_QUEUE_PTR");
const base::Error ErrNullWaitPtr = SDKError(35, "NULL_WAIT_PTR");
const base::Error ErrNullPtrSize = SDKError(36, "NULL_PTRSIZE");
const base::Error ErrNoMemory = SDKError(37, "NOMEMORY");
const base::Error ErrDeviceInUse = SDKError(38, "DEVICEINUSE");
const base::Error ErrDeviceNotFound = SDKError(39, "DEVICENOTFOUND");
const base::Error ErrHardwareOverflow = SDKError(100, "HARDWARE_OVERFLOW");

const base::Error ErrClosed = base::Error::New("must call Open first");

namespace {

// Indexed by status code; empty slots are codes without a name. Defined
// after the named values above, so in-order initialisation within this file
// sees them filled.
constexpr std::size_t kMaxKnownCode = 100;
const std::array<base::Error, kMaxKnownCode + 1> sdkErrors = [] {
  std::array<base::Error, kMaxKnownCode + 1> table{};
  for (const base::Error* e : {
           &ErrNotInitialised,     &ErrNotImplemented,       &ErrReadonly,          &ErrNotReadable,
           &ErrNotWritable,        &ErrOutOfRange,           &ErrIndexNotAvailable, &ErrIndexNotImplemented,
           &ErrExceededMaxStringLength, &ErrConnection,      &ErrNoData,            &ErrInvalidHandle,
           &ErrTimedOut,           &ErrBufferFull,           &ErrInvalidSize,       &ErrInvalidAlignment,
           &ErrComm,               &ErrStringNotAvailable,   &ErrStringNotImplemented, &ErrNullFeature,
           &ErrNullHandle,         &ErrNullImplementedVar,   &ErrNullReadableVar,   &ErrNullReadonlyVar,
           &ErrNullWritableVar,    &ErrNullMinValue,         &ErrNullMaxValue,      &ErrNullValue,
           &ErrNullString,         &ErrNullCountVar,         &ErrNullIsAvailableVar, &ErrNullMaxStringLength,
           &ErrNullEvCallback,     &ErrNullQueuePtr,         &ErrNullWaitPtr,       &ErrNullPtrSize,
           &ErrNoMemory,           &ErrDeviceInUse,          &ErrDeviceNotFound,    &ErrHardwareOverflow,
       }) {
    table[static_cast<std::size_t>(e->code())] = *e;
  }
  return table;
}();

}  // namespace

base::Error checkError(std::int64_t status) {
  if (status == 0) return base::Error();
  if (status > 0 && status <= static_cast<std::int64_t>(kMaxKnownCode)) {
    const base::Error& known = sdkErrors[static_cast<std::size_t>(status)];
    if (known) return known;
  }
  return base::Errorf("UNKNOWN ERROR ({})", status);
}

}  // namespace lumrake::andor3sdk
