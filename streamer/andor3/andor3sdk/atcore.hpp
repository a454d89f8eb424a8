// The camera vendor's C interface (the AT_* functions) as a table of function
// pointers, and the loader that fills it at run time.
//
// The program never links the vendor library: the table is filled once per
// process, at the first vendor call, from LUMRAKE_ATCORE:
//   unset or empty  libatcore.so.3 through the dynamic loader's usual search
//   "sim"           the built-in simulated camera (simcam/)
//   anything else   a path to a shared library exporting the AT_* functions
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace lumrake::andor3sdk {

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

struct AtcoreTable {
  int (*InitialiseLibrary)();
  int (*FinaliseLibrary)();

  int (*Open)(int cameraIndex, AT_H* handle);
  int (*Close)(AT_H handle);

  int (*IsImplemented)(AT_H, const AT_WC* feature, AT_BOOL* implemented);
  int (*IsReadable)(AT_H, const AT_WC* feature, AT_BOOL* readable);
  int (*IsWritable)(AT_H, const AT_WC* feature, AT_BOOL* writable);
  int (*IsReadOnly)(AT_H, const AT_WC* feature, AT_BOOL* readOnly);

  int (*SetInt)(AT_H, const AT_WC* feature, AT_64 value);
  int (*GetInt)(AT_H, const AT_WC* feature, AT_64* value);
  int (*GetIntMax)(AT_H, const AT_WC* feature, AT_64* maxValue);
  int (*GetIntMin)(AT_H, const AT_WC* feature, AT_64* minValue);

  int (*SetFloat)(AT_H, const AT_WC* feature, double value);
  int (*GetFloat)(AT_H, const AT_WC* feature, double* value);
  int (*GetFloatMax)(AT_H, const AT_WC* feature, double* maxValue);
  int (*GetFloatMin)(AT_H, const AT_WC* feature, double* minValue);

  int (*SetBool)(AT_H, const AT_WC* feature, AT_BOOL value);
  int (*GetBool)(AT_H, const AT_WC* feature, AT_BOOL* value);

  int (*SetEnumIndex)(AT_H, const AT_WC* feature, int value);
  int (*SetEnumString)(AT_H, const AT_WC* feature, const AT_WC* text);
  int (*GetEnumIndex)(AT_H, const AT_WC* feature, int* value);
  int (*GetEnumCount)(AT_H, const AT_WC* feature, int* count);
  int (*IsEnumIndexAvailable)(AT_H, const AT_WC* feature, int index, AT_BOOL* available);
  int (*IsEnumIndexImplemented)(AT_H, const AT_WC* feature, int index, AT_BOOL* implemented);
  int (*GetEnumStringByIndex)(AT_H, const AT_WC* feature, int index, AT_WC* text, int textLength);

  int (*Command)(AT_H, const AT_WC* feature);

  int (*SetString)(AT_H, const AT_WC* feature, const AT_WC* text);
  int (*GetString)(AT_H, const AT_WC* feature, AT_WC* text, int textLength);

  int (*QueueBuffer)(AT_H, AT_U8* ptr, int ptrSize);
  int (*WaitBuffer)(AT_H, AT_U8** ptr, int* ptrSize, unsigned int timeout);
  int (*Flush)(AT_H);
};

// The table for this process, resolved on first use. When the library
// cannot be loaded (or lacks a function) the error names the library, the
// loader's reason and the remedy; it is returned on every call.
[[nodiscard]] base::Result<const AtcoreTable*> Vendor();

// Loads the table that choice (the value of LUMRAKE_ATCORE) names, as
// above. Each successful call loads afresh; the library stays loaded for
// the rest of the process. Vendor() calls this once.
[[nodiscard]] base::Result<const AtcoreTable*> LoadAtcore(std::string_view choice);

// Tests only: replaces the table used by every later vendor call
// (nullptr restores the one chosen from LUMRAKE_ATCORE).
void SetVendorForTest(const AtcoreTable* table);

}  // namespace lumrake::andor3sdk
