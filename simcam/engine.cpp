#include "simcam/engine.hpp"

#include <chrono>
#include <new>

#include "simcam/status.hpp"

namespace lumrake::simcam {

namespace {

Clock::duration frameTime(std::uint64_t n, double rate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(n) / rate));
}

}  // namespace

void Simulator::configure(Options opts) {
  options = std::move(opts);
  faultCounts.assign(options.faults.size(), 0);
  cameras.clear();
  for (int i = 0; i < options.cameras; ++i) cameras.push_back(std::make_shared<Camera>(i, kFirstCameraHandle + i));
}

int Simulator::fault(std::string_view function, const AT_WC* feature) {
  int code = kSuccess;
  for (std::size_t i = 0; i < options.faults.size(); ++i) {
    const Fault& f = options.faults[i];
    if (f.function != function) continue;
    if (!f.feature.empty() && (feature == nullptr || f.wideFeature != std::wstring_view(feature))) continue;
    const std::uint64_t count = ++faultCounts[i];
    if (code == kSuccess && (count == f.call || (f.andLater && count > f.call))) code = f.code;
  }
  return code;
}

std::shared_ptr<Camera> Simulator::openCamera(AT_H handle) const {
  const AT_64 i = static_cast<AT_64>(handle) - kFirstCameraHandle;
  if (i < 0 || i >= static_cast<AT_64>(cameras.size()) || !cameras[i]->open) return nullptr;
  return cameras[i];
}

int Simulator::resolveCamera(AT_H handle, std::shared_ptr<Camera>& cam) const {
  if (!initialised) return kNotInitialised;
  cam = openCamera(handle);
  return cam ? kSuccess : kInvalidHandle;
}

int Simulator::resolve(AT_H handle, const AT_WC* feature, std::shared_ptr<Camera>& cam, const Def*& def) const {
  if (!initialised) return kNotInitialised;
  if (handle != atcore::AT_HANDLE_SYSTEM) {
    cam = openCamera(handle);
    if (!cam) return kInvalidHandle;
  }
  if (feature == nullptr) return kNullFeature;
  def = Lookup(handle == atcore::AT_HANDLE_SYSTEM, std::wstring_view(feature));
  return def ? kSuccess : kNotImplemented;
}

void Simulator::claimFrame(Camera& c, Clock::time_point due) {
  const std::uint64_t n = ++c.frameNumber;
  if (!c.queued.empty()) {
    c.claimed.push_back(Claim{c.queued.front().ptr, n, Ticks(c, due)});
    c.queued.pop_front();
  } else {
    // The frame is lost; its number stays used.
    ++c.overflows;
    if (c.eventEnabled[kEventBufferOverflow]) ++c.pendingOverflows;
  }
  if (c.fixed && n >= c.frameCount) c.seriesComplete = true;
}

void Simulator::trigger(std::unique_lock<std::mutex>& lock, Camera& c) {
  if (std::this_thread::get_id() != c.producer.get_id()) {
    c.cv.wait(lock, [&] { return (c.pendingOverflows == 0 && !c.calling) || c.producerDone; });
  }
  if (!c.acquiring || c.seriesComplete || c.stopRequested) return;
  claimFrame(c, Clock::now());
  c.cv.notify_all();
}

void Simulator::waitForCallbacks(std::unique_lock<std::mutex>& lock, Camera& c) {
  if (!c.calling || std::this_thread::get_id() == c.producer.get_id()) return;
  const std::uint64_t ticket = c.callTicket;
  c.cv.wait(lock, [&] { return !c.calling || c.callTicket != ticket; });
}

void Simulator::callOverflowCallbacks(std::unique_lock<std::mutex>& lock, Camera& c) {
  const std::uint64_t frames = c.pendingOverflows;
  c.pendingOverflows = 0;
  std::vector<Callback> due;
  for (const Callback& callback : c.callbacks) {
    if (callback.def->id == Id::BufferOverflowEvent) due.push_back(callback);
  }
  if (!due.empty()) {
    c.calling = true;
    ++c.callTicket;
    lock.unlock();
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
      for (const Callback& callback : due) {
        // The vendor library ignores what a callback returns.
        (void)callback.function(c.handle, callback.def->name.data(), callback.context);
      }
    }
    lock.lock();
    c.calling = false;
  }
  c.cv.notify_all();
}

// Writes the oldest claimed buffer without holding the lock; a flush in
// the meantime withdraws it, and waits for the copy to end.
void Simulator::fillNext(std::unique_lock<std::mutex>& lock, Camera& c) {
  const Claim claim = c.claimed.front();
  c.claimed.pop_front();
  c.copying = true;
  ++c.copyTicket;
  const std::uint64_t epoch = c.epoch;
  const std::shared_ptr<const FrameRenderer> renderer = c.renderer;
  const bool metadata = c.metadata;
  const bool timestamp = c.metadataTimestamp;
  lock.unlock();
  renderer->Render(claim.ptr, claim.frame);
  AT_64 size = static_cast<AT_64>(renderer->imageSize());
  if (metadata) size += WriteMetadata(claim.ptr, size, timestamp, claim.ticks);
  lock.lock();
  c.copying = false;
  if (epoch == c.epoch) c.filled.push_back(Buffer{claim.ptr, static_cast<int>(size)});
  c.cv.notify_all();
}

