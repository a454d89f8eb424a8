// The request filters of the control routes.
#pragma once

#include <string>
#include <vector>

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

// Refuses requests a web page on another site made a browser send.
// - With allowedHosts given, a request whose Host header (port aside, names
//   in any letter case) is neither the numeric address the request came to
//   (r.LocalAddress) nor one of allowedHosts gets 421 "421 Misdirected
//   Request: host \"<host>\" is not served here". A missing Host counts as
//   foreign. With none given Host is not checked.
// - Every request but GET and HEAD that carries an Origin header whose host
//   and port differ from its Host header (the page was not served by this
//   service; "null" too) gets 403 "403 Forbidden: cross-origin request from
//   \"<origin>\"". Requests without Origin (curl, scripts) pass.
// Both are logged as "METHOD TARGET: <reply>".
Middleware SameOrigin(std::vector<std::string> allowedHosts);

}  // namespace lumrake::httpserver
