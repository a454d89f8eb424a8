// The acquisition controller: owns the camera, the configuration in force,
// the user image appendix and the state machine IDLE / RUNNING / ERROR, and
// runs one acquisition loop at a time that turns camera buffers into stream
// messages.
//
// Locking: the state lock orders Arm, Reset and the state changes at the
// loop's end (exclusive) against State, Stop and Configure (shared or
// briefly). Nothing holds it while waiting for the loop, the camera's buffers
// or the network, so State answers whatever the loop is doing (Arm holds it
// only while it reads the camera and starts the loop). Configure calls are
// also serialised with each other. The configuration pieces read by the loop for
// every frame (compression switch, receiver object, detector snapshot, user
// image appendix) are immutable snapshots replaced whole, so a frame header
// carries either the old or the new value of each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"
#include "streamer/andor3/andor3sdk/frame_buffer.hpp"
#include "streamer/andor3/frame_pool.hpp"
#include "streamer/andor3/report.hpp"
#include "streamer/andor3/series_message.hpp"
#include "streamer/andor3/snapshot.hpp"
#include "streamer/andor3/state.hpp"
#include "streamer/streamer/message.hpp"
#include "streamer/types/detector_config.hpp"

namespace lumrake::andor3 {

// Buffers lent to the camera per acquisition unless set otherwise.
inline constexpr int kDefaultCameraBuffers = 2;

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
};

class Controller {
 public:
  // A controller sending through sender: state IDLE, Timeout 50 ms, no camera.
  explicit Controller(std::shared_ptr<streamer::Sender> sender);
  // Stops a running acquisition and waits until its loop has finished.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // How long the loop waits for one camera buffer before it asks the sender
  // whether the receiver is still there. Read by Arm.
  std::atomic<std::chrono::nanoseconds> Timeout{std::chrono::milliseconds(50)};

  // How many buffers Arm lends to the camera (at least 1; each is one image
  // size of memory). Read by Arm.
  std::atomic<int> CameraBuffers{kDefaultCameraBuffers};

  // The sender's send-queue budget in bytes. Frames are copied out of the
  // camera into buffers of a pool that Arm readies with CameraBuffers + 8 of
  // them (written once, so the frame path never touches fresh memory) and
  // that grows on demand up to what this budget holds in flight (+ 2: the
  // one being filled, the one the frame keeper may pin); at that bound the
  // loop waits for one to come back. The buffers are kept for the next
  // acquisition of the same frame size. Read by Arm.
  std::atomic<std::int64_t> SendQueueBytes{std::int64_t{1024} << 20};

  // Initialises the vendor library, opens camera 0 and reads its whole
  // configuration. Called once, before any other operation but State, Stop
  // and Reset.
  base::Error Open();

  // The state name and the text of its error (empty when there is none).
  std::pair<std::string, std::string> State();

  // The counters of the running or last acquisition; zero and no start
  // before the first.
  andor3::Statistics Statistics();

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
  // receiver and the geometry, stops a camera still acquiring from an
  // earlier acquisition, lends CameraBuffers buffers to the camera, starts it and the
  // loop, and enters RUNNING. A buffer the camera refuses ends it with
  // "could not queue frame buffer: %w", nothing left lent to the camera.
  // Buffers kept after earlier failed flushes are flushed again first; while
  // they still reach a bound, Arm refuses ("cannot arm: N MiB of frame
  // buffers are still held by the camera after failed flushes ...").
  base::Error Arm();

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
  // The frame geometry, read from the camera once per acquisition.
  struct Geometry {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t stride = 0;
    std::int64_t bytesPerPixel = 0;
    std::int64_t imageSize = 0;  // bytes of one camera buffer, metadata included
    std::int64_t frameCount = 0;
  };

  // How an acquisition ends. The first of a stop request and the loop's own
  // end decides (Acquisition::ending).
  enum class End { None, StopRequested, Completed, Failed };

  // One acquisition, from Arm to the end of its loop.
  struct Acquisition : std::enable_shared_from_this<Acquisition> {
    std::shared_ptr<andor3sdk::Andor3SDK> camera;
    std::shared_ptr<streamer::Sender> sender;
    std::chrono::nanoseconds timeout{};
    Geometry geometry;

    // Lent to the camera; touched by Arm before the loop starts and by the
    // loop's clean-up only.
    std::vector<andor3sdk::FrameBuffer> queuedBuffers;

    // None while running; set once, by Stop (StopRequested) or by the loop
    // (Completed, Failed), whichever comes first.
    std::atomic<End> ending{End::None};
    base::OneShot loopRunning;  // the loop has started; Arm waits for it
    base::OneShot ended;        // the end is complete; the loop touches nothing of the controller after it

    // The loop's own: statistics of the frames sent, and the lost-frame
    // detector's first sighting of a stopped camera, carried from one wait
    // to the next.
    Report frameNumberReport{"frame"};
    Report timestampReport{"times"};
    std::int64_t statsFrameCount = 0;
    bool cameraStoppedSeen = false;
    std::int64_t lostLogged = 0;  // frames lost at the camera when the loop last logged it
    std::chrono::steady_clock::time_point lostLoggedAt{};

