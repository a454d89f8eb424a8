/*
 * Answers the HTTP control requests of the service. ServeForever builds the route table, wraps it
 * in the access checks and hands it to the listener; a request then passes the checks, the router
 * and the per-route wrappers before it reaches its handler. The handlers translate between HTTP
 * and application_: they read the body, make the call and turn an error into a status with the
 * error's message. JSON replies go through JsonReply, the metrics page through WriteMetrics. Large
 * command and configuration bodies share the lock serialBodies_, so they are worked on one at a
 * time.
 */
#include "streamer/httpserver/httpserver.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <ctime>

#include "base/json.hpp"
#include "base/log.hpp"
#include "streamer/httpserver/monitor_cache.hpp"

namespace lumrake::httpserver {

namespace {

// Reply text for handlers that look at the method themselves, without the HTTPMethod wrapper.
constexpr std::string_view kMethodNotAllowed = "405 Method not allowed";

// Writes a JSON document as the reply body; the content type is left to
// sniffing, as for any handler that declares none.
void JsonReply(ResponseWriter& w, base::JsonWriter& writer) {
  // The document is finished before anything is sent, so one that cannot be written still gets a
  // proper 500 instead of half a body.
  base::Result<std::string> doc = writer.Finish();
  if (!doc) {
    ErrorReply(w, doc.error().message(), 500);
    return;
  }
  doc->push_back('\n');
  // A client that went away cannot be told anything more.
  (void)w.Write(*doc);
}

// Counts the JSON values of text's first value (every object, array, number,
// text, true, false and null, keys not counted) without building anything,
// stopping once the count reaches stopAt. A malformed document, or one
// nested deeper than the reader takes, is counted only as far as it goes:
// the reader reports it.
std::int64_t CountJsonValues(std::string_view text, std::int64_t stopAt) {
  // Receives the parser's events; returning false from one of them ends the parse.
  struct Counter : nlohmann::json_sax<base::Json> {
    std::int64_t count = 0, stopAt = 0;
    int depth = 0;
    // Counts first, then compares: with stopAt 3, the text [1,2,3] counts the array, 1 and 2, and
    // stops there with count 3.
    bool value() { return ++count < stopAt; }
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    // The depth is tested before counting, so a container beyond the limit ends the parse without
    // being added to the count.
    bool start_object(std::size_t) override { return ++depth <= base::kMaxJsonDepth && value(); }
    // A key lets the parse go on uncounted: {"a":1} counts as 2, the object and the number.
    bool key(string_t&) override { return true; }
    bool end_object() override {
      --depth;
      return true;
    }
    bool start_array(std::size_t) override { return ++depth <= base::kMaxJsonDepth && value(); }
    bool end_array() override {
      --depth;
      return true;
    }
    // Ends the parse without an exception and leaves the count reached so far.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } counter;
  // Must be set before the parse, since a stopAt of 0 would end it at the first value. The final
  // false in the call turns strict mode off, so text after the first value is not an error.
  counter.stopAt = stopAt;
  (void)base::Json::sax_parse(text, &counter, nlohmann::json::input_format_t::json, false);  // counted either way
  return counter.count;
}

// The Prometheus text format's escaping of a label value.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Going byte by byte leaves UTF-8 text intact, as the three escaped characters are ASCII and
    // do not occur inside a longer sequence.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the two comment lines that introduce a metric; call it once per name, ahead of that
// metric's samples. The help text goes out unescaped, so keep backslashes and line breaks out of
// it.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

// Builds the whole page from its arguments alone, without asking the application. The samples of a
// metric must directly follow its Family call, because the text format wants them in one group.
std::string WriteMetrics(const Metrics& m, std::string_view state, std::int64_t receivers,
                         const types::BuildMeta& buildMeta) {
  std::string out;
  Family(out, "lumrake_frames_sent_total", "counter", "Frames sent on the stream since the service started.");
  out += fmt::format("lumrake_frames_sent_total {}\n", m.framesSentTotal);
  Family(out, "lumrake_frames_lost_total", "counter", "Frames the camera delivered that never reached the stream.");
  out += fmt::format("lumrake_frames_lost_total {}\n", m.framesLostTotal);
  Family(out, "lumrake_bytes_sent_total", "counter", "Bytes of frame data sent on the stream.");
  out += fmt::format("lumrake_bytes_sent_total {}\n", m.bytesSentTotal);
  Family(out, "lumrake_acquisitions_total", "counter", "Acquisitions that have ended, by how they ended.");
  // Doubled braces are fmt's way to print a single one, so this line comes out with
  // {end="completed"}.
  out += fmt::format("lumrake_acquisitions_total{{end=\"completed\"}} {}\n", m.acquisitionsCompleted);
  out += fmt::format("lumrake_acquisitions_total{{end=\"stopped\"}} {}\n", m.acquisitionsStopped);
  out += fmt::format("lumrake_acquisitions_total{{end=\"failed\"}} {}\n", m.acquisitionsFailed);
  Family(out, "lumrake_send_wait_seconds_total", "counter",
         "Seconds acquisitions waited for the send queue to take a frame or for a free frame buffer.");
  out += fmt::format("lumrake_send_wait_seconds_total {}\n", m.sendWaitSecondsTotal);
  Family(out, "lumrake_state", "gauge", "1 for the service's current state, 0 for the others.");
  // One sample is written per state, with 1 for the name equal to the argument. These names must
  // match the strings the application reports; a state not listed would show as 0 in all three.
  for (std::string_view name : {"IDLE", "RUNNING", "ERROR"}) {
    out += fmt::format("lumrake_state{{state=\"{}\"}} {}\n", name, name == state ? 1 : 0);
  }
  Family(out, "lumrake_receivers", "gauge", "Receivers connected to the data port.");
  out += fmt::format("lumrake_receivers {}\n", receivers);
  Family(out, "lumrake_frames_in_flight", "gauge", "Frames handed to the network and not yet sent.");
  out += fmt::format("lumrake_frames_in_flight {}\n", m.framesInFlight);
  Family(out, "lumrake_send_queue_bytes", "gauge", "Bytes of frames handed to the network and not yet sent.");
  out += fmt::format("lumrake_send_queue_bytes {}\n", m.sendQueueBytes);
  // Without per-receiver figures both metrics are left out, introductions included. The list is
  // walked twice, once per metric, because alternating the two would break up their groups.
  if (!m.receiverStats.empty()) {
    Family(out, "lumrake_receiver_frames_sent_total", "counter",
           "Frames sent to the receiver of one data port since the service started.");
    for (const ReceiverStatistics& r : m.receiverStats) {
      out += fmt::format("lumrake_receiver_frames_sent_total{{index=\"{}\",port=\"{}\"}} {}\n", r.index, r.port,
                         r.framesSent);
    }
    Family(out, "lumrake_receiver_bytes_sent_total", "counter",
           "Bytes of frame data sent to the receiver of one data port since the service started.");
    for (const ReceiverStatistics& r : m.receiverStats) {
      out += fmt::format("lumrake_receiver_bytes_sent_total{{index=\"{}\",port=\"{}\"}} {}\n", r.index, r.port,
                         r.bytesSent);
    }
  }
  Family(out, "lumrake_build_info", "gauge", "The running build; always 1.");
  // The information sits in the labels and the value is a constant. These labels are free text and
  // need escaping, unlike the numeric index and port above.
  out += fmt::format("lumrake_build_info{{version=\"{}\",git_hash=\"{}\",build_time=\"{}\",camera=\"{}\"}} 1\n",
                     LabelValue(buildMeta.Version), LabelValue(buildMeta.GitHash),
                     LabelValue(base::FormatTime(buildMeta.BuildTime)), LabelValue(buildMeta.Camera));
  return out;
}

// An application that keeps no metrics returns nothing here, which is answered with 503 and not
// with a page of zeros.
void HttpServer::MetricsHandler(ResponseWriter& w, const Request& r) {
  if (r.Method != "GET") {
    ErrorReply(w, kMethodNotAllowed, 405);
    return;
  }
  std::optional<httpserver::Metrics> metrics = application_->Metrics();
  if (!metrics) {
    ErrorReply(w, "503 Service Unavailable: no metrics kept", 503);
    return;
  }
  // State and receiver count come from calls of their own, made after the metrics were fetched, so
  // the page can mix values from slightly different moments.
  const std::string state = application_->State().first;
  const std::int64_t receivers = application_->Statistics().receivers;
  // The content type names the Prometheus text format and has to be set before WriteHeader.
  w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(WriteMetrics(*metrics, state, receivers, buildMeta_));  // buffered: cannot fail
}

// Formats a time as UTC with milliseconds, cutting off finer digits, in the form
// 2000-01-02T03:04:05.006Z.
std::string FormatUtc(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past before 1970 too, where a plain cast would round towards zero and
  // land in the wrong second.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(t);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(millis));
  std::tm utc{};
  // Fills the local struct; gmtime would return one shared by all threads.
  gmtime_r(&seconds, &utc);
  // The remainder keeps the sign of the time, hence the correction below: 1 ms before 1970 gives
  // -1, and (-1 + 1000) % 1000 is 999, matching the floored second 23:59:59.
  const auto fraction = (millis.time_since_epoch() % std::chrono::seconds(1)).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, (fraction + 1000) % 1000);
}

// Chooses the body limit by exact path; any other path gets BodyLimit's defaults. A new route that
// accepts a larger body needs an entry here as well as in ServeForever.
BodyLimit RouteBodyLimit(std::string_view path) {
  if (path == "/configuration" || path == "/commands") return BodyLimit{kMaxJsonBodyBytes, false};
  if (path == "/user-image-appendix") return BodyLimit{kMaxAppendixBodyBytes, true};
  return BodyLimit{};
}

namespace {

// Lets the short constructor delegate with all options but the port at their defaults.
HttpServerOptions OnPort(std::int64_t port) {
  HttpServerOptions options;
  options.port = port;
  return options;
}

}  // namespace

// The cache is built from options_, not from the parameter, which has been moved from by then.
// Members are initialised in the order of their declaration, so options_ must stay declared ahead
// of monitorCache_.
HttpServer::HttpServer(HttpServerOptions options, std::shared_ptr<Application> application, types::BuildMeta buildMeta,
                       std::shared_ptr<monitor::LastFrameSource> monitor)
    : options_(std::move(options)),
      application_(std::move(application)),
      buildMeta_(std::move(buildMeta)),
      monitor_(std::move(monitor)),
      monitorCache_(std::make_unique<MonitorCache>(options_.monitorWorkers, options_.monitorWait)) {}

HttpServer::HttpServer(std::int64_t controlPort, std::shared_ptr<Application> application, types::BuildMeta buildMeta,
                       std::shared_ptr<monitor::LastFrameSource> monitor)
    : HttpServer(OnPort(controlPort), std::move(application), std::move(buildMeta), std::move(monitor)) {}

// Defined here, where MonitorCache is a complete type, as the unique_ptr needs in order to delete
// it.
HttpServer::~HttpServer() = default;

// Sets up routes, checks and limits, then returns whatever the listener's Serve returns.
base::Error HttpServer::ServeForever() {
  Middleware logged = RequestLogger();
  Middleware post = HTTPMethod("POST");
  Middleware get = HTTPMethod("GET");
  // Turns a member function into a plain handler. The result captures this, so the server must
  // outlive the serving.
  auto bind = [this](void (HttpServer::*handler)(ResponseWriter&, const Request&)) -> HandlerFunc {
    return [this, handler](ResponseWriter& w, const Request& r) { (this->*handler)(w, r); };
  };

  auto router = std::make_shared<Router>();
  // The logger is the outer wrapper, so a request refused for its method is logged too.
  router->Handle("/state", logged(get(bind(&HttpServer::StateHandler))));
  router->Handle("/statistics", logged(get(bind(&HttpServer::StatisticsHandler))));
  router->Handle("/arm", logged(post(bind(&HttpServer::ArmHandler))));
  router->Handle("/stop", logged(post(bind(&HttpServer::StopHandler))));
  router->Handle("/reset", logged(post(bind(&HttpServer::ResetHandler))));
  router->Handle("/commands", logged(post(bind(&HttpServer::CommandsHandler))));
  // This route, like those for the appendix and the metrics, has no method wrapper: the handler
  // branches on the method or checks it itself.
  router->Handle("/configuration", logged(bind(&HttpServer::ConfigurationHandler)));
  router->Handle("/user-image-appendix", logged(bind(&HttpServer::UserImageAppendixHandler)));
  router->Handle("/", logged(bind(&HttpServer::StatusPageHandler)));
  router->Handle("/monitor/image", logged(bind(&HttpServer::MonitorImageHandler)));
  router->Handle("/monitor/preview.png", logged(bind(&HttpServer::MonitorPreviewHandler)));
  router->Handle("/metrics", logged(bind(&HttpServer::MetricsHandler)));

  // Outermost first: a foreign host or origin is refused before the token
  // is looked at.
  HandlerFunc routed = [router](ResponseWriter& w, const Request& r) { router->ServeHTTP(w, r); };
  // The wrapper added last runs first, so the token check has to be applied before SameOrigin. An
  // empty token leaves the token check out. Both stand outside the routes, so a request they
  // refuse does not reach the request logger.
  if (!options_.token.empty()) routed = BearerToken(options_.token)(std::move(routed));
  routed = SameOrigin(options_.allowedHosts)(std::move(routed));
  // From this size on, glibc serves a block by mmap and gives it back to the system when it is
  // freed. The setting holds for the whole process. The value is capped at 32 MiB, the largest
  // threshold glibc takes on 64-bit systems, which also makes the cast to int fit.
  if (options_.largeBlockBytes > 0) {
    // Best effort: where glibc refuses, memory comes back later (malloc_trim).
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<std::size_t>(options_.largeBlockBytes, 32u << 20)));
  }
  // The limits go in before Serve, so they hold from the first connection.
  listener_.SetBodyLimits(RouteBodyLimit);
  listener_.SetConnectionLimits(options_.connections);
  return listener_.Serve(options_.listenAddress, options_.port, std::move(routed));
}

