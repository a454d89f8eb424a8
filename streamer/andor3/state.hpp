// The controller's acquisition state.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace lumrake::andor3 {

// The state's name; these three values are the only ones.
using stateKey = std::string_view;
inline constexpr stateKey kIdle = "IDLE";
inline constexpr stateKey kRunning = "RUNNING";
inline constexpr stateKey kError = "ERROR";

struct State {
  stateKey Value = kIdle;
  base::Error Error;  // the cause of kError; none in the other states
};

}  // namespace lumrake::andor3