    // Set by Arm before the loop starts, read-only afterwards.
    std::chrono::system_clock::time_point started;
    std::chrono::steady_clock::time_point startedSteady;
    bool compressing = false;
    std::size_t frameBytes = 0;       // of a frame without its padding
    bool lossDetection = false;       // frames lost at the camera are counted (set by Arm)
    bool callbackRegistered = false;  // until the clean-up unregisters it; Arm's and the loop's only

    // Counters, written by the loop (framesLost by the camera's callback
    // thread) and read by Statistics without a lock.
    std::atomic<std::int64_t> framesSent{0};
    std::atomic<std::int64_t> framesLost{0};
    std::atomic<std::int64_t> bytesSent{0};
    std::atomic<std::int64_t> uncompressedBytes{0};
    std::atomic<std::int64_t> sendWaitNanos{0};
    std::atomic<std::int64_t> durationNanos{-1};  // from the arm to the end; -1 while running
  };

  // Requires the state lock held exclusively.
  void updateState(StateName value, base::Error err);

  // Reads the geometry in the order Arm's errors name it.
  base::Result<Geometry> readGeometry(andor3sdk::Andor3SDK& camera);
  void acquireData(std::shared_ptr<Acquisition> acq);
  // The one way an acquisition ends; see its definition for the order.
  void finish(Acquisition& acq, End how, base::Error err);
  // Compresses data into out (a pool buffer of the compressed bound).
  base::Error compress(const Bytes& data, Bytes& out);
  base::Error sendMessage(Acquisition& acq, std::shared_ptr<const Bytes> data, std::int64_t frameNumber);
  // A buffer from pool for the loop, waiting in bounded slices that take a
  // stop request and a departed receiver; an empty lease and the reason to
  // end otherwise (ErrSendAbandoned for a stop request).
  base::Result<FramePool::Lease> takeBuffer(Acquisition& acq, FramePool& pool);
  // The loss log lines: one when losses start, then at most one a second.
  void logLosses(Acquisition& acq);
  // The line that ends every acquisition: its counters.
  void logSummary(const Acquisition& acq);
  // Ready the pools for acq's frame size and compression.
  base::Error preparePools(Acquisition& acq, std::int64_t elementSize);
  // Buffer-overflow events: switched on and counted into acq.framesLost from
  // Arm to the clean-up, when the camera offers them.
  void enableLossDetection(Acquisition& acq);
  void disableLossDetection(Acquisition& acq);
  base::Error sendCloseMessage(streamer::Sender& sender);
  // Stops the camera, withdraws the buffers and sends the end-of-series
  // message. Returns what makes the end a failure: a camera that would not
  // stop, or a receiver gone before the end-of-series message.
  base::Error cleanUp(Acquisition& acq);
  // Withdraws buffers (may be empty) from the camera with one flush, leaving
  // buffers empty. When the flush fails they join keptBuffers_; when it
  // succeeds, every buffer kept after an earlier failed flush is freed too
  // (the camera holds none of them any more). No flush when there is nothing
  // to withdraw. Returns the bytes kept afterwards.
  std::size_t releaseBuffers(andor3sdk::Andor3SDK& camera, std::vector<andor3sdk::FrameBuffer>& buffers);

  std::shared_ptr<andor3sdk::Andor3SDK> handle();

  std::shared_ptr<streamer::Sender> sender_;
  std::atomic<bool> lz4Compression_{false};
  Snapshot<DetectorPiece> detectorConfig_;
  Snapshot<ReceiverPiece> receiverConfig_;
  Snapshot<AppendixPiece> currentUserImageAppendix_;

  std::mutex handleMutex_;
  std::shared_ptr<andor3sdk::Andor3SDK> andor3Handle_;

  std::mutex configureMutex_;
  std::shared_mutex stateLock_;
  lumrake::andor3::State state_;              // guarded by stateLock_
  std::shared_ptr<Acquisition> acquisition_;  // guarded by stateLock_; the latest one

  // The frames' buffers, kept from one acquisition to the next; used by one
  // loop at a time (Arm readies them once the previous loop has ended).
  FramePool framePool_;       // frames as copied out of the camera
  FramePool compressedPool_;  // compressed frames
  // The compressor's working space: readied by Arm (preparePools) between
  // acquisitions, used by the loop alone while one runs, kept.
  Bytes compressScratch_;

  // Buffers the camera may still write into because a flush failed; Arm
  // refuses while they reach a bound (andor3.cpp, keptBytesBound). Guarded
  // by keptMutex_, held across the flush in releaseBuffers.
  std::mutex keptMutex_;
  std::vector<andor3sdk::FrameBuffer> keptBuffers_;
  // Acquisitions whose buffer-overflow callback could not be unregistered:
  // the library may still count into them. Guarded by keptMutex_.
  std::vector<std::shared_ptr<Acquisition>> keptAcquisitions_;
};

}  // namespace lumrake::andor3
