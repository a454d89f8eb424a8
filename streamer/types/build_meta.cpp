/*
 * Writes build metadata as one JSON object, with every member present in a fixed order, even when
 * its text is empty.
 */
#include "streamer/types/build_meta.hpp"

namespace lumrake::types {

void WriteJson(base::JsonWriter& w, const BuildMeta& meta) {
  w.BeginObject();
  w.Key("version");
  w.String(meta.Version);
  w.Key("build_time");
  w.Time(meta.BuildTime);
  w.Key("git_url");
  w.String(meta.GitURL);
  w.Key("git_hash");
  w.String(meta.GitHash);
  w.Key("camera");
  w.String(meta.Camera);
  w.EndObject();
}

}  // namespace lumrake::types
