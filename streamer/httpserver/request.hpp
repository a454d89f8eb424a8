// The plumbing the control handlers see: a request, a buffered reply
// writer, error replies, content sniffing and an exact-path router. Nothing
// here knows about sockets; the listener turns these into HTTP/1.1 bytes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace lumrake::httpserver {

// Orders header names without regard to letter case.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// Reply headers, one value per name.
class Header {
 public:
  void Set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  void Del(std::string_view name);
  // The value, or "" when the name is absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }
  const std::map<std::string, std::string, HeaderNameLess>& values() const { return values_; }

 private:
  std::map<std::string, std::string, HeaderNameLess> values_;
};

struct Request {
  std::string Method;  // as sent, case kept
  std::string Target;  // the request target as received: path and "?query"
  std::string Path;    // the percent-decoded path, without the query
  std::string Body;    // read in full before the handler runs
  std::vector<std::pair<std::string, std::string>> Headers;
  // The numeric IP addresses of the connection's two ends, IPv4-mapped IPv6
  // addresses written as IPv4: the service's address the request came to,
  // and the client's. Empty where unknown (a request not from a socket).
  std::string LocalAddress;
  std::string RemoteAddress;
};

// Collects one reply. The status is fixed by the first WriteHeader or Write
// (200 when the handler never chooses one).
class ResponseWriter {
 public:
  Header& header() { return header_; }
  void WriteHeader(int status);
  // Appends to the body. The reply is buffered, so this only fails when the
  // connection's writer says so (never in this implementation).
  base::Error Write(std::string_view data);

  int status() const { return status_.value_or(200); }
  const std::string& body() const { return body_; }

  // The connection is closed after this reply ("Connection: close"), and the
  // thread that served it ends: a handler that lowered its thread's priority
  // asks for this, since the thread could not raise it again.
  void CloseAfterReply() { closeAfter_ = true; }
  bool closeAfterReply() const { return closeAfter_; }

  // Headers as they go on the wire: a Content-Type sniffed from the body
  // when the handler set none and wrote something.
  Header FinalHeader() const;

 private:
  Header header_;
  std::optional<int> status_;
  std::string body_;
  bool closeAfter_ = false;
};

// Sends an error reply: plain text, no sniffing, message plus a newline.
void ErrorReply(ResponseWriter& w, std::string_view message, int status);

// The media type a browser would guess for data, from its first 512 bytes:
// HTML and XML by their opening tags, a few binary formats by their magic
// numbers, else plain text unless it holds binary control bytes.
std::string DetectContentType(std::string_view data);

// Decodes %XX escapes; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

// The percent-decoded path of a request target, without its query: origin
// form "/p?q", or absolute form "http://host/p?q" (scheme in any letter
// case; no path gives "/"). nullopt when the target is neither or its path
// holds a malformed escape.
std::optional<std::string> TargetPath(std::string_view target);

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;
// A request filter: wraps a handler with work done before (or instead of) it.
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

// Matches decoded paths exactly: no sub-paths, no trailing-slash
// redirects, no implicit HEAD. Anything else is 404 "404 page not found".
class Router {
 public:
  void Handle(std::string path, HandlerFunc handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  std::map<std::string, HandlerFunc, std::less<>> routes_;
};

}  // namespace lumrake::httpserver
