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

}  // namespace lumrake::httpserver