void HttpServer::StateHandler(ResponseWriter& w, const Request&) {
  auto [state, error] = application_->State();
  base::JsonWriter writer;
  writer.BeginObject();
  writer.Key("state");
  writer.String(state);
  // The member is present when there is an error text and left out otherwise, not written as null.
  if (!error.empty()) {
    writer.Key("error");
    writer.String(error);
  }
  writer.Key("build_meta");
  types::WriteJson(writer, buildMeta_);
  writer.EndObject();
  JsonReply(w, writer);
}

void HttpServer::StatisticsHandler(ResponseWriter& w, const Request&) {
  // One copy serves the whole reply, so the rates below agree with the counts beside them.
  const httpserver::Statistics s = application_->Statistics();
  base::JsonWriter writer;
  writer.BeginObject();
  writer.Key("running");
  writer.Bool(s.running);
  writer.Key("frames_sent");
  writer.Int(s.framesSent);
  writer.Key("frames_lost");
  writer.Int(s.framesLost);
  writer.Key("bytes_sent");
  writer.Int(s.bytesSent);
  writer.Key("started");
  // A start time that is not known stays in the reply as null, so clients find the member either
  // way.
  if (s.started) {
    writer.String(FormatUtc(*s.started));
  } else {
    writer.Null();
  }
  const double seconds = s.durationSeconds;
  writer.Key("duration_s");
  writer.Double(seconds);
  writer.Key("frames_per_second");
  // Before any time has passed the rate is 0, since a division by zero would give a value JSON
  // cannot hold. 500 frames in 2 s give 250; megabytes are counted as 10^6 bytes, so 8,000,000
  // bytes in 2 s give 4.
  writer.Double(seconds > 0 ? static_cast<double>(s.framesSent) / seconds : 0.0);
  writer.Key("megabytes_per_second");
  writer.Double(seconds > 0 ? static_cast<double>(s.bytesSent) / 1e6 / seconds : 0.0);
  writer.Key("send_wait_s");
  writer.Double(s.sendWaitSeconds);
  writer.Key("compression_ratio");
  if (s.compressionRatio) {
    writer.Double(*s.compressionRatio);
  } else {
    writer.Null();
  }
  writer.Key("receivers");
  writer.Int(s.receivers);
  // Left out entirely, not written as an empty array, when there are no figures per receiver.
  if (!s.receiverStats.empty()) {
    writer.Key("receiver_stats");
    writer.BeginArray();
    for (const ReceiverStatistics& r : s.receiverStats) {
      writer.BeginObject();
      writer.Key("index");
      writer.Int(r.index);
      writer.Key("port");
      writer.Int(r.port);
      writer.Key("connected");
      writer.Bool(r.connected);
      writer.Key("frames_sent");
      writer.Int(r.framesSent);
      writer.Key("bytes_sent");
      writer.Int(r.bytesSent);
      writer.EndObject();
    }
    writer.EndArray();
  }
  // Both members depend on seriesId: without one, both are null and seriesUniqueId is not read.
  if (s.seriesMessages) {
    writer.Key("series_id");
    if (s.seriesId) {
      writer.Int(*s.seriesId);
    } else {
      writer.Null();
    }
    writer.Key("series_unique_id");
    if (s.seriesId) {
      writer.String(s.seriesUniqueId);
    } else {
      writer.Null();
    }
  }
  writer.EndObject();
  JsonReply(w, writer);
}

