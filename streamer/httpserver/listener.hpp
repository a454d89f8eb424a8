// The HTTP/1.1 transport under the control server: one listening socket on
// all interfaces or on one address, one detached thread per accepted connection, persistent
// connections without a request limit and without time-outs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "streamer/httpserver/request.hpp"

namespace lumrake::httpserver {

// Bodies are read whole before the handler runs, so they need a bound; it is
// far above anything the control API accepts (the handlers judge sizes).
inline constexpr std::uint64_t kMaxRequestBodyBytes = 64ull << 20;
inline constexpr std::uint32_t kMaxRequestHeaderBytes = 1u << 20;

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on ":port" and serves every request with handler until
  // Shutdown. Returns why serving ended: a listen error such as
  // "listen tcp :22000: bind: address already in use" at once, or an accept
  // failure later. A port outside 0..65535 is a bind error too.
  base::Error Serve(std::int64_t port, HandlerFunc handler);
  // The same on one numeric IPv4 or IPv6 address ("" is all interfaces);
  // errors name "host:port" ("[host]:port" for IPv6), e.g. "listen tcp
  // 127.0.0.2:22000: bind: cannot assign requested address", and a text that
  // is no IP address fails with "listen tcp <text>:22000: invalid IP address".
  base::Error Serve(std::string_view host, std::int64_t port, HandlerFunc handler);

  // The bound port (useful after Serve with port 0); 0 until listening.
  std::uint16_t Port() const;

  // Stops accepting, shuts the open connections down and waits until their
  // threads have finished; Serve then returns "http: server closed" (at
  // once, when Shutdown came first).
  void Shutdown();

  struct State;  // shared with the connection threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumrake::httpserver
