#include "streamer/httpserver/middlewares.hpp"

#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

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
    if (HeaderNameLess()(name, "Authorization") || HeaderNameLess()("Authorization", name)) continue;
    constexpr std::string_view kScheme = "bearer";
    std::string_view v = value;
    if (v.size() <= kScheme.size() || v[kScheme.size()] != ' ') return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(v[i])) != kScheme[i]) return std::nullopt;
    }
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

}  // namespace lumrake::httpserver
