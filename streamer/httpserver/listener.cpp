// The only file that includes Boost.Beast and Asio: keep it that way, they
// are slow to compile.
#include "streamer/httpserver/listener.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace lumrake::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::string_body>;

// One accepted connection, owned by whoever has it: the watcher while it is
// parked, its connection thread while a request is served.
struct Connection {
  tcp::socket sock;
  std::string client;  // the peer's address, for the per-client cap
  std::string local;   // the service's address the client reached
  bool large = false;  // counted in State::largeBodies (CountLargeBody)
  explicit Connection(tcp::socket s) : sock(std::move(s)) {}
};

// What the threads of one Serve call read without a lock: made by Serve
// before its first thread starts, never changed after (shared, const).
struct Settings {
  HandlerFunc handler;
  ConnectionLimits limits;
  std::function<BodyLimit(std::string_view)> bodyLimit;  // may be empty
};

// The accepting thread (Serve), the connection threads, the idle watcher and
// Shutdown share this. mutex guards everything but ioc (thread-safe itself);
// it is never held while a socket is read or written or a handler runs.
struct Listener::State {
  asio::io_context ioc;

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);  // no other thread is left
  }

  mutable base::Mutex mutex;
  // Notified when connections becomes empty (Shutdown waits for that).
  std::condition_variable idle;
  // What the next Serve takes (SetConnectionLimits, SetBodyLimits).
  ConnectionLimits limits GUARDED_BY(mutex);
  std::function<BodyLimit(std::string_view)> bodyLimit GUARDED_BY(mutex);
  bool closing GUARDED_BY(mutex) = false;
  int listenFd GUARDED_BY(mutex) = -1;
  std::uint16_t port GUARDED_BY(mutex) = 0;
  // Every open connection, served by a thread or parked: its client address.
  std::map<int, std::string> connections GUARDED_BY(mutex);
  // Open connections by client address.
  std::map<std::string, std::int64_t, std::less<>> perClient GUARDED_BY(mutex);
  // Connections waiting for their next (or first) request hold no thread:
  // one watcher thread polls them, hands each that becomes readable to a new
  // connection thread and closes each whose idle time-out passes.
  struct Parked {
    std::unique_ptr<Connection> conn;
    Clock::time_point deadline;
    std::uint64_t order;  // key in byAge
  };
  std::map<int, Parked> parked GUARDED_BY(mutex);
  std::map<std::uint64_t, int> byAge GUARDED_BY(mutex);  // parked connections, longest idle first
  std::uint64_t nextOrder GUARDED_BY(mutex) = 0;
  // eventfd: parked connections changed, or closing. Made by Serve before the
  // watcher starts, which polls and reads it (it copies the number under the
  // lock); closed with the State.
  int wakeFd GUARDED_BY(mutex) = -1;
  // Requests with a body of kLargeBodyBytes or more being read or served;
  // the last one to finish gives freed memory back to the system.
  std::int64_t largeBodies GUARDED_BY(mutex) = 0;
};

namespace {

// Asio's texts are strerror's ("Address already in use"); error chains read
// better in lower case.
std::string ErrorText(const beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// A request body of this size or more counts as large (CountLargeBody).
constexpr std::uint64_t kLargeBodyBytes = 1u << 20;

// The numeric address of an endpoint; an IPv4-mapped IPv6 address (a
// dual-stack socket's IPv4 client) as IPv4. "" for an unknown one.
std::string AddressText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  beast::error_code ec;
  std::string text = address.to_string(ec);
  return ec ? std::string() : text;
}

enum class Ready { kYes, kTimedOut, kFailed };

// Waits until fd is ready for events (or hung up, which the next read or
// write reports) or the deadline passes. shutdown(2) from Listener::Shutdown
// wakes it.
Ready WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Ready::kTimedOut;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return Ready::kYes;
    if (n < 0 && errno != EINTR) return Ready::kFailed;
  }
}

// Sends all of data before the deadline; a client that stops reading cannot
// hold the thread longer.
beast::error_code SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return beast::error_code(errno, boost::system::system_category());
    }
    if (WaitReady(fd, POLLOUT, deadline) != Ready::kYes) return beast::error::timeout;
  }
  return {};
}

