/*
 * Hands out finished images from a short list, joins a request to an image already being made, or
 * runs make itself once a worker slot is free. The list, the table of running jobs and the
 * counters change under mutex_, while make and the wait on another request's future run without
 * it.
 */
#include "streamer/httpserver/monitor_cache.hpp"

#include <fmt/format.h>

namespace lumrake::httpserver {

std::string MonitorKey(const monitor::Frame& frame, const std::string& kind) {
  return fmt::format("{}|{}|{}|{}x{}|{}|{}", kind, frame.frameNumber, frame.timestampClock, frame.width, frame.height,
                     frame.pixelEncoding, frame.lz4Compression ? "lz4" : "raw");
}

MonitorCache::Entry MonitorCache::Find(const std::string& kind, const std::string& key) const {
  const auto now = std::chrono::steady_clock::now();
  // The search starts at the newest entry, so of several matches the latest made is returned.
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->key == key || (it->kind == kind && now - it->made < kFresh)) return it->entry;
  }
  return nullptr;
}

std::optional<MonitorCache::Entry> MonitorCache::Get(
    const std::string& kind, const std::string& key,
    const std::function<std::pair<std::string, MonitorImage>()>& make) {
  base::UniqueLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::shared_future<Entry> other;
  for (;;) {
    if (Entry kept = Find(kind, key)) return kept;
    if (auto it = making_.find(kind); it != making_.end()) {
      other = it->second;
      break;
    }
    if (busy_ < workers_) break;
    if (freed_.wait_until(lock.Native(), deadline) == std::cv_status::timeout && busy_ >= workers_) {
      // One last look: the image may have been made meanwhile.
      if (Entry kept = Find(kind, key)) return kept;
      // If the kind is now being made, the loop goes round once more and joins that job despite
      // the timeout.
      if (making_.find(kind) == making_.end()) return std::nullopt;
    }
  }
  if (other.valid()) {
    // The maker needs mutex_ to finish, so waiting on its future with the lock held would
    // deadlock.
    lock.Unlock();
    return other.get();
  }

  std::promise<Entry> promise;
  making_[kind] = promise.get_future().share();
  ++busy_;
  lock.Unlock();
  std::pair<std::string, MonitorImage> result;
  try {
    result = make();
  } catch (...) {
    lock.Lock();
    --busy_;
    making_.erase(kind);
    freed_.notify_all();
    promise.set_exception(std::current_exception());
    throw;
  }
  auto entry = std::make_shared<const MonitorImage>(std::move(result.second));
  lock.Lock();
  --busy_;
  ++made_;
  making_.erase(kind);
  // A failed image goes to the requests waiting for it but is not kept, so a later request tries
  // again.
  if (entry->body) {
    kept_.push_back(Kept{kind, std::move(result.first), std::chrono::steady_clock::now(), entry});
    if (kept_.size() > kEntries) kept_.pop_front();
  }
  freed_.notify_all();
  lock.Unlock();
  promise.set_value(entry);
  return entry;
}

std::int64_t MonitorCache::Made() const {
  base::MutexLock lock(mutex_);
  return made_;
}

}  // namespace lumrake::httpserver
