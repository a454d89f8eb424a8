#include "streamer/httpserver/httpserver.hpp"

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
      return base::Fail(
          base::Errorf("cannot unmarshal {} into a list of strings (element {})", item.type_name(), i));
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
