#include "streamer/httpserver/httpserver.hpp"

#include <fmt/format.h>

#include <ctime>

#include "base/json.hpp"
#include "base/log.hpp"

namespace lumrake::httpserver {

namespace {

constexpr std::string_view kMethodNotAllowed = "405 Method not allowed";

// Writes a JSON document as the reply body; the content type is left to
// sniffing, as for any handler that declares none.
void JsonReply(ResponseWriter& w, base::JsonWriter& writer) {
  base::Result<std::string> doc = writer.Finish();
  if (!doc) {
    ErrorReply(w, doc.error().message(), 500);
    return;
  }
  doc->push_back('\n');
  // A client that went away cannot be told anything more.
  (void)w.Write(*doc);
}

}  // namespace

std::string FormatUtc(std::chrono::system_clock::time_point t) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(t);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(millis));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const auto fraction = (millis.time_since_epoch() % std::chrono::seconds(1)).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, (fraction + 1000) % 1000);
}

BodyLimit RouteBodyLimit(std::string_view path) {
  if (path == "/configuration" || path == "/commands") return BodyLimit{kMaxJsonBodyBytes, false};
  if (path == "/user-image-appendix") return BodyLimit{kMaxAppendixBodyBytes, true};
  return BodyLimit{};
}

base::Error HttpServer::ServeForever() {
  Middleware logged = RequestLogger();
  Middleware post = HTTPMethod("POST");
  Middleware get = HTTPMethod("GET");
  auto bind = [this](void (HttpServer::*handler)(ResponseWriter&, const Request&)) -> HandlerFunc {
    return [this, handler](ResponseWriter& w, const Request& r) { (this->*handler)(w, r); };
  };

  auto router = std::make_shared<Router>();
  router->Handle("/state", logged(get(bind(&HttpServer::StateHandler))));
  router->Handle("/statistics", logged(get(bind(&HttpServer::StatisticsHandler))));
  router->Handle("/arm", logged(post(bind(&HttpServer::ArmHandler))));
  router->Handle("/stop", logged(post(bind(&HttpServer::StopHandler))));
  router->Handle("/reset", logged(post(bind(&HttpServer::ResetHandler))));
  router->Handle("/commands", logged(post(bind(&HttpServer::CommandsHandler))));
  router->Handle("/configuration", logged(bind(&HttpServer::ConfigurationHandler)));
  router->Handle("/user-image-appendix", logged(bind(&HttpServer::UserImageAppendixHandler)));
  router->Handle("/", logged(bind(&HttpServer::StatusPageHandler)));
  router->Handle("/monitor/image", logged(bind(&HttpServer::MonitorImageHandler)));
  router->Handle("/monitor/preview.png", logged(bind(&HttpServer::MonitorPreviewHandler)));

  HandlerFunc routed = [router](ResponseWriter& w, const Request& r) { router->ServeHTTP(w, r); };
  if (Guard) routed = Guard(std::move(routed));
  listener_.SetBodyLimits(RouteBodyLimit);
  return listener_.Serve(ListenAddress, controlPort_, std::move(routed));
}

void HttpServer::StateHandler(ResponseWriter& w, const Request&) {
  auto [state, error] = application_->State();
  base::JsonWriter writer;
  writer.BeginObject();
  writer.Key("state");
  writer.String(state);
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
  if (s.started) {
    writer.String(FormatUtc(*s.started));
  } else {
    writer.Null();
  }
  const double seconds = s.durationSeconds;
  writer.Key("duration_s");
  writer.Double(seconds);
  writer.Key("frames_per_second");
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
  writer.EndObject();
  JsonReply(w, writer);
}

void HttpServer::ArmHandler(ResponseWriter& w, const Request&) {
  if (base::Error err = application_->Arm()) {
    LOG("unable to Arm: {}", err);
    ErrorReply(w, err.message(), 500);
  }
}

void HttpServer::StopHandler(ResponseWriter& w, const Request&) {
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
  base::Result<std::vector<std::string>> commands = ReadCommandList(r.Body);
  if (!commands) {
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
  if (!config) {
    ErrorReply(w, config.error().message(), 500);
    return;
  }
  base::JsonWriter writer;
  types::WriteJson(writer, *config);
  JsonReply(w, writer);
}

void HttpServer::WriteConfigurationHandler(ResponseWriter& w, const Request& r) {
  base::Result<types::Config> config = types::ReadConfig(r.Body);
  if (!config) {
    ErrorReply(w, base::Wrapf(config.error(), "could not parse body").message(), 400);
    return;
  }
  if (base::Error err = application_->Configure(*config)) {
    ErrorReply(w, err.message(), 500);
  }
}

void HttpServer::UserImageAppendixHandler(ResponseWriter& w, const Request& r) {
  if (r.Method == "GET") {
    ReadUserImageAppendixHandler(w, r);
  } else if (r.Method == "PUT") {
    WriteUserImageAppendixHandler(w, r);
  } else {
    ErrorReply(w, kMethodNotAllowed, 405);
  }
}

void HttpServer::ReadUserImageAppendixHandler(ResponseWriter& w, const Request&) {
  w.WriteHeader(200);
  if (base::Error err = w.Write(application_->GetUserImageAppendix())) {
    LOG("unable to read user image appendix: {}", err);
  }
}

void HttpServer::WriteUserImageAppendixHandler(ResponseWriter& w, const Request& r) {
  if (base::Error err = application_->SetUserImageAppendix(r.Body)) {
    ErrorReply(w, err.message(), 400);
  }
}

}  // namespace lumrake::httpserver
