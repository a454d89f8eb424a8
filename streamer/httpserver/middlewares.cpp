/*
 * Builds the wrappers that log, filter and authorise requests before a handler sees them. Each
 * factory returns a Middleware that takes the next handler and returns a new one, which either
 * calls next or writes a refusal with ErrorReply and returns. The settings are captured by value
 * and not changed afterwards, so requests share no mutable state here. The helpers that read
 * headers return views into the Request, which are usable only while it lives.
 */
#include "streamer/httpserver/middlewares.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/format.hpp"
#include "base/log.hpp"

namespace lumrake::httpserver {

Middleware RequestLogger() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](ResponseWriter& w, const Request& r) {
      LOG("{} {}", r.Method, r.Target);
      next(w, r);
    };
  };
}

Middleware HTTPMethod(std::string method) {
  return [method = std::move(method)](HandlerFunc next) -> HandlerFunc {
    return [method, next = std::move(next)](ResponseWriter& w, const Request& r) {
      if (r.Method != method) {
        ErrorReply(w, "404 page not found", 404);
        return;
      }
      next(w, r);
    };
  };
}

namespace {

// Runs over the longer text and collects differences in diff without an early exit, so the time
// does not show where the first mismatch lies. The shorter text is padded with zero bytes; diff
// starts at 1 when the lengths differ, so that a text ending in a real zero byte does not equal
// the same text without it.
bool SameTextInConstantTime(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string_view& longer = a.size() >= b.size() ? a : b;
  for (std::size_t i = 0; i < longer.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

// The credentials of "Bearer <credentials>", or nullopt for any other
// scheme or a missing header.
std::optional<std::string_view> BearerCredentials(const Request& r) {
  for (const auto& [name, value] : r.Headers) {
    // Two names are equal when neither sorts before the other under HeaderNameLess. The first such
    // header decides; later ones are not looked at.
    if (HeaderNameLess()(name, "Authorization") || HeaderNameLess()("Authorization", name)) continue;
    constexpr std::string_view kScheme = "bearer";
    std::string_view v = value;
    // The length check comes first so that the read at index 6 stays inside the value; a bare
    // "Bearer" fails here.
    if (v.size() <= kScheme.size() || v[kScheme.size()] != ' ') return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(v[i])) != kScheme[i]) return std::nullopt;
    }
    // From "bearer   s3cret " this leaves "   s3cret ". Then start is 3, end is 5 within the
    // remaining "s3cret ", and the result is "s3cret".
    v.remove_prefix(kScheme.size());
    const std::size_t start = v.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    v.remove_prefix(start);
    const std::size_t end = v.find_last_not_of(" \t");
    return v.substr(0, end + 1);
  }
  return std::nullopt;
}

}  // namespace

Middleware BearerToken(std::string token) {
  return [token = std::move(token)](HandlerFunc next) -> HandlerFunc {
    // token is copied here, not moved, so one Middleware can wrap several handlers.
    return [token, next = std::move(next)](ResponseWriter& w, const Request& r) {
      if (r.Method == "GET" || r.Method == "HEAD") {
        next(w, r);
        return;
      }
      std::optional<std::string_view> credentials = BearerCredentials(r);
      if (credentials && SameTextInConstantTime(*credentials, token)) {
        next(w, r);
        return;
      }
      const std::string_view reason = credentials ? "wrong bearer token" : "missing bearer token";
      LOG("{} {}: 401 Unauthorized: {}", r.Method, r.Target, reason);
      w.header().Set("WWW-Authenticate", "Bearer");
      ErrorReply(w, fmt::format("401 Unauthorized: {}", reason), 401);
    };
  };
}

namespace {

// The value of the first header called name, or nullopt.
std::optional<std::string_view> HeaderValue(const Request& r, std::string_view name) {
  for (const auto& [n, v] : r.Headers) {
    if (!HeaderNameLess()(n, name) && !HeaderNameLess()(name, n)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of a Host header ("name", "name:port", "[v6]:port"), without
// brackets or port, in lower case.
std::string HostName(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t end = host.find(']');
    return Lower(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  // A single colon separates a port, so "cam1:22000" becomes "cam1". Two or more mean an IPv6
  // address without brackets, which is kept whole.
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return Lower(host);
}

// Both texts name the same IP address.
bool SameAddress(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  for (int family : {AF_INET, AF_INET6}) {
    // An IPv4 address fills just 4 of the 16 bytes, so both buffers must start zeroed for memcmp
    // to compare the full size.
    unsigned char x[sizeof(in6_addr)] = {}, y[sizeof(in6_addr)] = {};
    if (::inet_pton(family, a.c_str(), x) == 1 && ::inet_pton(family, b.c_str(), y) == 1) {
      return std::memcmp(x, y, sizeof x) == 0;
    }
  }
  return false;
}

}  // namespace

Middleware SameOrigin(std::vector<std::string> allowedHosts) {
  // The list gets the same form as the request's host below: "[::1]" becomes "::1", and a port
  // given in an entry is dropped.
  for (std::string& name : allowedHosts) name = HostName(name);
  return [allowedHosts = std::move(allowedHosts)](HandlerFunc next) -> HandlerFunc {
    return [allowedHosts, next = std::move(next)](ResponseWriter& w, const Request& r) {
      const std::optional<std::string_view> host = HeaderValue(r, "Host");
      if (!allowedHosts.empty()) {
        const std::string name = HostName(host.value_or(""));
        const bool known = SameAddress(name, r.LocalAddress) ||
                           std::find(allowedHosts.begin(), allowedHosts.end(), name) != allowedHosts.end();
        if (!known) {
          const std::string reason =
              fmt::format("421 Misdirected Request: host {} is not served here", base::Quote(host.value_or("")));
          LOG("{} {}: {}", r.Method, r.Target, reason);
          ErrorReply(w, reason, 421);
          return;
        }
      }
      if (r.Method != "GET" && r.Method != "HEAD") {
        if (const std::optional<std::string_view> origin = HeaderValue(r, "Origin")) {
          const std::size_t scheme = origin->find("://");
          const std::string_view authority =
              scheme == std::string_view::npos ? std::string_view() : origin->substr(scheme + 3);
          if (!host || authority.empty() || Lower(authority) != Lower(*host)) {
            const std::string reason = fmt::format("403 Forbidden: cross-origin request from {}", base::Quote(*origin));
            LOG("{} {}: {}", r.Method, r.Target, reason);
            ErrorReply(w, reason, 403);
            return;
          }
        }
      }
      next(w, r);
    };
  };
}

}  // namespace lumrake::httpserver
