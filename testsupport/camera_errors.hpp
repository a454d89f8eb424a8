// The camera binding's error texts as the tests expect them. Header only:
// a test that includes it links the binding already.
#pragma once

#include <string>

#include "streamer/andor3/andor3sdk/errors.hpp"

namespace lumrake::testsupport {

// "ANDOR3 SDK ERROR (17): COMM", the simulator's usual injected fault. A
// function, not a constant: the named errors are initialised in another
// translation unit.
inline std::string Comm() { return andor3sdk::ErrComm.message(); }

}  // namespace lumrake::testsupport
