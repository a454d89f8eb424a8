// The rules for lending memory to the camera: the frame buffers (one pool,
// CameraBuffers, kept from one acquisition to the next) are queued at Arm
// and withdrawn with a flush at the end; buffers whose flush failed are kept
// (the camera may still write into them) and refused beyond a bound; the
// camera is stopped with retries; frames lost at the camera are counted
// through the buffer-overflow event while buffers are lent.
//
// Locking: flushMutex_ is held across the vendor's flush and the
// bookkeeping after it (so two withdrawals never interleave), and guards the
// kept loss counters; the pool's own lock is taken under it, nothing else.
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
#include "streamer/andor3/camera_buffers.hpp"
#include "streamer/andor3/lost_frames.hpp"

namespace lumrake::andor3 {

// What one acquisition has borrowed of the camera besides its buffers: its
// loss-detection registration. Touched by Arm before the loop starts and by
// the acquisition's end path only.
struct CameraLoan {
  // Frames lost at the camera, counted by the vendor library's thread (the
  // buffer-overflow callback) and placed among the pool's queued buffers
  // (made by Lend). Never null; shared with the library while the callback
  // is registered.
  std::shared_ptr<LostFrames> framesLost = std::make_shared<LostFrames>(nullptr, 1);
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

  // The pool of frame buffers: readied by Prepare, queued by Lend, used by
  // the acquisition's loop.
  CameraBuffers& Buffers() { return buffers_; }

  // Readies count buffers of imageSize bytes (kept when they exist already:
  // a later acquisition of the same size costs nothing here). Not while an
  // acquisition runs.
  base::Error Prepare(std::int64_t imageSize, std::size_t count) { return buffers_.Prepare(imageSize, count); }

  // Before an acquisition of imageSize-byte buffers: flushes the buffers
  // kept after earlier failed flushes (a flush that succeeds frees them), and
  // refuses while they still reach max(256 MiB, 4 image sizes): "cannot arm:
  // N MiB of frame buffers are still held by the camera after failed flushes
  // (the bound is M MiB); restart the service".
  base::Error FlushKept(andor3sdk::Andor3SDK& camera, std::int64_t imageSize) EXCLUDES(flushMutex_);

  // Queues every free buffer of the pool to the camera, after giving the
  // loan a new loss count placed among the buffers queued from now on. A
  // buffer the camera refuses withdraws those queued and fails with "could
  // not queue frame buffer: %w" (the log says which one: "could not queue
  // frame buffer I of N: ...").
  base::Error Lend(andor3sdk::Andor3SDK& camera, CameraLoan& loan) EXCLUDES(flushMutex_);

  // Switches the buffer-overflow event on and registers the counting
  // callback, when the camera offers them; says in the log why not
  // otherwise. Sets loan.lossDetection and loan.callbackRegistered.
  void EnableLossDetection(andor3sdk::Andor3SDK& camera, CameraLoan& loan);

  // Ends the loan: unregisters the callback (a counter that cannot be
  // unregistered is kept alive for the life of this object) and withdraws
  // the buffers in the camera's hands with one flush. When the flush fails
  // they are kept; when it succeeds, every buffer kept after an earlier
  // failed flush is freed too. Buffers in the stream's hands come back by
  // themselves. No flush when the camera holds nothing.
  void Withdraw(andor3sdk::Andor3SDK& camera, CameraLoan& loan) EXCLUDES(flushMutex_);

  // Bytes of buffers kept after failed flushes.
  std::size_t KeptBytes() { return buffers_.Counts().keptBytes; }

 private:
  void disableLossDetection(andor3sdk::Andor3SDK& camera, CameraLoan& loan) EXCLUDES(flushMutex_);
  // Withdraws what the camera holds with one flush; the bytes kept afterwards.
  std::size_t release(andor3sdk::Andor3SDK& camera) EXCLUDES(flushMutex_);

  base::Mutex flushMutex_;
  CameraBuffers buffers_;
  // Loss counters whose callback could not be unregistered: the library may
  // still count into them.
  std::vector<std::shared_ptr<LostFrames>> keptCounters_ GUARDED_BY(flushMutex_);
};

}  // namespace lumrake::andor3
