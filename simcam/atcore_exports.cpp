// The simulated camera as a shared library that exports the vendor's AT_*
// functions, so that LUMRAKE_ATCORE=/path/to/libsimcam_atcore.so exercises
// the program's run-time loading exactly as with the vendor library.
#include "base/log.hpp"
#include "simcam/simcam.hpp"

namespace {

using namespace lumrake::andor3sdk;

// Status for every call when LUMRAKE_SIM does not parse: the camera cannot
// be reached (the reason is logged once).
constexpr int kConnection = 10;

const AtcoreTable* table() {
  static const AtcoreTable* const loaded = []() -> const AtcoreTable* {
    auto result = lumrake::simcam::Load();
    if (!result) {
      LOG("{}", result.error());
      return nullptr;
    }
    return *result;
  }();
  return loaded;
}

}  // namespace

#define SIMCAM_EXPORT extern "C" __attribute__((visibility("default")))
#define SIMCAM_FORWARD(name, params, args)  \
  SIMCAM_EXPORT int AT_##name params {      \
    const AtcoreTable* t = table();         \
    return t ? t->name args : kConnection;  \
  }

SIMCAM_FORWARD(InitialiseLibrary, (void), ())
SIMCAM_FORWARD(FinaliseLibrary, (void), ())
SIMCAM_FORWARD(Open, (int index, AT_H* handle), (index, handle))
SIMCAM_FORWARD(Close, (AT_H h), (h))
SIMCAM_FORWARD(IsImplemented, (AT_H h, const AT_WC* f, AT_BOOL* v), (h, f, v))
SIMCAM_FORWARD(IsReadable, (AT_H h, const AT_WC* f, AT_BOOL* v), (h, f, v))
SIMCAM_FORWARD(IsWritable, (AT_H h, const AT_WC* f, AT_BOOL* v), (h, f, v))
SIMCAM_FORWARD(IsReadOnly, (AT_H h, const AT_WC* f, AT_BOOL* v), (h, f, v))
SIMCAM_FORWARD(SetInt, (AT_H h, const AT_WC* f, AT_64 v), (h, f, v))
SIMCAM_FORWARD(GetInt, (AT_H h, const AT_WC* f, AT_64* v), (h, f, v))
SIMCAM_FORWARD(GetIntMax, (AT_H h, const AT_WC* f, AT_64* v), (h, f, v))
SIMCAM_FORWARD(GetIntMin, (AT_H h, const AT_WC* f, AT_64* v), (h, f, v))
SIMCAM_FORWARD(SetFloat, (AT_H h, const AT_WC* f, double v), (h, f, v))
SIMCAM_FORWARD(GetFloat, (AT_H h, const AT_WC* f, double* v), (h, f, v))
SIMCAM_FORWARD(GetFloatMax, (AT_H h, const AT_WC* f, double* v), (h, f, v))
SIMCAM_FORWARD(GetFloatMin, (AT_H h, const AT_WC* f, double* v), (h, f, v))
SIMCAM_FORWARD(SetBool, (AT_H h, const AT_WC* f, AT_BOOL v), (h, f, v))
SIMCAM_FORWARD(GetBool, (AT_H h, const AT_WC* f, AT_BOOL* v), (h, f, v))
SIMCAM_FORWARD(SetEnumIndex, (AT_H h, const AT_WC* f, int v), (h, f, v))
SIMCAM_FORWARD(SetEnumString, (AT_H h, const AT_WC* f, const AT_WC* s), (h, f, s))
SIMCAM_FORWARD(GetEnumIndex, (AT_H h, const AT_WC* f, int* v), (h, f, v))
SIMCAM_FORWARD(GetEnumCount, (AT_H h, const AT_WC* f, int* v), (h, f, v))
SIMCAM_FORWARD(IsEnumIndexAvailable, (AT_H h, const AT_WC* f, int i, AT_BOOL* v), (h, f, i, v))
SIMCAM_FORWARD(IsEnumIndexImplemented, (AT_H h, const AT_WC* f, int i, AT_BOOL* v), (h, f, i, v))
SIMCAM_FORWARD(GetEnumStringByIndex, (AT_H h, const AT_WC* f, int i, AT_WC* s, int n), (h, f, i, s, n))
SIMCAM_FORWARD(Command, (AT_H h, const AT_WC* f), (h, f))
SIMCAM_FORWARD(SetString, (AT_H h, const AT_WC* f, const AT_WC* s), (h, f, s))
SIMCAM_FORWARD(GetString, (AT_H h, const AT_WC* f, AT_WC* s, int n), (h, f, s, n))
SIMCAM_FORWARD(QueueBuffer, (AT_H h, AT_U8* p, int n), (h, p, n))
SIMCAM_FORWARD(WaitBuffer, (AT_H h, AT_U8** p, int* n, unsigned int timeout), (h, p, n, timeout))
SIMCAM_FORWARD(Flush, (AT_H h), (h))
