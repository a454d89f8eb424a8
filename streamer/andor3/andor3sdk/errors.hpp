// Vendor status codes as error values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace lumrake::andor3sdk {

// An SDKError: "ANDOR3 SDK ERROR (%d): %s" with the code and its symbolic
// name. Two SDKErrors with the same code and name are the same error for
// base::Is, also after wrapping.
base::Error SDKError(std::int64_t errorNumber, std::string message);

// The vendor's status codes with a name, each as X(code, Name, "NAME"): the
// error ErrName is SDKError(code, "NAME").
#define LUMRAKE_ANDOR3SDK_STATUSES(X)                      \
  X(1, NotInitialised, "NOTINITIALISED")                   \
  X(2, NotImplemented, "NOTIMPLEMENTED")                   \
  X(3, Readonly, "READONLY")                               \
  X(4, NotReadable, "NOTREADABLE")                         \
  X(5, NotWritable, "NOTWRITABLE")                         \
  X(6, OutOfRange, "OUTOFRANGE")                           \
  X(7, IndexNotAvailable, "INDEXNOTAVAILABLE")             \
  X(8, IndexNotImplemented, "INDEXNOTIMPLEMENTED")         \
  X(9, ExceededMaxStringLength, "EXCEEDEDMAXSTRINGLENGTH") \
  X(10, Connection, "CONNECTION")                          \
  X(11, NoData, "NODATA")                                  \
  X(12, InvalidHandle, "INVALIDHANDLE")                    \
  X(13, TimedOut, "TIMEDOUT")                              \
  X(14, BufferFull, "BUFFERFULL")                          \
  X(15, InvalidSize, "INVALIDSIZE")                        \
  X(16, InvalidAlignment, "INVALIDALIGNMENT")              \
  X(17, Comm, "COMM")                                      \
  X(18, StringNotAvailable, "STRINGNOTAVAILABLE")          \
  X(19, StringNotImplemented, "STRINGNOTIMPLEMENTED")      \
  X(20, NullFeature, "NULL_FEATURE")                       \
  X(21, NullHandle, "NULL_HANDLE")                         \
  X(22, NullImplementedVar, "NULL_IMPLEMENTED_VAR")        \
  X(23, NullReadableVar, "NULL_READABLE_VAR")              \
  X(24, NullReadonlyVar, "NULL_READONLY_VAR")              \
  X(25, NullWritableVar, "NULL_WRITABLE_VAR")              \
  X(26, NullMinValue, "NULL_MINVALUE")                     \
  X(27, NullMaxValue, "NULL_MAXVALUE")                     \
  X(28, NullValue, "NULL_VALUE")                           \
  X(29, NullString, "NULL_STRING")                         \
  X(30, NullCountVar, "NULL_COUNT_VAR")                    \
  X(31, NullIsAvailableVar, "NULL_ISAVAILABLE_VAR")        \
  X(32, NullMaxStringLength, "NULL_MAXSTRINGLENGTH")       \
  X(33, NullEvCallback, "NULL_EVCALLBACK")                 \
  X(34, NullQueuePtr, "NULL_QUEUE_PTR")                    \
  X(35, NullWaitPtr, "NULL_WAIT_PTR")                      \
  X(36, NullPtrSize, "NULL_PTRSIZE")                       \
  X(37, NoMemory, "NOMEMORY")                              \
  X(38, DeviceInUse, "DEVICEINUSE")                        \
  X(39, DeviceNotFound, "DEVICENOTFOUND")                  \
  X(100, HardwareOverflow, "HARDWARE_OVERFLOW")

#define LUMRAKE_ANDOR3SDK_DECLARE_STATUS(code, name, text) extern const base::Error Err##name;
LUMRAKE_ANDOR3SDK_STATUSES(LUMRAKE_ANDOR3SDK_DECLARE_STATUS)
#undef LUMRAKE_ANDOR3SDK_DECLARE_STATUS

// One named status code.
struct KnownStatus {
  std::int64_t code;
  std::string_view name;     // e.g. "TIMEDOUT"
  const base::Error* error;  // e.g. &ErrTimedOut
};

// Every named status code, in the order of the list above.
std::span<const KnownStatus> KnownStatuses();

// "must call Open first": every operation on a camera without a handle.
extern const base::Error ErrClosed;

// No error for 0; the named SDKError of a known code; otherwise a plain
// "UNKNOWN ERROR (%d)".
base::Error checkError(std::int64_t status);

}  // namespace lumrake::andor3sdk
