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
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"
#include "streamer/andor3/andor3sdk/frame_buffer.hpp"
#include "streamer/andor3/series_message.hpp"
#include "streamer/andor3/report.hpp"
#include "streamer/andor3/snapshot.hpp"
#include "streamer/andor3/state.hpp"
#include "streamer/streamer/message.hpp"
#include "streamer/types/detector_config.hpp"

namespace lumrake::andor3 {

// Buffers lent to the camera per acquisition unless set otherwise.
inline constexpr int kDefaultCameraBuffers = 2;

// Longest user image appendix accepted, in bytes.
inline constexpr std::size_t kMaxUserImageAppendix = 102400;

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

  // Initialises the vendor library, opens camera 0 and reads its whole
  // configuration. Called once, before any other operation but State, Stop
  // and Reset.
  base::Error Open();

  // The state name and the text of its error (empty when there is none).
  std::pair<std::string, std::string> State();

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
  base::Error Arm();

  // Ends a running acquisition and returns once it has ended: the camera
  // stopped, the end-of-series message sent (or its failure logged) and the
  // state no longer RUNNING. Refused in ERROR; nothing to do in IDLE.
  base::Error Stop();

  // Leaves ERROR for IDLE. Refused while running.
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
  struct Acquisition {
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

    // The loop's own: statistics of the frames sent.
    Report frameNumberReport{"frame"};
    Report timestampReport{"times"};
    std::int64_t statsFrameCount = 0;
  };

  // Requires the state lock held exclusively.
  void updateState(StateName value, base::Error err);

  // Reads the geometry in the order Arm's errors name it.
  base::Result<Geometry> readGeometry(andor3sdk::Andor3SDK& camera);
  void acquireData(std::shared_ptr<Acquisition> acq);
  // The one way an acquisition ends; see its definition for the order.
  void finish(Acquisition& acq, End how, base::Error err);
  base::Result<Bytes> compress(const Bytes& data);
  base::Error sendMessage(Acquisition& acq, Bytes data, std::int64_t frameNumber);
  base::Error sendCloseMessage(streamer::Sender& sender);
  // Stops the camera, withdraws the buffers and sends the end-of-series
  // message. Returns what makes the end a failure: a camera that would not
  // stop, or a receiver gone before the end-of-series message.
  base::Error cleanUp(Acquisition& acq);
  // Withdraws buffers from the camera; keeps them alive when it cannot.
  void releaseBuffers(andor3sdk::Andor3SDK& camera, std::vector<andor3sdk::FrameBuffer>& buffers);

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
  lumrake::andor3::State state_;                 // guarded by stateLock_
  std::shared_ptr<Acquisition> acquisition_;     // guarded by stateLock_; the latest one

  // Buffers the camera may still write into because a flush failed.
  std::mutex keptMutex_;
  std::vector<andor3sdk::FrameBuffer> keptBuffers_;
};

}  // namespace lumrake::andor3