// Receives what is there (at most max bytes) into buffer, waiting for it
// until the deadline. 0 bytes and no error: the client closed its side.
beast::error_code ReceiveSome(int fd, beast::flat_buffer& buffer, std::size_t max, Clock::time_point deadline,
                              std::size_t& received) {
  received = 0;
  for (;;) {
    auto space = buffer.prepare(max);
    ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n >= 0) {
      buffer.commit(static_cast<std::size_t>(n));
      received = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return beast::error_code(errno, boost::system::system_category());
    }
    if (Ready r = WaitReady(fd, POLLIN, deadline); r != Ready::kYes) {
      return r == Ready::kTimedOut ? beast::error_code(beast::error::timeout)
                                   : beast::error_code(errno, boost::system::system_category());
    }
  }
}

// Feeds the parser from buffer and socket until done() or the deadline.
// Time and memory are linear in the bytes read: the parser resumes where it
// stopped, and consumed bytes leave the buffer.
template <typename Done>
beast::error_code Feed(int fd, beast::flat_buffer& buffer, Parser& parser, Clock::time_point deadline, Done done) {
  constexpr std::size_t kReadChunk = 64 * 1024;
  for (;;) {
    if (done()) return {};
    if (buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) return ec;
      if (!ec && used > 0) continue;
    }
    std::size_t received = 0;
    if (beast::error_code ec = ReceiveSome(fd, buffer, kReadChunk, deadline, received)) return ec;
    if (received == 0) {
      beast::error_code ec;
      parser.put_eof(ec);
      return ec ? ec : beast::error_code(http::error::end_of_stream);
    }
  }
}

// The first maxBytes + 1 bytes of a body of declared length, read without
// the parser; the rest stays unread.
beast::error_code ReadBodyPrefix(int fd, beast::flat_buffer& buffer, std::uint64_t length, std::uint64_t maxBytes,
                                 Clock::time_point deadline, std::string& body) {
  const std::size_t want = static_cast<std::size_t>(std::min(length, maxBytes + 1));
  body.clear();
  body.reserve(want);
  for (;;) {
    std::size_t take = std::min(buffer.size(), want - body.size());
    auto data = buffer.data();
    body.append(static_cast<const char*>(data.data()), take);
    buffer.consume(take);
    if (body.size() == want) return {};
    std::size_t received = 0;
    if (beast::error_code ec = ReceiveSome(fd, buffer, want - body.size(), deadline, received)) return ec;
    if (received == 0) return http::error::partial_message;
  }
}

// The reply's status line and headers; the body (none for HEAD) is sent
// after them as it is, not copied.
std::string SerializeReplyHead(unsigned version, bool keepAlive, const ResponseWriter& w) {
  http::response<http::empty_body> res{static_cast<http::status>(w.status()), version};
  const Header header = w.FinalHeader();
  for (const auto& [name, value] : header.values()) res.set(name, value);
  res.set(http::field::date, HttpDate());
  res.keep_alive(keepAlive);
  // The length the body has (or, for HEAD, would have had).
  res.content_length(w.body().size());
  std::ostringstream out;
  out << res.base();
  return std::move(out).str();
}

// Sends the whole reply before the deadline.
beast::error_code SendReply(int fd, unsigned version, bool head, bool keepAlive, const ResponseWriter& w,
                            Clock::time_point deadline) {
  if (beast::error_code ec = SendAll(fd, SerializeReplyHead(version, keepAlive, w), deadline)) return ec;
  return head ? beast::error_code() : SendAll(fd, w.body(), deadline);
}

// Closing a socket with unread input makes the kernel send a reset, which
// can destroy the reply before the client reads it. So stop sending, then
// discard what the client still sends, for a short while, before closing.
void CloseGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  std::size_t discarded = 0;
  char scratch[16384];
  while (discarded < (8u << 20)) {
    if (WaitReady(fd, POLLIN, deadline) != Ready::kYes) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) return;
    discarded += static_cast<std::size_t>(n);
  }
}

// A reply the transport itself gives to a request it cannot hand on; the
// connection is closed after it.
void WriteTransportError(int fd, int status, std::string_view message, Clock::time_point deadline) {
  ResponseWriter w;
  ErrorReply(w, message, status);
  if (!SendReply(fd, 11, false, false, w, deadline)) CloseGracefully(fd);
}

