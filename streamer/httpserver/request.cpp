/*
 * Buffers a handler's reply, reads the path out of a request target and finds the handler for a
 * path. A handler writes status, headers and body into a ResponseWriter; the first status sticks,
 * and a missing content type is guessed from the body only when the final headers are asked for.
 * Target parsing cuts the query off before it decodes the path, and the router looks the path up
 * as a whole. Routes sit in a map without a lock, so adding one must not overlap with serving.
 */
#include "streamer/httpserver/request.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace lumrake::httpserver {

namespace {

// The cast matters: std::tolower is undefined for negative values other than EOF, and a plain char
// may be negative.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool IsSniffSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Control bytes that never occur in text (tab, line breaks, form feed and
// ESC do).
bool IsBinaryByte(unsigned char c) {
  // 0x7f and bytes from 0x80 up are let through, so Latin-1 or broken UTF-8 still counts as text.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// An HTML tag opening the data (after white space), in any letter case and
// followed by a blank or ">", as in "<html>" or "<p class=x>".
bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  // Asks for one byte more than the tag, so that reading the terminator stays in bounds: "<html"
  // alone is no match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char have = static_cast<unsigned char>(data[i]);
    // Only the data is folded, so the tags in kHtmlTags must be written in upper case.
    if (std::isalpha(want)) have = static_cast<unsigned char>(std::toupper(have));
    if (have != want) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// The table's prefixes need the sv suffix: it keeps the literal's length, while a plain C string
// that starts with NUL would become an empty prefix, which matches any data.
struct Magic {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

// Prefixes that must open the data exactly (no leading white space).
const std::array<Magic, 17> kMagics = {{
    {"%PDF-"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "application/postscript"sv},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
}};

}  // namespace

// Names that differ only in case are one map key, so a second Set replaces the value but keeps the
// first spelling.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

void Header::Del(std::string_view name) {
  auto it = values_.find(name);
  if (it != values_.end()) values_.erase(it);
}

std::string Header::Get(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

void ResponseWriter::WriteHeader(int status) {
  if (!status_) status_ = status;
}

base::Error ResponseWriter::Write(std::string_view data) {
  if (!status_) status_ = 200;
  body_.append(data);
  return base::Error();
}

Header ResponseWriter::FinalHeader() const {
  Header h = header_;
  if (!h.Has("Content-Type") && !body_.empty()) h.Set("Content-Type", DetectContentType(body_));
  return h;
}

// If the handler has already written something, the earlier status stays and the message is added
// to that body.
void ErrorReply(ResponseWriter& w, std::string_view message, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  // A client that went away cannot be told anything more.
  (void)w.Write(body);
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  std::size_t first = 0;
  while (first < data.size() && IsSniffSpace(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view rest = data.substr(first);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(rest, tag)) return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const Magic& m : kMagics) {
    if (data.starts_with(m.prefix)) return std::string(m.type);
  }
  // RIFF has a 4-byte size after its tag, so the form name is read at offset 8; 14 is 8 plus the 6
  // bytes compared.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";

  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::optional<std::string> PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: in "/a%4" the sign is at index 2, and 2 + 2 reaches the size of 4,
    // so decoding fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]);
    int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%61" gives 6 * 16 + 1 = 97, the letter "a". The output is not decoded a second time, and
    // "+" stays a plus sign.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> TargetPath(std::string_view target) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), target.begin(), [](char a, char b) { return a == Lower(b); })) {
      continue;
    }
    // Whichever comes first ends the host part: "host:22000/state?x" leaves "/state?x", while
    // "host?x=1" has no path and gives "/".
    std::size_t slash = target.find_first_of("/?", scheme.size());
    if (slash == std::string_view::npos) return std::string("/");
    target = target.substr(slash);
    if (target.front() == '?') return std::string("/");
    break;
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  // Cutting at "?" before decoding means that an escaped %3F becomes part of the path instead of
  // starting a query.
  return PercentDecode(target.substr(0, target.find('?')));
}

void Router::Handle(std::string path, HandlerFunc handler) { routes_[std::move(path)] = std::move(handler); }

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  auto it = routes_.find(r.Path);
  if (it == routes_.end()) {
    ErrorReply(w, "404 page not found", 404);
    return;
  }
  it->second(w, r);
}

}  // namespace lumrake::httpserver
