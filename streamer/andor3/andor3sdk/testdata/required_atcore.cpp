// A camera library that exports every required AT_* function (each succeeds
// and does nothing) and none of the optional ones.
#include "vendor/atcore/atcore.hpp"

using namespace lumrake::atcore;

#pragma GCC diagnostic ignored "-Wunused-parameter"
#define REQUIRED_ATCORE_STUB(name, takesFeature, params, args) \
  extern "C" int AT_##name params { return AT_SUCCESS; }
LUMRAKE_ATCORE_FUNCTIONS(REQUIRED_ATCORE_STUB)
#undef REQUIRED_ATCORE_STUB
