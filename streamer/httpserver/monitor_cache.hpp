// The monitor images, made once per frame and parameter set: concurrent
// requests for the same image share one decode and encode, and only a few
// images are made at a time, so that viewers cannot take the frame path's
// CPU and memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "streamer/monitor/frame.hpp"

namespace lumrake::httpserver {

// One made image: the encoded body, or why it could not be made, and the
// frame it shows (its header fields; data is always null, so an entry pins
// no frame buffer).
struct MonitorImage {
  monitor::Frame frame;
  base::Result<std::string> body = base::Fail(base::Error::New("not made"));
};

class MonitorCache {
 public:
  // At most workers images are made at once; a request waits at most wait
  // for its turn. The kEntries most recently made images are kept.
  static constexpr std::size_t kEntries = 4;
  // An image of the same kind made this recently is shown instead of making
  // one of a newer frame: a viewer sees the stream at most this much late,
  // and many viewers cost one image per kind per this time at most.
  static constexpr std::chrono::milliseconds kFresh{100};
  MonitorCache(int workers, std::chrono::milliseconds wait) : workers_(workers < 1 ? 1 : workers), wait_(wait) {}

  using Entry = std::shared_ptr<const MonitorImage>;

  // An image of kind (the route and its parameters) of the frame key names
  // (MonitorKey) or of a newer one. The kept image of that frame, or of the
  // same kind made within kFresh, is returned at once; while one of the same
  // kind is being made for another request, that one is waited for and
  // shared; else make() runs once a worker is free (it makes the image of
  // the source's last frame, which may be newer than key names, and returns
  // that frame's key with it). nullopt when no worker came free within the
  // wait: the caller answers 503. make is called on the calling thread,
  // without any lock held.
  std::optional<Entry> Get(const std::string& kind, const std::string& key,
                           const std::function<std::pair<std::string, MonitorImage>()>& make) EXCLUDES(mutex_);

  // Images made so far (not taken from the cache or from another request);
  // for tests.
  std::int64_t Made() const EXCLUDES(mutex_);

 private:
  struct Kept {
    std::string kind, key;
    std::chrono::steady_clock::time_point made;
    Entry entry;
  };
  // A kept image for the request, or null.
  Entry Find(const std::string& kind, const std::string& key) const REQUIRES(mutex_);

  const int workers_;
  const std::chrono::milliseconds wait_;
  mutable base::Mutex mutex_;
  std::condition_variable freed_;  // notified when a worker comes free
  int busy_ GUARDED_BY(mutex_) = 0;
  std::deque<Kept> kept_ GUARDED_BY(mutex_);                                    // newest last
  std::map<std::string, std::shared_future<Entry>> making_ GUARDED_BY(mutex_);  // by kind
  std::int64_t made_ GUARDED_BY(mutex_) = 0;
};

// The cache key of an image of frame: its kind ("tiff", or the preview's
// options) and the frame's identity (number, camera time, size, encoding,
// compression), so a frame of a new acquisition that reuses a number is
// not taken for the old one.
std::string MonitorKey(const monitor::Frame& frame, const std::string& kind);

}  // namespace lumrake::httpserver
