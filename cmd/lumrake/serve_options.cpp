/*
 * Turns the raw text and numbers of the `serve` flags into checked values, or into an error whose
 * text names the offending input. The public functions work independently, except that
 * MakeHttpServerOptions runs ParseAllowedHosts itself and takes an address and a token as strings
 * it passes on unchecked. Both list parsers use the same loop, which cuts at the next comma, trims
 * and checks the item, and stops at the first bad one, so a caller gets the whole list or an
 * error. No state is kept between calls.
 */
#include "cmd/lumrake/serve_options.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.hpp"

namespace lumrake::cmd {

base::Result<std::string> ResolveListenAddress(std::string_view text) {
  if (text.empty()) return std::string();
  const std::string host(text);
  // AF_UNSPEC admits IPv4 and IPv6 results alike, so the code below has to look at ai_family
  // before it reads an address.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno, so errno's text is the useful one there;
    // the other codes have their own text.
    const char* reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return base::Fail(base::Errorf("could not resolve listen address {}: {}", base::Quote(host), reason));
  }
  // Frees the whole result list on every return below. It is set up only after success, as a
  // failed lookup leaves no list to free.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  char numeric[INET6_ADDRSTRLEN] = {};
  // The address bytes sit at different offsets in the two sockaddr types, so the cast must follow
  // ai_family. Going through the binary form also normalises the text: "0:0::1" comes back as
  // "::1".
  const void* raw = found->ai_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  if (inet_ntop(found->ai_family, raw, numeric, sizeof numeric) == nullptr) {
    return base::Fail(base::Errorf("could not resolve listen address {}: {}", base::Quote(host), std::strerror(errno)));
  }
  return std::string(numeric);
}

base::Result<std::string> ReadTokenFile(const std::string& path) {
  auto fail = [&](std::string_view reason) {
    return base::Fail(base::Errorf("could not read token file {}: {}", base::Quote(path), reason));
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer, and no signal could end that wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  // A read-only open of a directory succeeds, so it has to be refused here; EISDIR gives the
  // familiar system text.
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return fail(std::strerror(EISDIR));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal that arrived before any byte was read is no failure; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Counts raw bytes, white space included: 4096 pass, 4097 do not. Checking after each chunk
    // keeps the buffer to at most 8192 bytes, however large the file is or grows.
    if (text.size() > kMaxTokenFileBytes) {
      ::close(fd);
      return fail(fmt::format("larger than {} bytes", kMaxTokenFileBytes));
    }
  }
  ::close(fd);

  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return base::Fail(base::Errorf("token file {} holds no token", base::Quote(path)));
  // A non-blank character exists here, so find_last_not_of cannot return npos. For " ab\n", first
  // is 1 and last is 2, giving length 2.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 0x21 || c > 0x7e) {
      return base::Fail(
          base::Errorf("token file {}: the token must be one word of visible ASCII characters", base::Quote(path)));
    }
  }
  return text;
}

namespace {

// Returns a view into the caller's text, valid only as long as that text. Blank input gives an
// empty view.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A host name (letters, digits, '-', '.', '_') or an IP address, IPv6 with
// or without brackets.
bool IsHostName(std::string_view name) {
  if (name.empty()) return false;
  std::string_view bare = name;
  // "[]" is too short to be stripped, so it reaches the character loop below and fails on '['.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6{};
  // inet_pton needs a terminated string, hence the copy. This is the only way a colon gets
  // through: "fe80::1" passes here, while "cam1:22000" fails in the loop.
  if (::inet_pton(AF_INET6, std::string(bare).c_str(), &v6) == 1) return true;
  if (bare.size() != name.size()) return false;  // brackets hold IPv6 addresses only
  // IPv4 addresses have no branch of their own; their digits and dots pass here. The cast matters
  // because isalnum is undefined for negative values.
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<std::string>> ParseAllowedHosts(std::string_view text) {
  std::vector<std::string> names;
  // Blank text must be caught before the loop, which would take it for one empty item and refuse
  // it.
  if (TrimSpace(text).empty()) return names;
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a comma, substr(0, npos) takes all that is left, so the last item needs no special
    // case.
    const std::string_view name = TrimSpace(rest.substr(0, comma));
    if (!IsHostName(name)) {
      return base::Fail(
          base::Errorf("invalid -allowed-hosts {}: {} is not a host name", base::Quote(text), base::Quote(name)));
    }
    names.emplace_back(name);
    if (comma == std::string_view::npos) return names;
    // After "cam1," the rest is empty, and the next round refuses it as an empty name.
    rest = rest.substr(comma + 1);
  }
}

base::Result<std::vector<streamer::AddressRange>> ParseDataAllow(std::string_view text) {
  std::vector<streamer::AddressRange> ranges;
  if (TrimSpace(text).empty()) return ranges;
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    base::Result<streamer::AddressRange> range = streamer::AddressRange::Parse(TrimSpace(rest.substr(0, comma)));
    // Keeps Parse's reason about the single item and puts the whole flag text in front of it.
    if (!range) return base::Fail(base::Wrapf(range.error(), "invalid -data-allow {}", base::Quote(text)));
    ranges.push_back(*range);
    if (comma == std::string_view::npos) return ranges;
    rest = rest.substr(comma + 1);
  }
}

