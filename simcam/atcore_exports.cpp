// The simulated camera as a shared library that exports the vendor's AT_*
// functions, so that LUMRAKE_ATCORE=/path/to/libsimcam_atcore.so exercises
// the program's run-time loading exactly as with the vendor library.
#include "base/log.hpp"
#include "simcam/simcam.hpp"

namespace {

using namespace lumrake::atcore;

// Status for every call when LUMRAKE_SIM does not parse: the camera cannot
// be reached (the reason is logged once).
constexpr int kConnection = 10;
// Status of a function the simulator's table leaves out.
constexpr int kNotImplemented = 2;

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

// Every vendor function, the optional ones included, forwards to the table.
#define SIMCAM_FORWARD(name, takesFeature, params, args)                   \
  extern "C" __attribute__((visibility("default"))) int AT_##name params { \
    const AtcoreTable* t = table();                                        \
    if (t == nullptr) return kConnection;                                  \
    return t->name ? t->name args : kNotImplemented;                       \
  }
LUMRAKE_ATCORE_ALL_FUNCTIONS(SIMCAM_FORWARD)
#undef SIMCAM_FORWARD