// Success writes nothing here; a failure is logged and sent back with status 500.
void HttpServer::ArmHandler(ResponseWriter& w, const Request&) {
  if (base::Error err = application_->Arm()) {
    LOG("unable to Arm: {}", err);
    ErrorReply(w, err.message(), 500);
  }
}

void HttpServer::StopHandler(ResponseWriter& w, const Request&) {
  // Stop runs inside the request, so the client's reply waits until it returns.
  if (base::Error err = application_->Stop()) {
    LOG("unable to Stop: {}", err);
    ErrorReply(w, err.message(), 500);
    return;
  }
  LOG("self.application.Stop() has returned");
}

void HttpServer::ResetHandler(ResponseWriter& w, const Request&) {
  if (base::Error err = application_->Reset()) {
    LOG("unable to Reset: {}", err);
    ErrorReply(w, err.message(), 500);
    return;
  }
  LOG("self.application.Reset() has returned");
}

// Reads a JSON array of strings. null counts as an empty list, and a single wrong element fails
// the whole body, so no part of a bad list is run: ["a",5] is refused with "(element 1)".
base::Result<std::vector<std::string>> ReadCommandList(std::string_view body) {
  base::Result<base::Json> value = base::ParseFirstValue(body);
  if (!value) return base::Fail(value.error());
  std::vector<std::string> commands;
  if (value->is_null()) return commands;
  if (!value->is_array()) {
    return base::Fail(base::Errorf("cannot unmarshal {} into a list of strings", value->type_name()));
  }
  for (std::size_t i = 0; i < value->size(); ++i) {
    const base::Json& item = (*value)[i];
    if (!item.is_string()) {
      return base::Fail(base::Errorf("cannot unmarshal {} into a list of strings (element {})", item.type_name(), i));
    }
    commands.push_back(item.get<std::string>());
  }
  return commands;
}

