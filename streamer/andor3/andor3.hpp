// The acquisition controller: owns the camera, the configuration in force,
// the user image appendix and the state machine IDLE / RUNNING / ERROR. Arm
// starts one Acquisition (acquisition.hpp) at a time, which runs the loop
// that turns camera buffers into stream messages; the camera's memory is lent
// under the rules of CameraLending (camera_lending.hpp); every acquisition
// ends through this class's one end path.
//
// Locking (checked by clang's -Wthread-safety, make thread-safety):
// configureMutex_ orders Configure calls and is taken before stateLock_.
// stateLock_ guards the state, the latest acquisition and the lifetime
// counters; Arm holds it exclusively from its state check to RUNNING (the
// camera reads, the stop of a camera still acquiring, the pools' preparation
// and the lending), so State waits for an Arm in progress; nothing holds it
// while waiting for the loop, a camera buffer or the network. handleMutex_
// guards the camera handle and is a leaf. The configuration pieces read by
// the loop for every frame (receiver object, detector snapshot, user image
// appendix) are immutable snapshots replaced whole, so a frame header carries
// either the old or the new value of each; the compression switch and the
// element size are decided once per acquisition, at Arm.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "streamer/andor3/acquisition.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"
#include "streamer/andor3/camera_lending.hpp"
#include "streamer/andor3/frame_pool.hpp"
#include "streamer/andor3/series_identity.hpp"
#include "streamer/andor3/series_message.hpp"
#include "streamer/andor3/snapshot.hpp"
#include "streamer/andor3/state.hpp"
#include "streamer/streamer/message.hpp"
#include "streamer/types/detector_config.hpp"

namespace lumrake::andor3 {

// Buffers lent to the camera per acquisition unless set otherwise.
inline constexpr int kDefaultCameraBuffers = 2;

// The most frame buffers Arm makes from the budget: at full frame the budget
// bounds them long before (97 of 11 MB in 1 GiB); small frames would
// otherwise ask for hundreds of thousands.
inline constexpr std::size_t kMaxLentBuffers = 1024;

// The frame buffers lent to the camera for a budget of bytes: as many
// imageSize buffers as the budget holds, at most kMaxLentBuffers, at least
// cameraBuffers (and 1).
std::size_t LentBuffers(std::int64_t budget, std::int64_t imageSize, int cameraBuffers);

// Longest user image appendix accepted, in bytes.
inline constexpr std::size_t kMaxUserImageAppendix = 102400;

// Counters of the running or last acquisition, exact, reset by Arm.
struct Statistics {
  bool running = false;
  std::int64_t framesSent = 0;
  std::int64_t framesLost = 0;  // at the camera (no free buffer); 0 without loss detection
  std::int64_t bytesSent = 0;   // of data parts, as sent (compressed when compressing)
  // The time of the arm; none before the first acquisition.
  std::optional<std::chrono::system_clock::time_point> started;
  double durationSeconds = 0;  // from the arm to the end, or to now while running
  // Time the loop spent handing frames to the sender and waiting for a free
  // frame buffer: almost all of it waiting for room in the send queue.
  double sendWaitSeconds = 0;
  // Uncompressed over sent bytes; none when the frames are not compressed.
  std::optional<double> compressionRatio;
  // Whether the stream has series messages (ControllerOptions), and then
  // the identity of the running or last series; none before the first.
  bool seriesMessages = false;
  std::optional<SeriesIdentity> series{};
};

// Counters over the life of the controller: they never go down, whatever
// the acquisitions do (end, fail, are reset). Frames and bytes include those
// of the running acquisition.
struct LifetimeCounters {
  std::int64_t framesSent = 0;
  std::int64_t framesLost = 0;     // at the camera; only acquisitions with loss detection count
  std::int64_t bytesSent = 0;      // of data parts, as sent
  std::int64_t sendWaitNanos = 0;  // waiting for room in the send queue or a free frame buffer
  // Acquisitions that have ended, by how: the frame count reached; stopped
  // (Stop, or a stop that came first); failed (ended in ERROR).
  std::int64_t acquisitionsCompleted = 0;
  std::int64_t acquisitionsStopped = 0;
  std::int64_t acquisitionsFailed = 0;
};

// The controller's settings, fixed at construction.
struct ControllerOptions {
  // How long the loop waits for one camera buffer before it looks at the
  // receiver and the camera again. Shorter notices a departed receiver or a
  // camera that stopped by itself sooner; longer wakes the loop less often
  // while no frame comes.
  std::chrono::nanoseconds timeout = std::chrono::milliseconds(50);

