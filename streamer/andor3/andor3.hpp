// The acquisition controller: owns the camera, the configuration in force,
// the user image appendix and the state machine IDLE / RUNNING / ERROR, and
// runs one acquisition loop at a time that turns camera buffers into stream
// messages.
//
// Locking: the state lock orders Arm, Stop, Reset and the loop's end
// (exclusive) against State and Configure (shared). Configure calls are also
// serialised with each other. The configuration pieces read by the loop for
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
#include "streamer/andor3/orvane_message.hpp"
#include "streamer/andor3/report.hpp"
#include "streamer/andor3/snapshot.hpp"
#include "streamer/andor3/state.hpp"
#include "streamer/streamer/message.hpp"
#include "streamer/types/detector_config.hpp"

namespace lumrake::andor3 {

// Longest user image appendix accepted, in bytes.
inline constexpr std::size_t kMaxUserImageAppendix = 102400;

class Controller;
// The controller's name in the rest of the program.
using andor3 = Controller;

// A controller sending through sender: state IDLE, Timeout 50 ms, no camera.
std::shared_ptr<Controller> New(std::shared_ptr<streamer::Sender> sender);

// What readMultipleFeatures read, together with the failure that stopped it.
struct FeatureRead {
  types::DetectorConfig config;
  base::Error err;
};

class Controller {
 public:
  explicit Controller(std::shared_ptr<streamer::Sender> sender);
  // Stops a running acquisition and waits until its loop has finished.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // How long the loop waits for one camera buffer before it asks the sender
  // whether the receiver is still there. Read by Arm.
  std::atomic<std::chrono::nanoseconds> Timeout{std::chrono::milliseconds(50)};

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
  // receiver and the geometry, lends two buffers to the camera, starts it
  // and the loop, and enters RUNNING.
  base::Error Arm();

  // Ends a running acquisition and returns once the state is no longer
  // RUNNING. Refused in ERROR; nothing to do in IDLE.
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
  struct StopRequest {
    std::shared_ptr<base::OneShot> done;  // fired by the loop after its clean-up
  };

  // One acquisition, from Arm to the end of its loop.
  struct Acquisition {
    std::shared_ptr<andor3sdk::Andor3SDK> camera;
    std::shared_ptr<streamer::Sender> sender;
    std::chrono::nanoseconds timeout{};
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t stride = 0;
    std::int64_t bytesPerPixel = 0;
    std::int64_t frameCount = 0;

    // Taken by the loop at the top of every pass; closed when the loop ends,
    // which releases a Stop waiting to hand over its request.
    base::Rendezvous<StopRequest> stopChan;
    // Lent to the camera; touched by Arm before the loop starts and by
    // cleanUp on the loop's thread only.
    std::vector<Bytes> queuedBuffers;

    // How the loop ended by itself: written before stopChan is closed, so a
    // Stop that finds it closed can read it.
    lumrake::andor3::State outcome;
    // Whether outcome has been applied to the controller's state (by the
    // loop or by Stop). Guarded by the state lock.
    bool applied = false;

    base::OneShot ended;     // cleanUp has finished
    base::OneShot finished;  // the loop no longer touches the controller
  };

  // Configuration engine (andor3_config.cpp). The camera must be open.
  FeatureRead readMultipleFeatures(andor3sdk::Andor3SDK& camera, const std::vector<std::string>& features);
  FeatureRead readConfiguration(andor3sdk::Andor3SDK& camera);
  base::Error updateConfiguration(andor3sdk::Andor3SDK& camera, types::DetectorConfig& request);

  // Requires the state lock held exclusively.
  void updateState(stateKey value, base::Error err);
  // Applies acq's recorded outcome unless Stop already did; takes the lock.
  void updateStateSafe(Acquisition& acq);

  void acquireData(std::shared_ptr<Acquisition> acq, std::shared_ptr<base::OneShot> started);
  // Records how the loop ended and closes its stop queue.
  void endBySelf(Acquisition& acq, stateKey value, base::Error err);
  base::Result<Bytes> compress(const Bytes& data);
  base::Error sendMessage(Acquisition& acq, Bytes data, std::int64_t frameNumber, std::int64_t width,
                          std::int64_t height);
  base::Error sendCloseMessage(streamer::Sender& sender);
  void cleanUp(Acquisition& acq);
  // Withdraws buffers from the camera; keeps them alive when it cannot.
  void releaseBuffers(andor3sdk::Andor3SDK& camera, std::vector<Bytes>& buffers);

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
  std::vector<Bytes> keptBuffers_;

  // Loop thread only (and Arm before the loop starts).
  Report statsFrameNumberReport_{"frame"};
  Report statsTimestampReport_{"times"};
  std::int64_t statsLastFrameNumber_ = -1;
  std::int64_t statsFrameCount_ = 0;
};

}  // namespace lumrake::andor3
