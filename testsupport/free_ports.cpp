/*
 * Finds free ports by binding them: a port counts as free when a listening socket can be opened on
 * it. FreePorts draws random numbers below the ephemeral range, keeps a holder for each success,
 * and falls back to kernel-chosen ports after too many tries.
 */
#include "testsupport/free_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>

namespace lumrake::testsupport {

PortHolder::PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  auto* any = reinterpret_cast<sockaddr*>(&addr);
  // The steps run in order and stop at the first failure, leaving port_ at 0. getsockname comes
  // last because with port 0 only the kernel knows the number.
  if (fd_ >= 0 && ::bind(fd_, any, sizeof addr) == 0 && ::listen(fd_, 1) == 0 && ::getsockname(fd_, any, &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The first port of the ephemeral range (32768 when it cannot be read).
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= 1024) return 32768;
  return low;
}

}  // namespace

std::vector<int> FreePorts(int n) {
  const int high = EphemeralLow();
  std::uniform_int_distribution<int> below(std::max(1025, high - 12000), high - 1);
  std::mt19937 random{std::random_device{}()};
  // Open holders make a repeated draw fail to bind, which keeps the ports distinct; they close on
  // return.
  std::vector<std::unique_ptr<PortHolder>> held;
  std::vector<int> ports;
  for (int tries = 0; static_cast<int>(ports.size()) < n && tries < 10000; ++tries) {
    auto holder = std::make_unique<PortHolder>(below(random));
    if (holder->port() == 0) continue;  // taken, or lingering after a close
    ports.push_back(holder->port());
    held.push_back(std::move(holder));
  }
  // Where the range below is full, whatever the kernel chooses.
  while (static_cast<int>(ports.size()) < n) {
    held.push_back(std::make_unique<PortHolder>());
    ports.push_back(held.back()->port());
  }
  return ports;
}

}  // namespace lumrake::testsupport