// Frame n of the internal trigger falls due at start + n / FrameRate, so
// late wake-ups never accumulate into drift.
void Simulator::produce(std::shared_ptr<Camera> cam) {
  Camera& c = *cam;
  std::unique_lock lock(mu);
  for (;;) {
    // The callbacks of a lost frame come before anything else.
    if (c.pendingOverflows > 0) {
      callOverflowCallbacks(lock, c);
      continue;
    }
    if (!c.claimed.empty()) {
      fillNext(lock, c);
      continue;
    }
    if (c.stopRequested || c.seriesComplete) break;
    if (c.trigger == kTriggerInternal) {
      const Clock::time_point due = c.start + frameTime(c.frameNumber + 1, c.frameRate);
      if (!c.cv.wait_until(lock, due, [&] { return c.stopRequested; })) claimFrame(c, due);
    } else if (c.trigger == kTriggerSoftware) {
      c.cv.wait(lock,
                [&] { return c.stopRequested || c.seriesComplete || !c.claimed.empty() || c.pendingOverflows > 0; });
    } else {
      c.cv.wait(lock, [&] { return c.stopRequested; });  // nothing triggers an external camera here
    }
  }
  c.acquiring = false;
  c.producerDone = true;
  c.cv.notify_all();
}

int Simulator::startAcquisition(const std::shared_ptr<Camera>& cam) {
  Camera& c = *cam;
  if (c.acquiring) return kNotWritable;
  if (c.producer.joinable()) c.producer.join();  // a series that ended by itself
  const FrameGeometry g = Geometry(options, c);
  const AT_64 size = ImageSize(options, c);
  // Geometry may have grown since a buffer was queued: never write past its end.
  for (const Buffer& b : c.queued) {
    if (b.size < size) return kInvalidSize;
  }
  try {
    if (!c.renderer || c.renderer->geometry() != g) c.renderer = std::make_shared<const FrameRenderer>(g);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  const auto& s = c.slots;
  ++c.acquisitionSeq;
  c.frameNumber = 0;
  c.overflows = 0;
  c.pendingOverflows = 0;
  c.stopRequested = false;
  c.seriesComplete = false;
  c.fixed = s[idx(Id::CycleMode)].e == kCycleFixed;
  c.frameCount = static_cast<std::uint64_t>(s[idx(Id::FrameCount)].i);
  c.trigger = s[idx(Id::TriggerMode)].e;
  c.frameRate = s[idx(Id::FrameRate)].f;
  c.metadata = s[idx(Id::MetadataEnable)].b;
  c.metadataTimestamp = c.metadata && s[idx(Id::MetadataTimestamp)].b;
  c.start = Clock::now();
  if (c.fixed && c.frameCount == 0) return kSuccess;  // an empty series is over at once
  c.acquiring = true;
  c.producerDone = false;
  try {
    c.producer = std::thread([this, cam] { produce(cam); });
  } catch (const std::exception&) {
    c.acquiring = false;
    c.producerDone = true;
    return kNoMemory;
  }
  return kSuccess;
}

void Simulator::stopAcquisition(std::unique_lock<std::mutex>& lock, Camera& c) {
  if (!c.producer.joinable()) {
    c.acquiring = false;
    return;
  }
  const std::uint64_t seq = c.acquisitionSeq;
  c.stopRequested = true;
  c.cv.notify_all();
  c.cv.wait(lock, [&] { return c.producerDone || c.acquisitionSeq != seq; });
  // Another thread may have joined it and started a new acquisition meanwhile.
  if (c.acquisitionSeq == seq) {
    if (c.producer.joinable()) c.producer.join();  // it only has to return
    c.acquiring = false;
  }
}

void Simulator::flush(std::unique_lock<std::mutex>& lock, Camera& c) {
  c.queued.clear();
  c.claimed.clear();
  c.filled.clear();
  ++c.epoch;
  if (c.copying) {
    const std::uint64_t ticket = c.copyTicket;
    c.cv.wait(lock, [&] { return !c.copying || c.copyTicket != ticket; });
  }
}

void Simulator::close(std::unique_lock<std::mutex>& lock, Camera& c) {
  // Refuse other calls on the handle (and a new Open) while stopping.
  c.open = false;
  c.closing = true;
  ++c.session;
  c.cv.notify_all();
  stopAcquisition(lock, c);
  flush(lock, c);
  // The producer has ended; the registering call of a callback may still run it.
  c.callbacks.clear();
  c.closing = false;
  c.cv.notify_all();
}

// Closing releases the lock while producers end, so another thread may
// open or close a camera meanwhile: repeat until a pass finds nothing.
void Simulator::closeAll(std::unique_lock<std::mutex>& lock) {
  for (bool again = true; again;) {
    again = false;
    const auto all = cameras;  // the vector may be replaced while unlocked
    for (const auto& cam : all) {
      if (cam->closing) {
        cam->cv.wait(lock, [&] { return !cam->closing; });
        again = true;
      } else if (cam->open) {
        close(lock, *cam);
        again = true;
      } else {
        stopAcquisition(lock, *cam);  // joins a producer that ended by itself
      }
    }
  }
}

Simulator& Sim() {
  static Simulator* const instance = new Simulator();
  return *instance;
}

}  // namespace lumrake::simcam