  // The fewest buffers Arm lends to the camera (at least 1 is used). Each
  // is one image size of memory.
  int cameraBuffers = kDefaultCameraBuffers;

  // The memory of the frames in flight, in bytes, camera buffers included
  // (the sender's send-queue budget too). Uncompressed, the camera's buffers
  // are the frames: Arm makes as many as the budget holds (at least
  // cameraBuffers, at most kMaxLentBuffers), lends them all to the camera,
  // and a filled one goes to the stream without a copy and back to the
  // camera when the stream lets go of it; the camera loses a frame only
  // when every one is in the stream's hands, i.e. when the receiver is the
  // whole budget behind. Compressing, a quarter of the budget goes to the
  // camera's buffers (each given back as soon as it is compressed) and the
  // rest to compressed frames. Larger rides out a longer stall of the
  // receiver, at the cost of that much memory, made and written once at the
  // first Arm and kept while the frame size stays.
  std::int64_t sendQueueBytes = std::int64_t{1024} << 20;

  // Series messages on the stream: a start message before the first frame
  // of every acquisition, the series' id in every frame header, the id and
  // the series' counts in the end-of-series message (series_message.hpp).
  // Off, the stream is exactly as without them.
  bool seriesMessages = false;

  // How the sender deals frames among its receivers (its data ports). With
  // series messages and several receivers, each one's end message carries
  // the count of the series' frames sent to it.
  streamer::Fanout fanout{};
};

class Controller {
 public:
  // A controller sending through sender: state IDLE, no camera.
  explicit Controller(std::shared_ptr<streamer::Sender> sender, ControllerOptions options = {});
  // Stops a running acquisition and waits until its loop has finished.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Initialises the vendor library, opens camera 0 and reads its whole
  // configuration. Called once, before any other operation but State, Stop
  // and Reset.
  base::Error Open();

  // The state name and the text of its error (empty when there is none).
  std::pair<std::string, std::string> State();

  // The counters of the running or last acquisition; zero and no start
  // before the first.
  andor3::Statistics Statistics() EXCLUDES(stateLock_);

  // The counters over the controller's life.
  LifetimeCounters Lifetime() EXCLUDES(stateLock_);

  // Reads the camera's configuration afresh (also while running) and keeps
  // it as the detector snapshot. "andor3 not opened" before Open.
  base::Result<types::Config> Configuration();

  // Stores the compression switch and receiver object, applies and verifies
  // the detector features in order, then keeps the camera's fresh snapshot.
  // Refused while running or in error.
  base::Error Configure(const types::Config& config);

  // Issues Command features in order, in any state; the first failure ends
  // the list.
  base::Error RunCommands(const std::vector<std::string>& commands);

  // At most kMaxUserImageAppendix bytes; copied into every frame header.
  base::Error SetUserImageAppendix(std::string text);
  std::string GetUserImageAppendix();

  // Starts an acquisition: checks the state, the pixel encoding, the
  // receiver and the geometry, reads the camera's clock frequency (and its
  // frame rate, when it triggers itself) when the configuration has the
  // frames' metadata carry time stamps, stops a camera still acquiring from an
  // earlier acquisition, lends the frame buffers to the camera (made first
  // when the frame size is new, without the state lock: see
  // docs/DEVELOPING.md), starts it and the
  // loop, and enters RUNNING. With series messages, an accepted Arm takes
  // the next series id (an Arm that fails takes none); the loop sends the
  // start message first, and a failure to send it fails the acquisition as
  // a failed frame would. A buffer the camera refuses ends it with
  // "could not queue frame buffer: %w", nothing left lent to the camera.
  // Buffers kept after earlier failed flushes are flushed again first; while
  // they still reach a bound, Arm refuses ("cannot arm: N MiB of frame
  // buffers are still held by the camera after failed flushes ...").
  base::Error Arm() EXCLUDES(armMutex_);

  // Ends a running acquisition and returns once it has ended: the camera
  // stopped, the end-of-series message sent (or its failure logged) and the
  // state no longer RUNNING. Refused in ERROR; nothing to do in IDLE.
  base::Error Stop();

  // Leaves ERROR for IDLE once the failed acquisition's clean-up (camera
  // stopped, end-of-series message sent or its failure logged) has finished.
  // Refused while running.
  base::Error Reset();

  // For the end of the process: waits until the latest acquisition loop has
  // finished, closes the camera and finalises the vendor library (both are
  // tried). Refused with "cannot close while running"; Stop first. No other
  // operation may run at the same time or afterwards. Returns the camera's
  // failure ("could not close camera: ...") before the library's ("could not
  // finalise Andor SDK: ..."); the one not returned is logged.
  base::Error Close();

