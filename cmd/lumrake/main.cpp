// lumrake: streams the frames of one camera over ZeroMQ, controlled over HTTP.
#include <ctime>

#include "base/log.hpp"
#include "cli/cli.hpp"
#include "cli/flags.hpp"
#include "cmd/lumrake/app.hpp"
#include "cmd/lumrake/build_meta.hpp"
#include "simcam/simcam.hpp"
#include "streamer/andor3/andor3sdk/atcore.hpp"

int main() {
  using namespace lumrake;
  // Local times (version, log prefix, JSON build time) follow TZ.
  tzset();

  // A malformed build time is a broken build: stop before anything else.
  auto buildMeta =
      cmd::NewBuildMeta(cmd::buildMetaVersion, cmd::buildMetaBuildTime, cmd::buildMetaGitURL, cmd::buildMetaGitHash);
  if (!buildMeta) base::Fatal(buildMeta.error().message(), 2);

  // LUMRAKE_ATCORE=sim chooses the simulated camera built into the program.
  andor3sdk::RegisterBuiltIn("sim", "the simulated camera", simcam::Load);

  // The logger's line prefix (local date and time with microseconds, source
  // path and line) is fixed in base/log, so there is nothing to set up here.
  auto app = cmd::NewApp(*buildMeta);
  // serve logs to standard error, often kept in a file apart from the
  // standard output: the reason it ended (a port it could not bind, a camera
  // it could not open) belongs in that log too.
  if (cli::SubCommand* serve = app->subcommands().Get("serve")) serve->LogFailure = true;
  cli::ExitProcess(app->Run());
}
