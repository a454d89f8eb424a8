// The request filters of the control routes.
#pragma once

#include <string>

#include "streamer/httpserver/request.hpp"

namespace lumrake::httpserver {

// Logs "METHOD TARGET" (the target as received, query included) before
// anything else happens to the request.
Middleware RequestLogger();

// Admits only requests whose method equals method byte for byte; every
// other request gets 404 "404 page not found" and never reaches the handler.
Middleware HTTPMethod(std::string method);

// Access control for changes: every request but GET and HEAD must carry
// "Authorization: Bearer <token>" (scheme in any letter case). Others get
// 401 with "WWW-Authenticate: Bearer" and the plain-text reason
// "401 Unauthorized: missing bearer token" or "401 Unauthorized: wrong
// bearer token", logged as "METHOD TARGET: <reason>"; the token is never
// logged, and it is compared in time independent of where it differs.
Middleware BearerToken(std::string token);

}  // namespace lumrake::httpserver