bool IsClosedByClient(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Memory of large request bodies goes back to the system once the last
// connection that had one is done with it. glibc keeps freed blocks of this
// size in its per-thread arenas (after the first such block its mmap
// threshold rises to fit them), and a burst of parallel bodies would
// otherwise leave hundreds of MiB resident for good. A connection counts
// from its first large body until its thread has let go of its buffers.
void CountLargeBody(Connection& conn, Listener::State& st, std::uint64_t declared) EXCLUDES(st.mutex) {
  if (conn.large || declared < kLargeBodyBytes) return;
  conn.large = true;
  base::MutexLock lock(st.mutex);
  ++st.largeBodies;
}

void ReleaseLargeBodies(Connection& conn, Listener::State& st) EXCLUDES(st.mutex) {
  if (!conn.large) return;
  conn.large = false;
  {
    base::MutexLock lock(st.mutex);
    if (--st.largeBodies > 0) return;
  }
  (void)::malloc_trim(0);  // returns only whether memory was released
}

// Serves the requests of a connection whose next request has begun to
// arrive, as long as more follow at once. Returns true when the connection
// is to wait (parked) for its next request, false when it is to be closed.
bool ServeRequests(Connection& conn, Listener::State& st, const Settings& settings) EXCLUDES(st.mutex) {
  const int fd = conn.sock.native_handle();
  const ConnectionLimits& limits = settings.limits;
  beast::flat_buffer buffer;
  for (;;) {
    const Clock::time_point deadline = Clock::now() + limits.requestTimeout;
    auto transportError = [&](int status, std::string_view message) {
      WriteTransportError(fd, status, message, Clock::now() + limits.requestTimeout);
      return false;
    };

    Parser parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.body_limit(kMaxRequestBodyBytes);
    beast::error_code ec;
    // Beast keeps each header field in at most 64 KiB and throws on a
    // longer one; answer that like any other oversized header.
    try {
      ec = Feed(fd, buffer, parser, deadline, [&] { return parser.is_header_done(); });
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
    if (ec == http::error::header_limit) return transportError(431, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return transportError(413, "413 Request Entity Too Large");
    if (ec == beast::error::timeout) return transportError(408, "408 Request Timeout");
    if (ec) {
      if (!IsClosedByClient(ec) && IsParseError(ec)) transportError(400, "400 Bad Request");
      return false;
    }

    const auto& req = parser.get();
    CountLargeBody(conn, st, parser.content_length().value_or(0));
    Request r;
    r.LocalAddress = conn.local;
    r.RemoteAddress = conn.client;
    r.Method = std::string(req.method_string());
    r.Target = std::string(req.target());
    std::optional<std::string> path = TargetPath(r.Target);
    if (!path) return transportError(400, "400 Bad Request");
    r.Path = std::move(*path);

    const BodyLimit limit = settings.bodyLimit ? settings.bodyLimit(r.Path) : BodyLimit{};
    const boost::optional<std::uint64_t> declared = parser.content_length();
    // A cut body is read up to one byte past the bound: so far it is read
    // like any other.
    const std::uint64_t readable = limit.cut ? limit.maxBytes + 1 : limit.maxBytes;
    const bool cut = declared && *declared > readable;
    if (cut && !limit.cut) return transportError(413, "413 Request Entity Too Large");

    // Clients that announce a body with "Expect: 100-continue" (curl does
    // for large ones) wait for this before sending it.
    if (!parser.is_done() && req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (SendAll(fd, kContinue, deadline)) return false;
    }
    if (cut) {
      ec = ReadBodyPrefix(fd, buffer, *declared, limit.maxBytes, deadline, r.Body);
    } else if (!parser.is_done()) {
      // Always read the whole body, used or not, so the next request on this
      // connection starts where it should.
      parser.body_limit(readable);
      parser.eager(true);
      try {
        ec = Feed(fd, buffer, parser, deadline, [&] { return parser.is_done(); });
      } catch (const std::length_error&) {
        ec = http::error::header_limit;  // an oversized chunked trailer field
      }
    }
    if (ec == http::error::body_limit) return transportError(413, "413 Request Entity Too Large");
    if (ec == http::error::header_limit) return transportError(431, "431 Request Header Fields Too Large");
    if (ec == beast::error::timeout) return transportError(408, "408 Request Timeout");
    if (ec) {
      if (!IsClosedByClient(ec) && IsParseError(ec)) transportError(400, "400 Bad Request");
      return false;
    }

    for (const auto& field : req) r.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // After a cut body the rest of it is still on its way: no next request.
    bool keepAlive = req.keep_alive() && !cut;
    const unsigned version = req.version();
    if (!cut) r.Body = std::move(parser.get().body());

    ResponseWriter w;
    settings.handler(w, r);

    keepAlive = keepAlive && !w.closeAfterReply();
    ec = SendReply(fd, version, r.Method == "HEAD", keepAlive, w, Clock::now() + limits.requestTimeout);
    if (ec) return false;
    if (cut) {
      CloseGracefully(fd);
      return false;
    }
    if (!keepAlive) {
      ::shutdown(fd, SHUT_WR);
      return false;
    }
    // Park unless the next request is already here.
    pollfd next{fd, POLLIN, 0};
    if (buffer.size() == 0 && ::poll(&next, 1, 0) <= 0) return true;
  }
}

void Wake(const Listener::State& st) REQUIRES(st.mutex) {
  const std::uint64_t one = 1;
  (void)::write(st.wakeFd, &one, sizeof one);  // fails only when the counter is full: awake anyway
}

// Closes a connection and forgets it.
void CloseConnection(Listener::State& st, std::unique_ptr<Connection> conn) REQUIRES(st.mutex) {
  // Drop the descriptor from the set before it is closed, so Shutdown
  // never touches a number the system has handed out again.
  const int fd = conn->sock.native_handle();
  st.connections.erase(fd);
  if (auto it = st.perClient.find(conn->client); it != st.perClient.end() && --it->second <= 0) {
    st.perClient.erase(it);
  }
  beast::error_code ec;
  conn->sock.close(ec);
  conn.reset();
  if (st.connections.empty()) st.idle.notify_all();
}

// Takes a connection out of the parked ones.
std::unique_ptr<Connection> Unpark(Listener::State& st, std::map<int, Listener::State::Parked>::iterator it)
    REQUIRES(st.mutex) {
  std::unique_ptr<Connection> conn = std::move(it->second.conn);
  st.byAge.erase(it->second.order);
  st.parked.erase(it);
  return conn;
}

// Parks a connection until its next request, for at most the idle time-out.
void Park(Listener::State& st, const Settings& settings, std::unique_ptr<Connection> conn) REQUIRES(st.mutex) {
  if (st.closing) return CloseConnection(st, std::move(conn));
  const int fd = conn->sock.native_handle();
  const std::uint64_t order = st.nextOrder++;
  st.byAge[order] = fd;
  st.parked[fd] = Listener::State::Parked{std::move(conn), Clock::now() + settings.limits.idleTimeout, order};
  Wake(st);
}

// The open connections of client.
std::int64_t OpenConnections(const Listener::State& st, const std::string& client) REQUIRES(st.mutex) {
  auto it = st.perClient.find(client);
  return it == st.perClient.end() ? 0 : it->second;
}

// Closes the parked connection idle longest of the clients whose() accepts
// (given the client's address and its open connections), to make room for
// a new one; one whose request has begun to arrive is left for the watcher
// to serve. False when there is none to close.
bool CloseLongestIdle(Listener::State& st,
                      const std::function<bool(const std::string& client, std::int64_t count)>& whose)
    REQUIRES(st.mutex) {
  for (const auto& [order, fd] : st.byAge) {
    auto it = st.parked.find(fd);
    if (it == st.parked.end()) continue;
    const std::string& client = it->second.conn->client;
    if (!whose(client, OpenConnections(st, client))) continue;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && !(p.revents & (POLLHUP | POLLERR))) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;  // a request is on its way
    }
    CloseConnection(st, Unpark(st, it));
    return true;
  }
  return false;
}

void RunConnection(std::shared_ptr<Listener::State> st, std::shared_ptr<const Settings> settings,
                   std::unique_ptr<Connection> conn) EXCLUDES(st->mutex) {
  const bool park = ServeRequests(*conn, *st, *settings);
  ReleaseLargeBodies(*conn, *st);
  base::MutexLock lock(st->mutex);
  if (park) return Park(*st, *settings, std::move(conn));
  CloseConnection(*st, std::move(conn));
}

// The watcher of parked connections; ends with Shutdown, closing them.
void WatchParked(std::shared_ptr<Listener::State> st, std::shared_ptr<const Settings> settings) EXCLUDES(st->mutex) {
  std::vector<pollfd> polled;
  // The park order of each polled connection: a connection closed to make
  // room while the poll ran may have left its descriptor number to a new one.
  std::vector<std::uint64_t> orders;
  std::vector<std::unique_ptr<Connection>> ready;
  for (;;) {
    auto next = Clock::time_point::max();
    {
      base::MutexLock lock(st->mutex);
      if (st->closing) {
        while (!st->parked.empty()) CloseConnection(*st, Unpark(*st, st->parked.begin()));
        return;
      }
      polled.assign(1, pollfd{st->wakeFd, POLLIN, 0});
      orders.assign(1, 0);
      for (const auto& [fd, parked] : st->parked) {
        polled.push_back(pollfd{fd, POLLIN, 0});
        orders.push_back(parked.order);
        next = std::min(next, parked.deadline);
      }
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      timeout = static_cast<int>(
          std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count(), 0, 60'000));
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      LOG("http: cannot watch idle connections: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (polled[0].revents != 0) {
      std::uint64_t count = 0;
      (void)::read(polled[0].fd, &count, sizeof count);  // only resets the counter
    }
    ready.clear();
    {
      base::MutexLock lock(st->mutex);
      const auto now = Clock::now();
      for (std::size_t i = 1; i < polled.size(); ++i) {
        auto it = st->parked.find(polled[i].fd);
        if (it == st->parked.end() || it->second.order != orders[i]) continue;
        if (polled[i].revents != 0) {
          ready.push_back(Unpark(*st, it));
        } else if (it->second.deadline <= now) {
          CloseConnection(*st, Unpark(*st, it));
        }
      }
    }
    for (std::unique_ptr<Connection>& conn : ready) {
      // The thread takes the connection only once it has started.
      auto owned = std::make_shared<std::unique_ptr<Connection>>(std::move(conn));
      try {
        std::thread([st, settings, owned] { RunConnection(st, settings, std::move(*owned)); }).detach();
      } catch (const std::system_error& e) {
        // No thread for it: drop this connection and keep serving the others.
        LOG("http: cannot serve connection: {}", e.what());
        base::MutexLock lock(st->mutex);
        CloseConnection(*st, std::move(*owned));
      }
    }
  }
}

// Refuses a connection above the cap without a thread: a short reply if the
// socket takes it at once, then close.
void RefuseConnection(tcp::socket& sock) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 24\r\n\r\n503 Service Unavailable\n";
  (void)::send(sock.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);  // best effort
  ::shutdown(sock.native_handle(), SHUT_WR);
  beast::error_code ec;
  sock.close(ec);
}

// Each connection holds a descriptor: make sure the cap, not the process's
// open-file limit, is what refuses connections. Raises the soft limit up to
// the hard one when needed; returns the cap that fits.
std::int64_t FitConnectionsToFileLimit(std::int64_t wanted) {
  constexpr std::int64_t kReserve = 128;  // camera, sockets, logs
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;
  const rlim_t need = static_cast<rlim_t>(wanted + kReserve);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
    rlimit raised = rl;
    raised.rlim_cur = (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= need) ? need : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
    const std::int64_t fits = std::max<std::int64_t>(1, static_cast<std::int64_t>(rl.rlim_cur) - kReserve);
    LOG("http: open-file limit {} allows {} connections, not {}", rl.rlim_cur, fits, wanted);
    return fits;
  }
  return wanted;
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec.value() == ENFILE;
}

}  // namespace