base::Error CheckFanout(std::int64_t receivers, std::int64_t block, std::int64_t dataPort, std::int64_t metaPort,
                        std::int64_t controlPort) {
  // Checked first, so that the port sum further down adds only a small, positive count.
  if (receivers < 1 || receivers > streamer::kMaxReceivers) {
    return base::Errorf("invalid -receivers {}: must be 1 to {}", receivers, streamer::kMaxReceivers);
  }
  if (block < 1) return base::Errorf("invalid -receiver-block {}: must be at least 1", block);
  if (receivers == 1) return {};
  // The last port is inclusive: 22001 with 3 receivers ends at 22003.
  const std::int64_t last = dataPort + receivers - 1;
  const std::string ports =
      fmt::format("data ports {} to {} (-data-port {}, -receivers {})", dataPort, last, dataPort, receivers);
  // From 65534, 2 receivers end at 65535 and fit; 3 end at 65536 and do not.
  if (last > 65535) return base::Errorf("{} do not fit under 65536", ports);
  struct Other {
    const char* what;
    std::int64_t port;
    const char* flag;
  };
  // The meta port is tested first, so it is the one reported when both collide.
  for (const Other& o :
       {Other{"meta port", metaPort, "meta-port"}, Other{"control port", controlPort, "control-port"}}) {
    if (o.port >= dataPort && o.port <= last) {
      return base::Errorf("{} include the {} {} (-{})", ports, o.what, o.port, o.flag);
    }
  }
  return {};
}

base::Result<httpserver::HttpServerOptions> MakeHttpServerOptions(const HttpFlags& flags, std::int64_t port,
                                                                  std::string listenAddress, std::string token) {
  struct Bound {
    const char* flag;
    std::int64_t value, min;
  };
  for (const Bound& b : {Bound{"http-max-connections", flags.maxConnections, 1},
                         Bound{"http-max-connections-per-client", flags.maxConnectionsPerClient, 0},
                         Bound{"http-request-timeout", flags.requestTimeoutSeconds, 1},
                         Bound{"http-idle-timeout", flags.idleTimeoutSeconds, 1}}) {
    // The minimum differs by flag because 0 connections per client has a meaning of its own; it is
    // passed on below as 0.
    if (b.value < b.min || b.value > 1'000'000) {
      return base::Fail(base::Errorf("invalid -{} {}: must be {} to 1000000", b.flag, b.value, b.min));
    }
  }
  base::Result<std::vector<std::string>> hosts = ParseAllowedHosts(flags.allowedHosts);
  // Returned as it is, since the message already names the flag.
  if (!hosts) return base::Fail(hosts.error());
  httpserver::HttpServerOptions options;
  options.port = port;
  options.listenAddress = std::move(listenAddress);
  options.token = std::move(token);
  options.connections.maxConnections = flags.maxConnections;
  options.connections.maxConnectionsPerClient = flags.maxConnectionsPerClient;
  options.connections.requestTimeout = std::chrono::seconds(flags.requestTimeoutSeconds);
  options.connections.idleTimeout = std::chrono::seconds(flags.idleTimeoutSeconds);
  options.allowedHosts = std::move(*hosts);
  return options;
}

}  // namespace lumrake::cmd
