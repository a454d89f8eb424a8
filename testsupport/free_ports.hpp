// TCP ports for tests that must name a port before they bind it.
#pragma once

#include <vector>

namespace lumrake::testsupport {

// n distinct TCP ports of all interfaces that were free a moment ago: each is
// bound by a listening socket until all n are chosen, then all are closed.
// Another process may take one before the caller binds it.
std::vector<int> FreePorts(int n);

}  // namespace lumrake::testsupport
