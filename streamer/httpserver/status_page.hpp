// The status page served at "/": one self-contained HTML document (styles
// and script inline, nothing fetched from elsewhere), built into the binary
// from status_page.html.
#pragma once

#include <string_view>

namespace lumrake::httpserver {

extern const std::string_view kStatusPage;

}  // namespace lumrake::httpserver