void HttpServer::CommandsHandler(ResponseWriter& w, const Request& r) {
  // The lock is created open and taken for bodies of at least serialBodyBytes; smaller ones do not
  // wait. Once taken, it is held until the handler returns, and so while the commands run.
  std::unique_lock serial(serialBodies_, std::defer_lock);
  if (r.Body.size() >= options_.serialBodyBytes) serial.lock();
  base::Result<std::vector<std::string>> commands = ReadCommandList(r.Body);
  if (!commands) {
    // A body that cannot be read is the client's error, 400; a command that fails later is
    // answered with 500.
    ErrorReply(w, commands.error().message(), 400);
    return;
  }
  if (base::Error err = application_->RunCommands(std::move(*commands))) {
    ErrorReply(w, err.message(), 500);
  }
}

void HttpServer::ConfigurationHandler(ResponseWriter& w, const Request& r) {
  if (r.Method == "GET") {
    ReadConfigurationHandler(w, r);
  } else if (r.Method == "POST") {
    WriteConfigurationHandler(w, r);
  } else {
    ErrorReply(w, kMethodNotAllowed, 405);
  }
}

void HttpServer::ReadConfigurationHandler(ResponseWriter& w, const Request&) {
  base::Result<types::Config> config = application_->Configuration();
  // The configuration can fail to be read, so it is checked before any of the reply is written.
  if (!config) {
    ErrorReply(w, config.error().message(), 500);
    return;
  }
  base::JsonWriter writer;
  types::WriteJson(writer, *config);
  JsonReply(w, writer);
}

