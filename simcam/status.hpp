// The vendor's status codes that the simulator returns.
#pragma once

namespace lumrake::simcam {

// Gives each outcome of a simulated camera call a fixed number, with zero for success and a
// distinct positive value for each failure, so a status used as a condition is true on failure.
// They are plain ints, so the compiler does not catch a status mixed up with another integer.
inline constexpr int kSuccess = 0;
inline constexpr int kNotInitialised = 1;
inline constexpr int kNotImplemented = 2;
inline constexpr int kReadOnly = 3;
// The numbering follows the vendor's, so its gaps (4 here, later 8, 11, 14, 17 and 32) must stay;
// closing one would shift every later code.
inline constexpr int kNotWritable = 5;
inline constexpr int kOutOfRange = 6;
inline constexpr int kIndexNotAvailable = 7;
inline constexpr int kExceededMaxStringLength = 9;
inline constexpr int kConnection = 10;
inline constexpr int kInvalidHandle = 12;
inline constexpr int kTimedOut = 13;
inline constexpr int kInvalidSize = 15;
inline constexpr int kInvalidAlignment = 16;
inline constexpr int kStringNotAvailable = 18;
inline constexpr int kStringNotImplemented = 19;
inline constexpr int kNullFeature = 20;
inline constexpr int kNullHandle = 21;
inline constexpr int kNullImplementedVar = 22;
inline constexpr int kNullReadableVar = 23;
inline constexpr int kNullReadOnlyVar = 24;
inline constexpr int kNullWritableVar = 25;
inline constexpr int kNullMinValue = 26;
inline constexpr int kNullMaxValue = 27;
inline constexpr int kNullValue = 28;
inline constexpr int kNullString = 29;
inline constexpr int kNullCountVar = 30;
inline constexpr int kNullIsAvailableVar = 31;
// Follows 31 directly, since 32 is skipped.
inline constexpr int kNullEvCallback = 33;
inline constexpr int kNullQueuePtr = 34;
inline constexpr int kNullWaitPtr = 35;
inline constexpr int kNullPtrSize = 36;
inline constexpr int kNoMemory = 37;
inline constexpr int kDeviceInUse = 38;

}  // namespace lumrake::simcam
