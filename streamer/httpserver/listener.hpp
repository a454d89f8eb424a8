// The HTTP/1.1 transport under the control server: one listening socket on
// all interfaces or on one address, persistent connections without a request limit. A
// connection holds a detached thread of its own only while a request is read,
// handled and answered; between requests (and before its first) it waits in
// one watcher thread shared by all. Connections are capped in number and
// bounded in time (ConnectionLimits); bodies are bounded per path (BodyLimit).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "streamer/httpserver/request.hpp"

namespace lumrake::httpserver {

// Bodies are read whole before the handler runs, so they need a bound; it is
// far above anything the control API accepts (the handlers judge sizes).
inline constexpr std::uint64_t kMaxRequestBodyBytes = 64ull << 20;
inline constexpr std::uint32_t kMaxRequestHeaderBytes = 1u << 20;

// How much of a request body a path takes (at most kMaxRequestBodyBytes).
struct BodyLimit {
  std::uint64_t maxBytes = kMaxRequestBodyBytes;
  // false: a longer body is refused with 413 "413 Request Entity Too Large",
  // before any of it is read when its declared length already says so.
  // true: bodies of up to maxBytes + 1 bytes are read whole, so the handler
  // sees that one is too long and refuses it in its own words; of a longer
  // body with a declared length the handler gets those first maxBytes + 1
  // bytes, the rest is never read and the connection is closed after the
  // reply. A longer chunked body is refused with 413.
  bool cut = false;
};

// Connections a misbehaving client can hold, and for how long.
struct ConnectionLimits {
  // Open connections at most. A new connection above it closes the
  // connection that has been idle longest (waiting for its next or first
  // request, with nothing sent) to make room; when every open connection is
  // busy with a request it is answered 503 "503 Service Unavailable" and
  // closed at once. Higher: more clients at once, more descriptors and idle
  // sockets held.
  std::int64_t maxConnections = 1000;
  // Each client address's share of the cap; 0 is a quarter of
  // maxConnections (at least 1). A client at its share that opens another
  // connection has its own longest-idle connection closed to make room (when
  // it has none idle, the new one is admitted while the cap allows); at the
  // cap, the idle connections of clients above their share go first. So one
  // client that opens and holds many connections pushes out its own, not
  // everyone else's. Lower: a client behind a shared address (NAT, a proxy)
  // keeps fewer idle connections open.
  std::int64_t maxConnectionsPerClient = 0;
  // From the first byte of a request to its last (headers and body); a
  // request not in by then is answered 408 "408 Request Timeout" and its
  // connection closed. Writing a reply has the same bound.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  // How long a persistent connection may wait for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
};

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Both take effect at the next Serve (a Serve that runs keeps what it
  // started with): call them before Serve (the server sets them from its
  // options). bodyLimit is called once per request with its decoded path, on
  // the request's thread, and may be called from several at once; without
  // one every path has the default BodyLimit.
  void SetConnectionLimits(const ConnectionLimits& limits);
  void SetBodyLimits(std::function<BodyLimit(std::string_view path)> bodyLimit);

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

  // The connections and their threads' shared state; its lock and what it
  // guards are described in listener.cpp.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumrake::httpserver