Listener::Listener() : state_(std::make_shared<State>()) {}

Listener::~Listener() = default;

void Listener::SetConnectionLimits(const ConnectionLimits& limits) {
  base::MutexLock lock(state_->mutex);
  state_->limits = limits;
}

void Listener::SetBodyLimits(std::function<BodyLimit(std::string_view path)> bodyLimit) {
  base::MutexLock lock(state_->mutex);
  state_->bodyLimit = std::move(bodyLimit);
}

std::uint16_t Listener::Port() const {
  base::MutexLock lock(state_->mutex);
  return state_->port;
}

base::Error Listener::Serve(std::int64_t port, HandlerFunc handler) { return Serve("", port, std::move(handler)); }

base::Error Listener::Serve(std::string_view host, std::int64_t port, HandlerFunc handler) {
  const bool v6Host = host.find(':') != std::string_view::npos;
  const std::string address = v6Host ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535) {
    return base::Errorf("listen tcp {}: bind: invalid port (must be 0 to 65535)", address);
  }
  std::shared_ptr<State> st = state_;
  auto settings = std::make_shared<Settings>();
  settings->handler = std::move(handler);
  {
    base::MutexLock lock(st->mutex);
    settings->limits = st->limits;
    settings->bodyLimit = st->bodyLimit;
  }

  tcp::acceptor acceptor(st->ioc);
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Dual-stack where the host has IPv6, plain IPv4 where it has not.
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      ec.clear();
    } else {
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      acceptor.open(endpoint.protocol(), ec);
    }
  } else {
    asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
    if (ec) return base::Errorf("listen tcp {}: invalid IP address", address);
    endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return base::Errorf("listen tcp {}: socket: {}", address, ErrorText(ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return base::Errorf("listen tcp {}: bind: {}", address, ErrorText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp {}: listen: {}", address, ErrorText(ec));

  {
    base::MutexLock lock(st->mutex);
    if (st->closing) return base::Error::New("http: server closed");
    st->listenFd = acceptor.native_handle();
    st->port = acceptor.local_endpoint(ec).port();
  }

  const ConnectionLimits& limits = settings->limits;
  const std::size_t maxConnections = static_cast<std::size_t>(FitConnectionsToFileLimit(limits.maxConnections));
  {
    base::MutexLock lock(st->mutex);
    st->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st->wakeFd < 0) {
      st->listenFd = -1;
      return base::Errorf("listen tcp {}: eventfd: {}", address, std::strerror(errno));
    }
  }
  try {
    std::thread(WatchParked, st, std::shared_ptr<const Settings>(settings)).detach();
  } catch (const std::system_error& e) {
    base::MutexLock lock(st->mutex);
    st->listenFd = -1;
    return base::Errorf("listen tcp {}: cannot start watcher: {}", address, e.what());
  }
  auto backoff = std::chrono::milliseconds(0);
  const std::size_t perClientCap = static_cast<std::size_t>(
      limits.maxConnectionsPerClient > 0
          ? std::min<std::int64_t>(limits.maxConnectionsPerClient, static_cast<std::int64_t>(maxConnections))
          : std::max<std::int64_t>(1, static_cast<std::int64_t>(maxConnections) / 4));
  for (;;) {
    auto conn = std::make_unique<Connection>(tcp::socket(st->ioc));
    acceptor.accept(conn->sock, ec);
    if (ec) {
      conn.reset();
      {
        base::MutexLock lock(st->mutex);
        if (st->closing) {
          st->listenFd = -1;
          return base::Error::New("http: server closed");
        }
        if (!IsTemporaryAcceptError(ec)) {
          st->listenFd = -1;
          return base::Errorf("accept tcp {}: {}", address, ErrorText(ec));
        }
      }
      // Waits without the lock: the connections' threads and the watcher go on.
      backoff =
          backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      LOG("http: accept error: {}; retrying in {}ms", ErrorText(ec), backoff.count());
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    const int fd = conn->sock.native_handle();
    conn->client = AddressText(conn->sock.remote_endpoint(ec));
    conn->local = AddressText(conn->sock.local_endpoint(ec));
    {
      base::MutexLock lock(st->mutex);
      if (st->closing) {
        // Accepted just as Shutdown ran: it must not wait on this one.
        conn->sock.close(ec);
        continue;
      }
      // A client at its share makes room from its own idle connections. At
      // the cap, room comes from the idle connections of clients above
      // their share first, then from anyone's; with none idle, 503.
      auto overShare = [&](const std::string&, std::int64_t count) {
        return static_cast<std::size_t>(count) >= perClientCap;
      };
      auto own = [&](const std::string& client, std::int64_t) { return client == conn->client; };
      // With none of its own idle, it is admitted while the cap allows.
      if (overShare(conn->client, OpenConnections(*st, conn->client))) (void)CloseLongestIdle(*st, own);
      if (st->connections.size() >= maxConnections && !CloseLongestIdle(*st, overShare) &&
          !CloseLongestIdle(*st, [](const std::string&, std::int64_t) { return true; })) {
        RefuseConnection(conn->sock);
        continue;
      }
      conn->sock.set_option(tcp::no_delay(true), ec);
      st->connections[fd] = conn->client;
      ++st->perClient[conn->client];
      // Until its first request arrives it waits like an idle one.
      Park(*st, *settings, std::move(conn));
    }
  }
}

void Listener::Shutdown() {
  State& st = *state_;
  base::UniqueLock lock(st.mutex);
  st.closing = true;
  if (st.wakeFd >= 0) Wake(st);
  // shutdown(2) wakes a blocked accept or read without racing the threads
  // that own these descriptors.
  if (st.listenFd >= 0) ::shutdown(st.listenFd, SHUT_RDWR);
  for (const auto& [fd, client] : st.connections) ::shutdown(fd, SHUT_RDWR);
  while (!st.connections.empty()) st.idle.wait(lock.Native());
}

}  // namespace lumrake::httpserver
