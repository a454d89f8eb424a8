#include "streamer/andor3/camera_lending.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/log.hpp"

namespace lumrake::andor3 {

namespace {

// Frame buffers kept after failed flushes cannot be reused or freed (the
// camera may still write into them). They stay the pool's, so they never
// grow beyond the pool (and the pools of earlier sizes), but a camera whose
// flush keeps failing is not to be trusted with more: Arm refuses while
// they reach max(kMinKeptBytes, 4 image sizes).
constexpr std::size_t kMinKeptBytes = std::size_t{256} << 20;

std::size_t keptBytesBound(std::int64_t imageSize) {
  return std::max(kMinKeptBytes, 4 * static_cast<std::size_t>(imageSize));
}

double mebibytes(std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(std::size_t{1} << 20); }

// Stopping the camera at an acquisition's end, or before a new one: how often
// to try, and how long to let the camera settle between tries.
constexpr int kStopAttempts = 3;
constexpr std::chrono::milliseconds kStopRetryPause{50};

constexpr std::string_view kOverflowEvent = "BufferOverflowEvent";

// The camera's buffer-overflow event: one call for every frame it could not
// store because no queued buffer was free. Called on the vendor library's
// thread: counts, and nothing else (no lock, no allocation).
int countLostFrame(atcore::AT_H /*handle*/, const atcore::AT_WC* /*feature*/, void* context) {
  static_cast<LostFrames*>(context)->Count();
  return 0;
}

// How far back a stopped acquisition's losses are placed exactly, in frames
// filled: beyond every frame that can be filled and not yet sent (each holds
// a buffer of the pool; one more may be on its way out).
std::size_t lossReach(std::size_t buffers) { return 2 * buffers + 8; }

}  // namespace

base::Error CameraLending::StopCamera(andor3sdk::Andor3SDK& camera) {
  base::Error last;
  for (int attempt = 1; attempt <= kStopAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kStopRetryPause);
    const base::Error stopped = camera.Command("AcquisitionStop");
    const auto acquiring = camera.GetBool("CameraAcquiring");
    if (acquiring) {
      if (!*acquiring) return {};
      last = stopped ? stopped : base::Error::New("CameraAcquiring is still true");
    } else {
      if (!stopped) return {};
      last = stopped;
    }
    LOG("attempt {} of {} to stop the camera failed: {}", attempt, kStopAttempts, last);
  }
  return base::Wrapf(last, "camera still acquiring after {} attempts to stop it", kStopAttempts);
}

base::Error CameraLending::FlushKept(andor3sdk::Andor3SDK& camera, std::int64_t imageSize) {
  // Buffers kept after a failed flush are still lent to the camera; a
  // flush that succeeds now releases them.
  const std::size_t kept = release(camera);
  if (const std::size_t bound = keptBytesBound(imageSize); kept >= bound) {
    return base::Errorf(
        "cannot arm: {:.0f} MiB of frame buffers are still held by the camera after failed flushes (the bound is "
        "{:.0f} MiB); restart the service",
        mebibytes(kept), mebibytes(bound));
  }
  return {};
}

base::Error CameraLending::Lend(andor3sdk::Andor3SDK& camera, CameraLoan& loan) {
  const CameraBufferCounts counts = buffers_.Counts();
  const std::size_t count = counts.free;
  loan.framesLost = std::make_shared<LostFrames>(&buffers_.Queued(), lossReach(counts.buffers));
  std::size_t refusedAt = 0;
  auto queued = buffers_.QueueFree(camera, &refusedAt);
  if (!queued) {
    LOG("could not queue frame buffer {} of {}: {}", refusedAt, count, queued.error());
    release(camera);
    return base::Wrapf(queued.error(), "could not queue frame buffer");
  }
  return {};
}

std::size_t CameraLending::release(andor3sdk::Andor3SDK& camera) {
  base::MutexLock lock(flushMutex_);
  const CameraBufferCounts held = buffers_.Counts();
  if (held.camera == 0 && held.kept == 0) return 0;
  base::Error err = camera.FlushBuffers();
  // A failed flush keeps them: freeing them would let the camera write
  // into memory in other hands.
  const CameraBuffers::Withdrawal w = buffers_.Withdrawn(!err);
  if (err) {
    LOG("could not flush the camera's buffer queue ({}); keeping {} bytes of frame buffers alive", err, w.keptAfter);
  } else if (w.keptBefore > 0) {
    LOG("camera's buffer queue flushed; released {} bytes of frame buffers kept after failed flushes", w.keptBefore);
  }
  return w.keptAfter;
}

void CameraLending::EnableLossDetection(andor3sdk::Andor3SDK& camera, CameraLoan& loan) {
  if (!camera.HasFeatureCallbacks()) {
    static std::once_flag said;
    std::call_once(
        said, [] { LOG("the camera library has no feature callbacks: frames lost at the camera are not detected"); });
    return;
  }
  for (std::string_view feature : {"EventSelector", "EventEnable"}) {
    auto implemented = camera.IsImplemented(feature);
    if (!implemented || !*implemented) {
      LOG("the camera has no {}: frames lost at the camera are not detected", feature);
      return;
    }
  }
  base::Error err = camera.SetEnumString("EventSelector", kOverflowEvent);
  if (!err) err = camera.SetBool("EventEnable", true);
  if (!err) err = camera.RegisterFeatureCallback(kOverflowEvent, countLostFrame, loan.framesLost.get());
  if (err) {
    LOG("could not enable the buffer-overflow event ({}): frames lost at the camera are not detected", err);
    return;
  }
  // The library calls a new callback once at once; the count starts now.
  loan.framesLost->Restart();
  loan.lossDetection = true;
  loan.callbackRegistered = true;
}

void CameraLending::disableLossDetection(andor3sdk::Andor3SDK& camera, CameraLoan& loan) {
  if (!loan.callbackRegistered) return;
  loan.callbackRegistered = false;
  if (base::Error err = camera.UnregisterFeatureCallback(kOverflowEvent, countLostFrame, loan.framesLost.get())) {
    // The callback may still be called with this counter: keep it alive for
    // as long as the lending rules live (the controller's life).
    LOG("could not unregister the buffer-overflow callback: {}", err);
    base::MutexLock lock(flushMutex_);
    keptCounters_.push_back(loan.framesLost);
  }
}

void CameraLending::Withdraw(andor3sdk::Andor3SDK& camera, CameraLoan& loan) {
  disableLossDetection(camera, loan);
  release(camera);
}

}  // namespace lumrake::andor3
