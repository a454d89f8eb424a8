#include "cmd/lumrake/commands.hpp"

namespace lumrake::cmd {

base::Error serve(std::int64_t, std::int64_t, std::int64_t, const types::BuildMeta&, bool, std::int64_t) {
  return base::Error::New("serve is not built yet");
}

}  // namespace lumrake::cmd
