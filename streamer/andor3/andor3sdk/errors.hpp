// Vendor status codes as error values.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace lumrake::andor3sdk {

// An SDKError: "ANDOR3 SDK ERROR (%d): %s" with the code and its symbolic
// name. Two SDKErrors with the same code and name are the same error for
// base::Is, also after wrapping.
base::Error SDKError(std::int64_t errorNumber, std::string message);

extern const base::Error ErrNotInitialised;       // 1
extern const base::Error ErrNotImplemented;       // 2
extern const base::Error ErrReadonly;             // 3
extern const base::Error ErrNotReadable;          // 4
extern const base::Error ErrNotWritable;          // 5
extern const base::Error ErrOutOfRange;           // 6
extern const base::Error ErrIndexNotAvailable;    // 7
extern const base::Error ErrIndexNotImplemented;  // 8
extern const base::Error ErrExceededMaxStringLength;
extern const base::Error ErrConnection;
extern const base::Error ErrNoData;
extern const base::Error ErrInvalidHandle;  // 12
extern const base::Error ErrTimedOut;       // 13
extern const base::Error ErrBufferFull;
extern const base::Error ErrInvalidSize;       // 15
extern const base::Error ErrInvalidAlignment;  // 16
extern const base::Error ErrComm;              // 17
extern const base::Error ErrStringNotAvailable;
extern const base::Error ErrStringNotImplemented;
extern const base::Error ErrNullFeature;
extern const base::Error ErrNullHandle;
extern const base::Error ErrNullImplementedVar;
extern const base::Error ErrNullReadableVar;
extern const base::Error ErrNullReadonlyVar;
extern const base::Error ErrNullWritableVar;
extern const base::Error ErrNullMinValue;
extern const base::Error ErrNullMaxValue;
extern const base::Error ErrNullValue;
extern const base::Error ErrNullString;
extern const base::Error ErrNullCountVar;
extern const base::Error ErrNullIsAvailableVar;
extern const base::Error ErrNullMaxStringLength;
extern const base::Error ErrNullEvCallback;
extern const base::Error ErrNullQueuePtr;
extern const base::Error ErrNullWaitPtr;
extern const base::Error ErrNullPtrSize;
extern const base::Error ErrNoMemory;
extern const base::Error ErrDeviceInUse;       // 38
extern const base::Error ErrDeviceNotFound;    // 39
extern const base::Error ErrHardwareOverflow;  // 100

// "must call Open first": every operation on a camera without a handle.
extern const base::Error ErrClosed;

// No error for 0; the named SDKError of a known code; otherwise a plain
// "UNKNOWN ERROR (%d)".
base::Error checkError(std::int64_t status);

}  // namespace lumrake::andor3sdk
