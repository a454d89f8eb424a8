// TCP ports for tests: ports that are taken, and ports to name before binding.
#pragma once

#include <vector>

namespace lumrake::testsupport {

// A TCP socket listening on all interfaces, holding its port until it is
// destroyed: a port that is taken. port 0 lets the kernel choose one.
class PortHolder {
 public:
  explicit PortHolder(int port = 0);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  // The port held; 0 when it could not be bound.
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// n distinct TCP ports of all interfaces that were free a moment ago: each is
// held until all n are chosen, then all are let go. They are chosen below the
// system's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range), where no
// outgoing connection on the machine takes one as its local end before the
// caller binds it; another process that binds ports by number still may.
std::vector<int> FreePorts(int n);

}  // namespace lumrake::testsupport
