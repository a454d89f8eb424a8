/*
 * Checks how Listener::Serve handles addresses, using real sockets. One test runs Serve on a
 * second thread with port 0, waits until Port() reports the port in use, and probes it with
 * Connects from the test thread before Shutdown ends Serve. The other calls Serve directly,
 * because there it is expected to return an error at once.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "streamer/httpserver/listener.hpp"

namespace lumrake::httpserver {
namespace {

// Whether a TCP connection to host:port is accepted.
bool Connects(const char* host, std::uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len;
  int family;
  if (std::string(host).find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM, 0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

TEST(ListenerAddressTest, ListensOnlyOnTheGivenAddress) {
  struct Case {
    const char* host;
    const char* other;  // a local address it must not answer on
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.2"}, {"::1", "127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Listener listener;
    base::Error result;
    std::thread serving([&] { result = listener.Serve(c.host, 0, [](ResponseWriter&, const Request&) {}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (listener.Port() == 0 && result.ok() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A port still at 0 means listening did not begin. The thread is joined before either macro
    // below leaves the test, since destroying a joinable std::thread terminates the process.
    if (listener.Port() == 0) {
      listener.Shutdown();
      serving.join();
      // A host without IPv6 cannot run the second case.
      if (std::string(c.host) == "::1") GTEST_SKIP() << result.message();
      FAIL() << result.message();
    }
    EXPECT_TRUE(Connects(c.host, listener.Port()));
    // A listener bound to the wildcard address would accept this connection too. For ::1 the IPv4
    // loopback address also reveals a socket that takes both families.
    EXPECT_FALSE(Connects(c.other, listener.Port()));
    listener.Shutdown();
    serving.join();
    EXPECT_EQ(result.message(), "http: server closed");
  }
}

TEST(ListenerAddressTest, UnusableAddresses) {
  struct Case {
    const char* host;
    std::int64_t port;
    const char* want;
  };
  const Case cases[] = {
      {"localhost", 0, "listen tcp localhost:0: invalid IP address"},
      {"192.0.2.1", 0, "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
      {"::1", 70000, "listen tcp [::1]:70000: bind: invalid port (must be 0 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Listener listener;
    EXPECT_EQ(listener.Serve(c.host, c.port, [](ResponseWriter&, const Request&) {}).message(), c.want);
  }
}

}  // namespace
}  // namespace lumrake::httpserver
