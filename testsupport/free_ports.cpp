#include "testsupport/free_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace lumrake::testsupport {

namespace {

// A TCP socket listening on a port of all interfaces that the kernel chose
// (port 0 when that failed).
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    if (fd_ >= 0 && ::bind(fd_, any, sizeof addr) == 0 && ::listen(fd_, 1) == 0 && ::getsockname(fd_, any, &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace

std::vector<int> FreePorts(int n) {
  std::vector<std::unique_ptr<Listener>> held;
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) {
    held.push_back(std::make_unique<Listener>());
    ports.push_back(held.back()->port());
  }
  return ports;
}

}  // namespace lumrake::testsupport
