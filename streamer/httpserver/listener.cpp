// The only file that includes Boost.Beast and Asio: keep it that way, they
// are slow to compile.
#include "streamer/httpserver/listener.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/log.hpp"

namespace lumrake::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Listener::State {
  asio::io_context ioc;
  HandlerFunc handler;

  mutable std::mutex mutex;
  std::condition_variable idle;
  bool closing = false;
  int listenFd = -1;
  std::uint16_t port = 0;
  std::set<int> connections;  // sockets of running connection threads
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

// The path part of a request target: origin form "/p?q" or absolute form
// "http://host/p?q". nullopt when it is neither or holds a bad escape.
std::optional<std::string> TargetPath(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && beast::iequals(beast::string_view(target.data(), scheme.size()), beast::string_view(scheme.data(), scheme.size()))) {
      std::size_t slash = target.find_first_of("/?", scheme.size());
      if (slash == std::string_view::npos) return std::string("/");
      target = target.substr(slash);
      if (target.front() == '?') return std::string("/");
      break;
    }
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::size_t query = target.find('?');
  return PercentDecode(target.substr(0, query));
}

void WriteReply(tcp::socket& sock, unsigned version, bool head, bool keepAlive, const ResponseWriter& w,
                beast::error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(w.status()), version};
  const Header header = w.FinalHeader();
  for (const auto& [name, value] : header.values()) res.set(name, value);
  res.set(http::field::date, HttpDate());
  res.keep_alive(keepAlive);
  if (head) {
    // Headers only, announcing the length the body would have had.
    res.content_length(w.body().size());
    http::response_serializer<http::string_body> sr{res};
    http::write_header(sock, sr, ec);
    return;
  }
  res.body() = w.body();
  res.prepare_payload();
  http::write(sock, res, ec);
}

// Closing a socket with unread input makes the kernel send a reset, which
// can destroy the reply before the client reads it. So stop sending, then
// discard what the client still sends, for a short while, before closing.
void CloseGracefully(tcp::socket& sock) {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  const int fd = sock.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::size_t discarded = 0;
  char scratch[16384];
  while (discarded < (8u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) return;
    discarded += static_cast<std::size_t>(n);
  }
}

// A reply the transport itself gives to a request it cannot hand on; the
// connection is closed after it.
void WriteTransportError(tcp::socket& sock, int status, std::string_view message) {
  ResponseWriter w;
  ErrorReply(w, message, status);
  beast::error_code ec;
  WriteReply(sock, 11, false, false, w, ec);
  if (!ec) CloseGracefully(sock);
}

void ServeRequests(tcp::socket& sock, const HandlerFunc& handler) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.body_limit(kMaxRequestBodyBytes);
    beast::error_code ec;

    // Beast keeps each header field in at most 64 KiB and throws on a
    // longer one; answer that like any other oversized header.
    try {
      http::read_header(sock, buffer, parser, ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
    if (ec == http::error::header_limit) return WriteTransportError(sock, 431, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return WriteTransportError(sock, 413, "413 Request Entity Too Large");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
      return;
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        WriteTransportError(sock, 400, "400 Bad Request");
      }
      return;
    }

    const auto& req = parser.get();
    // Clients that announce a body with "Expect: 100-continue" (curl does
    // for large ones) wait for this before sending it.
    if (!parser.is_done() && req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return;
    }
    // Always read the whole body, used or not, so the next request on this
    // connection starts where it should.
    if (!parser.is_done()) {
      try {
        http::read(sock, buffer, parser, ec);
      } catch (const std::length_error&) {
        ec = http::error::header_limit;  // an oversized chunked trailer field
      }
      if (ec == http::error::body_limit) return WriteTransportError(sock, 413, "413 Request Entity Too Large");
      if (ec == http::error::header_limit) return WriteTransportError(sock, 431, "431 Request Header Fields Too Large");
      if (ec) {
        if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::partial_message && ec != http::error::end_of_stream) {
          WriteTransportError(sock, 400, "400 Bad Request");
        }
        return;
      }
    }

    Request r;
    r.Method = std::string(req.method_string());
    r.Target = std::string(req.target());
    std::optional<std::string> path = TargetPath(r.Target);
    if (!path) return WriteTransportError(sock, 400, "400 Bad Request");
    r.Path = std::move(*path);
    for (const auto& field : req) r.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const bool keepAlive = req.keep_alive();
    const unsigned version = req.version();
    r.Body = std::move(parser.get().body());

    ResponseWriter w;
    handler(w, r);

    WriteReply(sock, version, r.Method == "HEAD", keepAlive, w, ec);
    if (ec || !keepAlive) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

void RunConnection(std::shared_ptr<Listener::State> st, int fd, tcp::socket* owned) {
  {
    tcp::socket sock = std::move(*owned);
    delete owned;
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    ServeRequests(sock, st->handler);
    std::lock_guard lock(st->mutex);
    // Drop the descriptor from the set before it is closed, so Shutdown
    // never touches a number the system has handed out again.
    st->connections.erase(fd);
    sock.close(ec);
  }
  std::lock_guard lock(st->mutex);
  if (st->connections.empty()) st->idle.notify_all();
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec.value() == ENFILE;
}

}  // namespace

Listener::Listener() : state_(std::make_shared<State>()) {}

Listener::~Listener() = default;

std::uint16_t Listener::Port() const {
  std::lock_guard lock(state_->mutex);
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
  st->handler = std::move(handler);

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
    std::lock_guard lock(st->mutex);
    if (st->closing) return base::Error::New("http: server closed");
    st->listenFd = acceptor.native_handle();
    st->port = acceptor.local_endpoint(ec).port();
  }

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto* sock = new tcp::socket(st->ioc);
    acceptor.accept(*sock, ec);
    if (ec) {
      delete sock;
      std::lock_guard lock(st->mutex);
      if (st->closing) {
        st->listenFd = -1;
        return base::Error::New("http: server closed");
      }
      if (!IsTemporaryAcceptError(ec)) {
        st->listenFd = -1;
        return base::Errorf("accept tcp {}: {}", address, ErrorText(ec));
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      LOG("http: accept error: {}; retrying in {}ms", ErrorText(ec), backoff.count());
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    const int fd = sock->native_handle();
    {
      std::lock_guard lock(st->mutex);
      if (st->closing) {
        // Accepted just as Shutdown ran: it must not wait on this one.
        sock->close(ec);
        delete sock;
        continue;
      }
      st->connections.insert(fd);
    }
    try {
      std::thread(RunConnection, st, fd, sock).detach();
    } catch (const std::system_error& e) {
      // No thread for it: drop this connection and keep serving the others.
      LOG("http: cannot serve connection: {}", e.what());
      std::lock_guard lock(st->mutex);
      st->connections.erase(fd);
      sock->close(ec);
      delete sock;
    }
  }
}

void Listener::Shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  // shutdown(2) wakes a blocked accept or read without racing the threads
  // that own these descriptors.
  if (state_->listenFd >= 0) ::shutdown(state_->listenFd, SHUT_RDWR);
  for (int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
  state_->idle.wait(lock, [&] { return state_->connections.empty(); });
}

}  // namespace lumrake::httpserver