 private:
  // The one way an acquisition ends, called by its loop; see its definition
  // for the order.
  void finish(Acquisition& acq, End how, base::Error err) EXCLUDES(stateLock_);
  // Stops the camera, ends the loan and sends the end-of-series message.
  // Returns what makes the end a failure: a camera that would not stop, or
  // a receiver gone before the end-of-series message.
  base::Error cleanUp(Acquisition& acq);
  // Adds the ended acquisition's counters and how it ended to the lifetime
  // counters, once.
  void countEnded(const Acquisition& acq, bool failed, End how) REQUIRES(stateLock_);
  void updateState(StateName value, base::Error err) REQUIRES(stateLock_);
  // Waits, without the lock, until the latest acquisition's end (its clean-up
  // included) is complete; lock is held again on return. Returns false when
  // it had to wait (the caller looks at the state again).
  template <typename Lock>
  bool previousEnded(Lock& lock) REQUIRES_SHARED(stateLock_);

  // Reads the geometry in the order Arm's errors name it.
  base::Result<Geometry> readGeometry(andor3sdk::Andor3SDK& camera);
  // Ready the pools for the format's frame size and compression.
  // Readies the camera's buffers and the compressed frames' pool for
  // format, and with scratch the compressor's working space (which the
  // loop uses: only under the state lock, between acquisitions). The pools
  // lock themselves.
  base::Error preparePools(const FrameFormat& format, std::int64_t imageSize, bool scratch);
  // Before Arm takes the state lock, while IDLE: readies the pools for the
  // geometry of the last configuration snapshot (no camera call); failures
  // are left to Arm to report.
  void prepareAhead() REQUIRES(armMutex_) EXCLUDES(stateLock_);
  // The compression switch, element size and encoding for an acquisition.
  FrameFormat frameFormat(const Geometry& g);
  // How the frames' own times are read, from the configuration in force and
  // the camera's clock; the camera's failure to tell its clock frequency
  // (or, triggering itself, its frame rate) fails the Arm:
  // "could not get <feature>: %w".
  base::Result<SeriesSetup> frameTimes(andor3sdk::Andor3SDK& camera);
  // The start message of a series: identity, frame count, geometry, format
  // and the configuration pieces in force.
  SeriesMessage startMessage(SeriesIdentity identity, const Geometry& g, const FrameFormat& format);

  std::shared_ptr<andor3sdk::Andor3SDK> handle() EXCLUDES(handleMutex_);

  const ControllerOptions options_;
  std::shared_ptr<streamer::Sender> sender_;
  std::atomic<bool> lz4Compression_{false};
  Snapshot<DetectorPiece> detectorConfig_;
  Snapshot<ReceiverPiece> receiverConfig_;
  Snapshot<AppendixPiece> currentUserImageAppendix_;

  base::Mutex handleMutex_;
  std::shared_ptr<andor3sdk::Andor3SDK> andor3Handle_ GUARDED_BY(handleMutex_);

  base::Mutex configureMutex_ ACQUIRED_BEFORE(stateLock_);
  // Held by Arm from start to end, before the state lock: one Arm at a
  // time, so the buffers prepareAhead readies while IDLE are not replaced
  // by another Arm while the first lends them.
  base::Mutex armMutex_ ACQUIRED_BEFORE(stateLock_);
  base::SharedMutex stateLock_;
  lumrake::andor3::State state_ GUARDED_BY(stateLock_);
  std::shared_ptr<Acquisition> acquisition_ GUARDED_BY(stateLock_);  // the latest one
  // The ended acquisitions' share of the lifetime counters, and whether the
  // latest acquisition's is in it already.
  LifetimeCounters ended_ GUARDED_BY(stateLock_);
  bool latestCounted_ GUARDED_BY(stateLock_) = true;

  // The compressed frames' buffers, kept from one acquisition to the next;
  // used by one loop at a time (Arm readies them once the previous loop has
  // ended). The camera's buffers are the lending rules'.
  FramePool compressedPool_;
  // The compressing workers: readied by Arm (preparePools) between
  // acquisitions, used by the loop alone while one runs, kept.
  Compressor compressor_{Compressor::DefaultWorkers()};

  // The rules and the bookkeeping of the camera's memory.
  CameraLending lending_;

  // Series ids, one per accepted Arm (used with series messages only).
  SeriesIds seriesIds_;
};

}  // namespace lumrake::andor3
