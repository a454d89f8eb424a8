// The camera vendor's C interface (the AT_* functions) as a table of function
// pointers: the one definition shared by the camera binding, which fills the
// table from a loaded library, and the simulated camera, which implements it.
// Header only; it depends on nothing else of the program.
#pragma once

namespace lumrake::atcore {

// Vendor ABI: int status (0 = success) and handles, long long integers,
// double floats, int booleans (true when > 0), 4-byte wchar_t texts.
using AT_H = int;
using AT_64 = long long;
using AT_BOOL = int;
using AT_WC = wchar_t;
using AT_U8 = unsigned char;

static_assert(sizeof(AT_WC) == 4, "the vendor interface uses 4-byte wide characters");

inline constexpr AT_H AT_HANDLE_SYSTEM = 1;
inline constexpr int AT_SUCCESS = 0;
inline constexpr unsigned int AT_INFINITE = 0xFFFFFFFFu;

// A feature callback: called by the library from a thread of its own with the
// handle and feature it was registered for and the caller's context; the
// library ignores the returned value.
using AT_FeatureCallback = int (*)(AT_H handle, const AT_WC* feature, void* context);

// The vendor functions, each as X(name, takesFeature, (parameters), (arguments)):
// the exported symbol is "AT_" + name; takesFeature says whether the second
// parameter is a feature name; every function returns its int status.
#define LUMRAKE_ATCORE_FUNCTIONS(X)                                                                                 \
  X(InitialiseLibrary, false, (), ())                                                                               \
  X(FinaliseLibrary, false, (), ())                                                                                 \
  X(Open, false, (int cameraIndex, AT_H* handle), (cameraIndex, handle))                                            \
  X(Close, false, (AT_H handle), (handle))                                                                          \
  X(IsImplemented, true, (AT_H handle, const AT_WC* feature, AT_BOOL* implemented), (handle, feature, implemented)) \
  X(IsReadable, true, (AT_H handle, const AT_WC* feature, AT_BOOL* readable), (handle, feature, readable))          \
  X(IsWritable, true, (AT_H handle, const AT_WC* feature, AT_BOOL* writable), (handle, feature, writable))          \
  X(IsReadOnly, true, (AT_H handle, const AT_WC* feature, AT_BOOL* readOnly), (handle, feature, readOnly))          \
  X(SetInt, true, (AT_H handle, const AT_WC* feature, AT_64 value), (handle, feature, value))                       \
  X(GetInt, true, (AT_H handle, const AT_WC* feature, AT_64* value), (handle, feature, value))                      \
  X(GetIntMax, true, (AT_H handle, const AT_WC* feature, AT_64* maxValue), (handle, feature, maxValue))             \
  X(GetIntMin, true, (AT_H handle, const AT_WC* feature, AT_64* minValue), (handle, feature, minValue))             \
  X(SetFloat, true, (AT_H handle, const AT_WC* feature, double value), (handle, feature, value))                    \
  X(GetFloat, true, (AT_H handle, const AT_WC* feature, double* value), (handle, feature, value))                   \
  X(GetFloatMax, true, (AT_H handle, const AT_WC* feature, double* maxValue), (handle, feature, maxValue))          \
  X(GetFloatMin, true, (AT_H handle, const AT_WC* feature, double* minValue), (handle, feature, minValue))          \
  X(SetBool, true, (AT_H handle, const AT_WC* feature, AT_BOOL value), (handle, feature, value))                    \
  X(GetBool, true, (AT_H handle, const AT_WC* feature, AT_BOOL* value), (handle, feature, value))                   \
  X(SetEnumIndex, true, (AT_H handle, const AT_WC* feature, int value), (handle, feature, value))                   \
  X(SetEnumString, true, (AT_H handle, const AT_WC* feature, const AT_WC* text), (handle, feature, text))           \
  X(GetEnumIndex, true, (AT_H handle, const AT_WC* feature, int* value), (handle, feature, value))                  \
  X(GetEnumCount, true, (AT_H handle, const AT_WC* feature, int* count), (handle, feature, count))                  \
  X(IsEnumIndexAvailable, true, (AT_H handle, const AT_WC* feature, int index, AT_BOOL* available),                 \
    (handle, feature, index, available))                                                                            \
  X(IsEnumIndexImplemented, true, (AT_H handle, const AT_WC* feature, int index, AT_BOOL* implemented),             \
    (handle, feature, index, implemented))                                                                          \
  X(GetEnumStringByIndex, true, (AT_H handle, const AT_WC* feature, int index, AT_WC* text, int textLength),        \
    (handle, feature, index, text, textLength))                                                                     \
  X(Command, true, (AT_H handle, const AT_WC* feature), (handle, feature))                                          \
  X(SetString, true, (AT_H handle, const AT_WC* feature, const AT_WC* text), (handle, feature, text))               \
  X(GetString, true, (AT_H handle, const AT_WC* feature, AT_WC* text, int textLength),                              \
    (handle, feature, text, textLength))                                                                            \
  X(QueueBuffer, false, (AT_H handle, AT_U8 * ptr, int ptrSize), (handle, ptr, ptrSize))                            \
  X(WaitBuffer, false, (AT_H handle, AT_U8 * *ptr, int* ptrSize, unsigned int timeout),                             \
    (handle, ptr, ptrSize, timeout))                                                                                \
  X(Flush, false, (AT_H handle), (handle))

// Functions a library may lack and still be used: their table entries are
// then null, and the features that need them are unavailable.
#define LUMRAKE_ATCORE_OPTIONAL_FUNCTIONS(X)                                                                          \
  X(RegisterFeatureCallback, true, (AT_H handle, const AT_WC* feature, AT_FeatureCallback callback, void* context),   \
    (handle, feature, callback, context))                                                                             \
  X(UnregisterFeatureCallback, true, (AT_H handle, const AT_WC* feature, AT_FeatureCallback callback, void* context), \
    (handle, feature, callback, context))

// Every vendor function, the required ones first.
#define LUMRAKE_ATCORE_ALL_FUNCTIONS(X) LUMRAKE_ATCORE_FUNCTIONS(X) LUMRAKE_ATCORE_OPTIONAL_FUNCTIONS(X)

// One entry per function, in the order of the lists above. A table that
// omits an optional function leaves it null.
struct AtcoreTable {
#define LUMRAKE_ATCORE_TABLE_ENTRY(name, takesFeature, params, args) int(*name) params = nullptr;
  LUMRAKE_ATCORE_ALL_FUNCTIONS(LUMRAKE_ATCORE_TABLE_ENTRY)
#undef LUMRAKE_ATCORE_TABLE_ENTRY
};

}  // namespace lumrake::atcore
