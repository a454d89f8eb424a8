// The simulated camera: an in-process implementation of the vendor's AT_*
// interface that behaves like a small sCMOS camera (LUMRAKE_ATCORE=sim).
//
// Configured from LUMRAKE_SIM (comma-separated key=value items: cameras,
// width, height, row_padding, and fault, which may be repeated). It may be
// called from several threads at once; it serialises its own state, and
// frames are written by one producer thread per acquiring camera.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "vendor/atcore/atcore.hpp"

namespace lumrake::simcam {

// The simulator's function table, configured from LUMRAKE_SIM on first use
// (unless ResetForTest came first). An unknown key or a bad value fails, on
// every call, with an error naming the item:
//   invalid LUMRAKE_SIM item "widht=64": unknown key "widht"
[[nodiscard]] base::Result<const atcore::AtcoreTable*> Load();

// Tests only: returns the simulator to the state of a fresh process with
// these options (same syntax as LUMRAKE_SIM): acquisitions stopped, cameras
// closed, buffers withdrawn, library not initialised, fault counters at
// zero. On a parse error nothing changes and the error is returned.
[[nodiscard]] base::Error ResetForTest(std::string_view options);

}  // namespace lumrake::simcam
