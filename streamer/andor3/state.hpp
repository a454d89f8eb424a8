// The controller's acquisition state.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace lumrake::andor3 {

// The state's name; these three values are the only ones.
using StateName = std::string_view;
inline constexpr StateName kIdle = "IDLE";
inline constexpr StateName kRunning = "RUNNING";
inline constexpr StateName kError = "ERROR";

struct State {
  StateName name = kIdle;
  base::Error error;  // the cause of kError; none in the other states
};

}  // namespace lumrake::andor3
