#include "streamer/monitor/frame_keeper.hpp"

#include <pthread.h>

#include <cstring>
#include <utility>

namespace lumrake::monitor {

// Holds at most one buffer: with nobody reading, two buffers take turns (the
// kept copy and the one being filled); a buffer given back while one is
// held is freed.
class FrameKeeper::Spares {
 public:
  // A spare buffer, or a new empty one.
  std::unique_ptr<Bytes> Take() EXCLUDES(mutex_) {
    std::unique_ptr<Bytes> taken;
    {
      base::MutexLock guard(mutex_);
      taken = std::move(spare_);
    }
    return taken ? std::move(taken) : std::make_unique<Bytes>();
  }

  // Called by the last holder of a published copy, on its thread.
  void Give(std::unique_ptr<Bytes> buffer) EXCLUDES(mutex_) {
    {
      base::MutexLock guard(mutex_);
      if (!spare_) spare_ = std::move(buffer);
    }
    // A buffer not kept is freed here, after unlocking.
  }

 private:
  base::Mutex mutex_;  // a leaf
  std::unique_ptr<Bytes> spare_ GUARDED_BY(mutex_);
};

FrameKeeper::FrameKeeper(std::shared_ptr<streamer::Sender> next, FrameKeeperOptions options)
    : next_(std::move(next)), options_(std::move(options)), spares_(std::make_shared<Spares>()) {
  handed_.pixelEncoding.reserve(kEncodingCapacity);
  copier_ = std::thread([this] { copyLoop(); });
  (void)pthread_setname_np(copier_.native_handle(), "frame-copy");  // a name in tools only
}

FrameKeeper::~FrameKeeper() {
  handover_.store(kStopping, std::memory_order_release);
  handover_.notify_one();
  copier_.join();
}

base::Error FrameKeeper::Send(const streamer::Message& message, const Abandon& abandon) {
  base::Error err = next_->Send(message, abandon);
  if (err) return err;
  const streamer::Frame* frame = message.FrameRecord();
  if (frame && !frame->data.empty()) handOver(*frame);
  return err;
}

void FrameKeeper::handOver(const Frame& frame) {
  int idle = kIdle;
  if (handover_.load(std::memory_order_relaxed) != kIdle ||
      !handover_.compare_exchange_strong(idle, kClaimed, std::memory_order_acquire, std::memory_order_relaxed)) {
    return;  // a copy is in progress
  }
  const std::chrono::steady_clock::time_point now =
      options_.clock ? options_.clock() : std::chrono::steady_clock::now();
  if (handedBefore_ && now - lastHandover_ < options_.copyInterval) {
    handover_.store(kIdle, std::memory_order_release);
    return;
  }
  handedBefore_ = true;
  lastHandover_ = now;
  handed_ = frame;  // the record and a reference to its data
  handover_.store(kHanded, std::memory_order_release);
  handover_.notify_one();
}

void FrameKeeper::copyLoop() {
  for (;;) {
    int state = handover_.load(std::memory_order_acquire);
    while (state == kIdle || state == kClaimed) {
      handover_.wait(state, std::memory_order_acquire);
      state = handover_.load(std::memory_order_acquire);
    }
    if (state == kStopping) return;

    // handed_ is this thread's until kIdle.
    std::unique_ptr<Bytes> buffer = spares_->Take();
    buffer->resize(handed_.data.size());
    if (options_.copy) {
      options_.copy(handed_.data.span(), *buffer);
    } else {
      std::memcpy(buffer->data(), handed_.data.data(), buffer->size());
    }
    handed_.data.reset();  // the sent frame's data go back to their owner now

    std::optional<Frame> copy = handed_;
    Bytes* bytes = buffer.release();
    copy->data = base::SharedBytes(
        std::shared_ptr<const void>(bytes, [spares = spares_](Bytes* b) { spares->Give(std::unique_ptr<Bytes>(b)); }),
        std::span<const std::uint8_t>(*bytes));
    {
      base::MutexLock guard(lock_);
      kept_.swap(copy);
    }
    copy.reset();  // the copy before, after unlocking: its buffer may become the spare

    int handed = kHanded;
    if (!handover_.compare_exchange_strong(handed, kIdle, std::memory_order_acq_rel)) return;  // stopping
  }
}

std::optional<Frame> FrameKeeper::LastFrame() {
  base::MutexLock guard(lock_);
  return kept_;
}

}  // namespace lumrake::monitor
