// The serve options that need more than parsing: the listen address, the
// access token and the data port's allowed peers, each turned into what the
// service uses before anything is bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "streamer/httpserver/httpserver.hpp"
#include "streamer/streamer/streamer_zmq.hpp"
#include "streamer/streamer/zap.hpp"

namespace lumrake::cmd {

// The numeric address the control, data and meta ports listen on: "" (all
// interfaces) for "", the address itself for an IPv4 or IPv6 address, and
// the first address a host name resolves to (IPv4 or IPv6, as the system
// orders them), so that all three ports share it. Fails with
// `could not resolve listen address "name": <resolver's reason>`.
base::Result<std::string> ResolveListenAddress(std::string_view text);

// A token file larger than this is refused.
inline constexpr std::size_t kMaxTokenFileBytes = 4096;

// The token held in the file at path, without surrounding white space.
// The file must be a regular file: anything else (a FIFO, a device, a
// socket) fails at once with `could not read token file "path": not a
// regular file`, without waiting for a writer. Fails with
// `could not read token file "path": <reason>` or
// `token file "path" holds no token`, or, for white space or other
// characters outside visible ASCII inside the token,
// `token file "path": the token must be one word of visible ASCII
// characters`. The token never appears in an error.
base::Result<std::string> ReadTokenFile(const std::string& path);

// The names of -allowed-hosts: a comma-separated list, white space around
// each name dropped, an empty text giving none. A name is a host name or an
// IP address (IPv6 in brackets or not), without a port. Fails with
// `invalid -allowed-hosts "text": "<name>" is not a host name`.
base::Result<std::vector<std::string>> ParseAllowedHosts(std::string_view text);

// The peers the data port lets in, from -data-allow: a comma-separated list
// of IPv4 or IPv6 addresses and networks in CIDR form
// ("127.0.0.1,10.0.0.0/8,2001:db8::/32"), white space around each dropped;
// an empty text gives none, which lets every address in. Fails with
// `invalid -data-allow "text": <why the item is not one>`, e.g.
// `invalid -data-allow "10.0.0.0/33": "10.0.0.0/33": the prefix length must
// be 0 to 32` (the item's reasons are AddressRange::Parse's).
base::Result<std::vector<streamer::AddressRange>> ParseDataAllow(std::string_view text);

// The fan-out flags of `serve`: -receivers (1 to streamer::kMaxReceivers)
// and -receiver-block (at least 1); with more than one receiver, the data
// ports -data-port to -data-port + receivers - 1 must all be at most 65535
// and hold neither the meta nor the control port. Fails with
// `invalid -receivers 0: must be 1 to 64`,
// `invalid -receiver-block 0: must be at least 1`,
// `data ports 65534 to 65536 (-data-port 65534, -receivers 3) do not fit
// under 65536`, or `data ports 22001 to 22003 (-data-port 22001,
// -receivers 3) include the meta port 22002 (-meta-port)` (the control
// port likewise, -control-port). With one receiver the ports are left to
// their binding, as ever.
base::Error CheckFanout(std::int64_t receivers, std::int64_t block, std::int64_t dataPort, std::int64_t metaPort,
                        std::int64_t controlPort);

// The control server's flags of `serve`, as given.
struct HttpFlags {
  std::int64_t maxConnections = 1000;
  std::int64_t maxConnectionsPerClient = 0;  // 0: a quarter of maxConnections
  std::int64_t requestTimeoutSeconds = 30;
  std::int64_t idleTimeoutSeconds = 60;
  std::string allowedHosts;  // -allowed-hosts, unparsed
};

// The HTTP server's options from the flags, the resolved listen address and
// the token ("" for none). A number out of range fails with
// `invalid -<flag> <value>: must be 1 to 1000000` (0 to 1000000 for
// -http-max-connections-per-client); a bad host list as ParseAllowedHosts.
base::Result<httpserver::HttpServerOptions> MakeHttpServerOptions(const HttpFlags& flags, std::int64_t port,
                                                                  std::string listenAddress, std::string token);

}  // namespace lumrake::cmd
