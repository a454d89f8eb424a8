#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "cmd/lumrake/commands.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"

namespace lumrake::cmd {

namespace {

struct FinaliseLibraryOnExit {
  // The command's own outcome is already decided; a failed finalise cannot change it.
  ~FinaliseLibraryOnExit() { (void)andor3sdk::FinaliseLibrary(); }
};

}  // namespace

base::Error devices() {
  // A library that failed to start fails the count below with its reason.
  (void)andor3sdk::InitialiseLibrary();
  FinaliseLibraryOnExit finalise;

  auto count = andor3sdk::DeviceCount();
  if (!count) return count.error();
  if (*count == 0) return base::Error::New("no devices present (count: 0)");

  for (std::int64_t index = 0; index < *count; ++index) {
    auto [camera, err] = andor3sdk::Open(index);
    if (err) return err;
    // Closed on every way out, before the library is finalised.
    std::unique_ptr<andor3sdk::Andor3SDK, void (*)(andor3sdk::Andor3SDK*)> close(
        camera.get(), [](andor3sdk::Andor3SDK* c) { (void)c->Close(); });  // best effort on the way out
    auto model = camera->GetString("CameraModel");
    if (!model) return model.error();
    // Each line goes out at once: a later camera's failure keeps it.
    fmt::print(stdout, "{}: {}\n", index, *model);
    std::fflush(stdout);
  }
  return base::Error();
}

}  // namespace lumrake::cmd
