#include "streamer/httpserver/middlewares.hpp"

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

}  // namespace lumrake::httpserver
