// Identities of acquisitions ("series") as the stream names them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace lumrake::andor3 {

// A series' number and its random unique id.
struct SeriesIdentity {
  std::int64_t id = 0;
  std::string uniqueId;  // a random (version 4) UUID, lower-case, 36 characters
};

// Hands out series identities: each Next() returns an id one above the
// previous, starting from the clock's microseconds since 1970 when the
// object is made, so ids also increase across restarts of the service
// (unless it hands out more than a million a second, or the clock goes
// back). Ids stay below 2^53 for centuries, so JSON readers that hold
// numbers as doubles read them exactly. Thread-safe.
class SeriesIds {
 public:
  explicit SeriesIds(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  SeriesIdentity Next() EXCLUDES(mutex_);
  // Takes back the id Next() handed out last, when it was never used (the
  // arm it was for failed before anything was sent): Next() hands it out
  // again, with a new unique id. Any other id is left alone, so an id that
  // went out is never handed out twice.
  void GiveBack(std::int64_t id) EXCLUDES(mutex_);

 private:
  base::Mutex mutex_;
  std::int64_t next_ GUARDED_BY(mutex_);
};

// A random version 4 UUID in its usual text form, e.g.
// "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string RandomUuid();

}  // namespace lumrake::andor3
