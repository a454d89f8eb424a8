// The simulated camera's engine: the simulator's state (its options, fault
// counters and cameras), the cameras' buffer queues and the acquisitions,
// each acquisition with a producer thread that makes its frames.
//
// Locking: one mutex, Simulator::mu, guards every member of the Simulator
// and every non-const member of every Camera. Each vendor entry point holds
// it for its whole call (see entry_points.cpp) but for the first call of a
// callback it registers; producer threads hold it except while rendering a
// frame into a claimed buffer and while calling callbacks. Otherwise it is
// released, and retaken before returning, only inside the functions that
// take the std::unique_lock: waits on a Camera's cv (every change of a
// Camera is announced there). A buffer is written only while
// it is claimed, and a flush waits for a write in progress, so no buffer is
// touched after the call that withdrew it returns. Feature callbacks are
// called without the lock, by the producer (and once by the registering
// entry point); unregistering waits for a call in progress, so a callback is
// never called after its unregistration returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "simcam/frame.hpp"
#include "simcam/model.hpp"
#include "simcam/options.hpp"

namespace lumrake::simcam {

using atcore::AT_FeatureCallback;
using atcore::AT_H;
using atcore::AT_WC;

inline constexpr AT_H kFirstCameraHandle = 100;  // never the system handle

struct Buffer {
  AT_U8* ptr = nullptr;
  int size = 0;
};

// A buffer taken from the queue for frame `frame`, not yet written; ticks is
// the timestamp clock when the frame fell due.
struct Claim {
  AT_U8* ptr = nullptr;
  std::uint64_t frame = 0;
  AT_64 ticks = 0;
};

// A registered feature callback.
struct Callback {
  const Def* def = nullptr;
  AT_FeatureCallback function = nullptr;
  void* context = nullptr;
};

struct Camera : CameraState {
  Camera(int i, AT_H h) : CameraState(i), handle(h) {}

  const AT_H handle;
  bool open = false;
  bool closing = false;
  std::uint64_t session = 0;  // bumped by every close; ends waits of the old session

  // Acquisition. Settings are copied at AcquisitionStart; they cannot
  // change while acquiring anyway.
  bool stopRequested = false;
  bool seriesComplete = false;  // a Fixed series has claimed its last frame
  std::uint64_t acquisitionSeq = 0;
  std::uint64_t frameNumber = 0;
  bool fixed = true;
  std::uint64_t frameCount = 0;
  int trigger = kTriggerInternal;
  double frameRate = 10;
  bool metadata = false;           // "MetadataEnable"
  bool metadataTimestamp = false;  // "MetadataTimestamp", when metadata
  Clock::time_point start;
  std::shared_ptr<const FrameRenderer> renderer;

  // Buffers: queued (free), claimed for a frame being made, filled.
  std::deque<Buffer> queued;
  std::deque<Claim> claimed;
  std::deque<Buffer> filled;
  std::uint64_t epoch = 0;  // bumped by every flush: a copy in progress is then dropped
  bool copying = false;
  std::uint64_t copyTicket = 0;

  // Feature callbacks, in the order registered; the producer calls those on
  // "BufferOverflowEvent" once per frame in pendingOverflows.
  std::vector<Callback> callbacks;
  std::uint64_t pendingOverflows = 0;
  bool calling = false;  // the producer is calling callbacks, unlocked
  std::uint64_t callTicket = 0;

  std::thread producer;
  bool producerDone = true;
  std::condition_variable cv;  // every change above is announced here
};

class Simulator {
 public:
  std::mutex mu;
  bool configured = false;
  base::Error configError;
  Options options;
  std::vector<std::uint64_t> faultCounts;
  bool initialised = false;
  std::vector<std::shared_ptr<Camera>> cameras;

  // Replaces the options, the fault counters and the cameras (all closed).
  void configure(Options opts);

  // Counts the call against every matching fault; the code of the first
  // one that fires, or 0.
  int fault(std::string_view function, const AT_WC* feature);

  // The camera behind handle (not the system handle), or a status.
  int resolveCamera(AT_H handle, std::shared_ptr<Camera>& cam) const;
  // The feature on handle; cam stays empty on the system handle.
  int resolve(AT_H handle, const AT_WC* feature, std::shared_ptr<Camera>& cam, const Def*& def) const;

  // Under the lock: the next frame falls due at `due` (its time stamp, so
  // the internal trigger's time stamps follow the frame period exactly,
  // however late the producer wakes). A frame without a free buffer is lost
  // and counted, and its callbacks are left to the producer.
  static void claimFrame(Camera& c, Clock::time_point due);
  // Software trigger: the next frame falls due now, once the callbacks of
  // the frames lost before it have been called (unless called from them).
  static void trigger(std::unique_lock<std::mutex>& lock, Camera& c);
  // Waits until no callback of c is being called, unless called from one.
  static void waitForCallbacks(std::unique_lock<std::mutex>& lock, Camera& c);
  // "AcquisitionStart": a status.
  int startAcquisition(const std::shared_ptr<Camera>& cam);
  // Returns once the acquisition's producer has ended, so nothing is
  // written after it (a frame already being written is finished first).
  void stopAcquisition(std::unique_lock<std::mutex>& lock, Camera& c);
  // Withdraws every buffer; returns once a copy in progress has ended.
  static void flush(std::unique_lock<std::mutex>& lock, Camera& c);
  // Stops and flushes the camera; other calls on its handle fail meanwhile.
  void close(std::unique_lock<std::mutex>& lock, Camera& c);
  // Closes every camera.
  void closeAll(std::unique_lock<std::mutex>& lock);

 private:
  std::shared_ptr<Camera> openCamera(AT_H handle) const;
  static void fillNext(std::unique_lock<std::mutex>& lock, Camera& c);
  // Calls the "BufferOverflowEvent" callbacks once per pending lost frame.
  static void callOverflowCallbacks(std::unique_lock<std::mutex>& lock, Camera& c);
  // The producer thread of one acquisition.
  void produce(std::shared_ptr<Camera> cam);
};

// The one simulator of the process (never destroyed: producer threads may
// still run while the process exits).
Simulator& Sim();

}  // namespace lumrake::simcam
