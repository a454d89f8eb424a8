// The rules for lending memory to the camera: buffers are lent for one
// acquisition and withdrawn with a flush; buffers whose flush failed are
// kept (the camera may still write into them) up to a bound; the camera is
// stopped with retries; frames lost at the camera are counted through the
// buffer-overflow event while buffers are lent.
//
// Locking: keptMutex_ guards the kept buffers and the kept loss counters.
// It is held across the vendor's flush (so two withdrawals never interleave
// their flush with the bookkeeping of the other) and nothing else is taken
// while it is held: a leaf apart from the vendor library's own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"
#include "streamer/andor3/andor3sdk/frame_buffer.hpp"

namespace lumrake::andor3 {

// Frames lost at the camera in one acquisition, counted by the vendor
// library's thread (the buffer-overflow callback), read by anyone.
using LossCounter = std::atomic<std::int64_t>;

// What one acquisition has borrowed of the camera: its queued buffers and
// its loss-detection registration. Touched by Arm before the loop starts
// and by the acquisition's end path only.
struct CameraLoan {
  std::vector<andor3sdk::FrameBuffer> buffers;  // lent to the camera until withdrawn
  // Never null; shared with the library while the callback is registered.
  std::shared_ptr<LossCounter> framesLost = std::make_shared<LossCounter>(0);
  bool lossDetection = false;       // framesLost counts (the event is registered and was enabled)
  bool callbackRegistered = false;  // until Withdraw unregisters it
};

class CameraLending {
 public:
  // Issues "AcquisitionStop" until "CameraAcquiring" reads false, at most 3
  // times, 50 ms apart. A camera that cannot report "CameraAcquiring" counts
  // as stopped when the command succeeded. Error: "camera still acquiring
  // after 3 attempts to stop it: %w" with the last attempt's failure.
  static base::Error StopCamera(andor3sdk::Andor3SDK& camera);

  // Before an acquisition of imageSize-byte buffers: flushes the buffers
  // kept after earlier failed flushes (a flush that succeeds frees them), and
  // refuses while they still reach max(256 MiB, 4 image sizes): "cannot arm:
  // N MiB of frame buffers are still held by the camera after failed flushes
  // (the bound is M MiB); restart the service".
  base::Error FlushKept(andor3sdk::Andor3SDK& camera, std::int64_t imageSize) EXCLUDES(keptMutex_);

  // Makes count buffers of imageSize bytes (written once, so the camera's
  // first frames do not stall on page faults) and queues them into loan. A
  // buffer the camera refuses withdraws those queued and fails with "could
  // not queue frame buffer: %w".
  base::Error Lend(andor3sdk::Andor3SDK& camera, int count, std::int64_t imageSize, CameraLoan& loan)
      EXCLUDES(keptMutex_);

  // Switches the buffer-overflow event on and registers the counting
  // callback, when the camera offers them; says in the log why not
  // otherwise. Sets loan.lossDetection and loan.callbackRegistered.
  void EnableLossDetection(andor3sdk::Andor3SDK& camera, CameraLoan& loan);

  // Ends the loan: unregisters the callback (a counter that cannot be
  // unregistered is kept alive for the life of this object) and withdraws
  // the buffers with one flush. When the flush fails they are kept; when it
  // succeeds, every buffer kept after an earlier failed flush is freed too.
  // No flush when there is nothing to withdraw.
  void Withdraw(andor3sdk::Andor3SDK& camera, CameraLoan& loan) EXCLUDES(keptMutex_);

  // Bytes of buffers kept after failed flushes.
  std::size_t KeptBytes() EXCLUDES(keptMutex_);

 private:
  void disableLossDetection(andor3sdk::Andor3SDK& camera, CameraLoan& loan) EXCLUDES(keptMutex_);
  // Withdraws buffers (may be empty) with one flush, leaving it empty.
  // Returns the bytes kept afterwards.
  std::size_t release(andor3sdk::Andor3SDK& camera, std::vector<andor3sdk::FrameBuffer>& buffers) EXCLUDES(keptMutex_);

  base::Mutex keptMutex_;
  // Buffers the camera may still write into because a flush failed.
  std::vector<andor3sdk::FrameBuffer> keptBuffers_ GUARDED_BY(keptMutex_);
  // Loss counters whose callback could not be unregistered: the library may
  // still count into them.
  std::vector<std::shared_ptr<LossCounter>> keptCounters_ GUARDED_BY(keptMutex_);
};

}  // namespace lumrake::andor3