void HttpServer::WriteConfigurationHandler(ResponseWriter& w, const Request& r) {
  // A large body's document lives from the parse to the end of Configure:
  // one at a time.
  std::unique_lock serial(serialBodies_, std::defer_lock);
  if (r.Body.size() >= options_.serialBodyBytes) serial.lock();
  // Runs before ReadConfig, so an oversized document is refused before its values are built in
  // memory. Counting up to one more than the limit tells "at the limit" from "over it": with a
  // limit of 1000, the count stops at 1001 and 1000 values still pass. Malformed text normally
  // falls short of the limit and gets its 400 from the parse below.
  if (CountJsonValues(r.Body, options_.maxConfigValues + 1) > options_.maxConfigValues) {
    ErrorReply(w,
               fmt::format("413 Request Entity Too Large: the configuration holds more than {} JSON values",
                           options_.maxConfigValues),
               413);
    return;
  }
  base::Result<types::Config> config = types::ReadConfig(r.Body);
  if (!config) {
    ErrorReply(w, base::Wrapf(config.error(), "could not parse body").message(), 400);
    return;
  }
  if (config->receiverConfig) {
    // The size is taken from the object written out again as JSON, not from the bytes received, so
    // it can differ from what the client sent.
    base::Result<std::string> text = base::ToJson(*config->receiverConfig);
    if (text && text->size() > options_.maxReceiverConfigBytes) {
      ErrorReply(w,
                 fmt::format("413 Request Entity Too Large: receiver_config is {} bytes of JSON, more than {}",
                             text->size(), options_.maxReceiverConfigBytes),
                 413);
      return;
    }
  }
  // Reached once both size checks and the parse have passed; an error from here on is reported as
  // 500, not as a fault of the body.
  if (base::Error err = application_->Configure(*config)) {
    ErrorReply(w, err.message(), 500);
  }
}

void HttpServer::UserImageAppendixHandler(ResponseWriter& w, const Request& r) {
  if (r.Method == "GET") {
    ReadUserImageAppendixHandler(w, r);
  } else if (r.Method == "PUT") {
    // Writing uses PUT here, where the configuration uses POST.
    WriteUserImageAppendixHandler(w, r);
  } else {
    ErrorReply(w, kMethodNotAllowed, 405);
  }
}

void HttpServer::ReadUserImageAppendixHandler(ResponseWriter& w, const Request&) {
  // The status is fixed before the body goes out, so a failed write can be logged but no longer
  // turned into an error reply.
  w.WriteHeader(200);
  if (base::Error err = w.Write(application_->GetUserImageAppendix())) {
    LOG("unable to read user image appendix: {}", err);
  }
}

void HttpServer::WriteUserImageAppendixHandler(ResponseWriter& w, const Request& r) {
  // The body is passed on as raw text, without JSON parsing; if the application refuses it, the
  // client gets 400 with the reason.
  if (base::Error err = application_->SetUserImageAppendix(r.Body)) {
    ErrorReply(w, err.message(), 400);
  }
}

}  // namespace lumrake::httpserver
