// The status page and the monitor images: GET routes that show the service
// and the last delivered frame to people and browsers.
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "base/log.hpp"
#include "streamer/httpserver/httpserver.hpp"
#include "streamer/httpserver/monitor_cache.hpp"
#include "streamer/httpserver/status_page.hpp"
#include "streamer/monitor/png.hpp"
#include "streamer/monitor/tiff.hpp"

namespace lumrake::httpserver {

namespace {

// The same reply as the other routes give a method they do not take.
constexpr std::string_view kMethodNotAllowed = "405 Method not allowed";
constexpr std::string_view kNoFrame = "no frame has been delivered yet";

bool OnlyGet(ResponseWriter& w, const Request& r) {
  if (r.Method == "GET") return true;
  ErrorReply(w, kMethodNotAllowed, 405);
  return false;
}

std::string_view QueryOf(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// Whole decimal digits only: no sign, no spaces, no fraction.
bool ParseWhole(std::string_view text, std::int64_t& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseNumber(std::string_view text, double& out) {
  if (text.empty() || text.front() == '+' || text.front() == ' ') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Sets the headers every monitor image carries.
void FrameHeaders(ResponseWriter& w, const monitor::Frame& frame, std::string_view contentType) {
  w.header().Set("Content-Type", std::string(contentType));
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Frame-Number", std::to_string(frame.frameNumber));
  w.header().Set("X-Timestamp-Clock", std::to_string(frame.timestampClock));
}

// Lowers the calling thread to the lowest scheduling priority (nice 19) for
// the rest of the request, and has its connection closed after the reply so
// that the thread ends with it. Decoding, encoding and sending a frame's
// image take tens of milliseconds of CPU; at that priority they only get
// what the frame path leaves over, so a busy machine slows viewers down, not
// frames. An unprivileged thread could not raise its priority again, hence
// the close. Best effort: where lowering fails the work runs at normal
// priority.
void LowerPriorityForThisRequest(ResponseWriter& w) {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  w.CloseAfterReply();
}

void ImageReply(ResponseWriter& w, const std::optional<MonitorCache::Entry>& made, std::string_view contentType) {
  if (!made) {
    ErrorReply(w, "503 Service Unavailable: too many monitor images being made; try again", 503);
    return;
  }
  const MonitorImage& image = **made;
  if (!image.body) {
    LOG("unable to show frame {}: {}", image.frame.frameNumber, image.body.error());
    ErrorReply(w, image.body.error().message(), 500);
    return;
  }
  FrameHeaders(w, image.frame, contentType);
  w.WriteHeader(200);
  (void)w.Write(*image.body);  // buffered: cannot fail
}

// The image of the last frame that encode makes of its pixels, through the
// cache: the frame's data are held only while encode runs (at low
// priority), never while waiting for a turn. key names the image of the
// frame the request saw; the one made may be of a newer frame.
std::optional<MonitorCache::Entry> MakeImage(
    MonitorCache& cache, monitor::LastFrameSource& source, const monitor::Frame& seen, const std::string& kind,
    const std::function<base::Result<std::string>(const monitor::Image&)>& encode) {
  return cache.Get(kind, MonitorKey(seen, kind), [&] {
    std::pair<std::string, MonitorImage> made;
    std::optional<monitor::Frame> frame = source.LastFrame();
    if (!frame) frame = seen;  // cannot happen: a source never forgets its frame
    {
      base::Result<monitor::Image> image = monitor::Decode(*frame);
      made.second.body = image ? encode(*image) : base::Fail(image.error());
    }
    made.first = MonitorKey(*frame, kind);
    made.second.frame = std::move(*frame);
    made.second.frame.data.reset();
    return made;
  });
}

// The frame's header fields, without its data.
monitor::Frame WithoutData(monitor::Frame frame) {
  frame.data.reset();
  return frame;
}

}  // namespace

base::Result<monitor::PreviewOptions> ReadPreviewQuery(std::string_view target) {
  monitor::PreviewOptions options;
  std::string lowText = "0.5", highText = "99.5";
  bool seenMax = false, seenLow = false, seenHigh = false;
  std::string_view query = QueryOf(target);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    std::optional<std::string> name = PercentDecode(item.substr(0, eq));
    std::optional<std::string> value =
        PercentDecode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!name || !value) return base::Fail(base::Errorf("malformed query parameter {}", base::Quote(item)));

    bool* seen = *name == "max" ? &seenMax : *name == "low" ? &seenLow : *name == "high" ? &seenHigh : nullptr;
    if (!seen) {
      return base::Fail(base::Errorf("unknown query parameter {} (known: max, low, high)", base::Quote(*name)));
    }
    if (*seen) return base::Fail(base::Errorf("query parameter {} given more than once", *name));
    *seen = true;

    if (*name == "max") {
      if (!ParseWhole(*value, options.maxSide) || options.maxSide < 1 || options.maxSide > kMaxPreviewSide) {
        return base::Fail(
            base::Errorf("invalid max {}: want a whole number from 1 to {}", base::Quote(*value), kMaxPreviewSide));
      }
      continue;
    }
    double& percent = *name == "low" ? options.low : options.high;
    if (!ParseNumber(*value, percent) || percent < 0 || percent > 100) {
      return base::Fail(base::Errorf("invalid {} {}: want a percentile from 0 to 100", *name, base::Quote(*value)));
    }
    (*name == "low" ? lowText : highText) = *value;
  }
  if (!(options.low < options.high)) {
    return base::Fail(base::Errorf("low ({}) must be below high ({})", lowText, highText));
  }
  return options;
}

void HttpServer::StatusPageHandler(ResponseWriter& w, const Request& r) {
  if (!OnlyGet(w, r)) return;
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(kStatusPage);  // buffered: cannot fail
}

void HttpServer::MonitorImageHandler(ResponseWriter& w, const Request& r) {
  if (!OnlyGet(w, r)) return;
  if (!QueryOf(r.Target).empty()) {
    ErrorReply(w, "/monitor/image takes no query parameters", 400);
    return;
  }
  std::optional<monitor::Frame> frame = monitor_ ? monitor_->LastFrame() : std::nullopt;
  if (!frame) {
    ErrorReply(w, kNoFrame, 404);
    return;
  }
  const monitor::Frame seen = WithoutData(std::move(*frame));
  LowerPriorityForThisRequest(w);
  ImageReply(w, MakeImage(*monitorCache_, *monitor_, seen, "tiff", monitor::EncodeTiff), "image/tiff");
}

void HttpServer::MonitorPreviewHandler(ResponseWriter& w, const Request& r) {
  if (!OnlyGet(w, r)) return;
  base::Result<monitor::PreviewOptions> options = ReadPreviewQuery(r.Target);
  if (!options) {
    ErrorReply(w, options.error().message(), 400);
    return;
  }
  std::optional<monitor::Frame> frame = monitor_ ? monitor_->LastFrame() : std::nullopt;
  if (!frame) {
    ErrorReply(w, kNoFrame, 404);
    return;
  }
  const monitor::Frame seen = WithoutData(std::move(*frame));
  LowerPriorityForThisRequest(w);
  const std::string kind = fmt::format("png|{}|{}|{}", options->maxSide, options->low, options->high);
  const monitor::PreviewOptions preview = *options;
  ImageReply(w,
             MakeImage(*monitorCache_, *monitor_, seen, kind,
                       [&preview](const monitor::Image& image) {
                         return monitor::EncodePng(monitor::Preview(image, preview));
                       }),
             "image/png");
}

}  // namespace lumrake::httpserver
