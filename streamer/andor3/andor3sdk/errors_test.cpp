#include "streamer/andor3/andor3sdk/errors.hpp"

#include <gtest/gtest.h>

namespace lumrake::andor3sdk {
namespace {

TEST(CheckErrorTest, EveryKnownCodeIsItsNamedError) {
  struct Row {
    int code;
    const base::Error* named;
    const char* name;
  };
  const Row rows[] = {
      {1, &ErrNotInitialised, "NOTINITIALISED"},
      {2, &ErrNotImplemented, "NOTIMPLEMENTED"},
      {3, &ErrReadonly, "READONLY"},
      {4, &ErrNotReadable, "NOTREADABLE"},
      {5, &ErrNotWritable, "NOTWRITABLE"},
      {6, &ErrOutOfRange, "OUTOFRANGE"},
      {7, &ErrIndexNotAvailable, "INDEXNOTAVAILABLE"},
      {8, &ErrIndexNotImplemented, "INDEXNOTIMPLEMENTED"},
      {9, &ErrExceededMaxStringLength, "EXCEEDEDMAXSTRINGLENGTH"},
      {10, &ErrConnection, "CONNECTION"},
      {11, &ErrNoData, "NODATA"},
      {12, &ErrInvalidHandle, "INVALIDHANDLE"},
      {13, &ErrTimedOut, "TIMEDOUT"},
      {14, &ErrBufferFull, "BUFFERFULL"},
      {15, &ErrInvalidSize, "INVALIDSIZE"},
      {16, &ErrInvalidAlignment, "INVALIDALIGNMENT"},
      {17, &ErrComm, "COMM"},
      {18, &ErrStringNotAvailable, "STRINGNOTAVAILABLE"},
      {19, &ErrStringNotImplemented, "STRINGNOTIMPLEMENTED"},
      {20, &ErrNullFeature, "NULL_FEATURE"},
      {21, &ErrNullHandle, "NULL_HANDLE"},
      {22, &ErrNullImplementedVar, "NULL_IMPLEMENTED_VAR"},
      {23, &ErrNullReadableVar, "NULL_READABLE_VAR"},
      {24, &ErrNullReadonlyVar, "NULL_READONLY_VAR"},
      {25, &ErrNullWritableVar, "NULL_WRITABLE_VAR"},
      {26, &ErrNullMinValue, "NULL_MINVALUE"},
      {27, &ErrNullMaxValue, "NULL_MAXVALUE"},
      {28, &ErrNullValue, "NULL_VALUE"},
      {29, &ErrNullString, "NULL_STRING"},
      {30, &ErrNullCountVar, "NULL_COUNT_VAR"},
      {31, &ErrNullIsAvailableVar, "NULL_ISAVAILABLE_VAR"},
      {32, &ErrNullMaxStringLength, "NULL_MAXSTRINGLENGTH"},
      {33, &ErrNullEvCallback, "NULL_EVCALLBACK"},
      {34, &ErrNullQueuePtr, "NULL_QUEUE_PTR"},
      {35, &ErrNullWaitPtr, "NULL_WAIT_PTR"},
      {36, &ErrNullPtrSize, "NULL_PTRSIZE"},
      {37, &ErrNoMemory, "NOMEMORY"},
      {38, &ErrDeviceInUse, "DEVICEINUSE"},
      {39, &ErrDeviceNotFound, "DEVICENOTFOUND"},
      {100, &ErrHardwareOverflow, "HARDWARE_OVERFLOW"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    base::Error err = checkError(row.code);
    std::string text = fmt::format("ANDOR3 SDK ERROR ({}): {}", row.code, row.name);
    EXPECT_EQ(err.message(), text);
    EXPECT_EQ(row.named->message(), text);
    EXPECT_TRUE(base::Is(err, *row.named));
    EXPECT_TRUE(base::Is(err, SDKError(row.code, row.name)));
  }
}

TEST(CheckErrorTest, ZeroAndUnknownCodes) {
  EXPECT_TRUE(checkError(0).ok());
  for (std::int64_t code : {40, 99, 101, -1, 0x7fffffff}) {
    SCOPED_TRACE(code);
    base::Error err = checkError(code);
    EXPECT_EQ(err.message(), fmt::format("UNKNOWN ERROR ({})", code));
    EXPECT_EQ(err.domain(), "");
  }
}

TEST(CheckErrorTest, NamedErrorsSurviveWrapping) {
  base::Error wrapped = base::Wrapf(checkError(13), "wait for frame {}", 7);
  EXPECT_EQ(wrapped.message(), "wait for frame 7: ANDOR3 SDK ERROR (13): TIMEDOUT");
  EXPECT_TRUE(base::Is(wrapped, ErrTimedOut));
  EXPECT_FALSE(base::Is(wrapped, ErrComm));
  // Same code, different name: not the same error.
  EXPECT_FALSE(base::Is(wrapped, SDKError(13, "COMM")));
  EXPECT_FALSE(base::Is(wrapped, ErrClosed));

  EXPECT_EQ(ErrClosed.message(), "must call Open first");
  EXPECT_TRUE(base::Is(base::Wrapf(ErrClosed, "read"), ErrClosed));
  EXPECT_FALSE(base::Is(base::Error::New("must call Open first"), ErrClosed));
}

}  // namespace
}  // namespace lumrake::andor3sdk
