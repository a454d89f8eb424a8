#include "streamer/andor3/andor3.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "bitshuffle/lz4.hpp"
#include "streamer/andor3/config_engine.hpp"
#include "streamer/andor3/padding.hpp"

namespace lumrake::andor3 {

namespace {

// Element sizes for compression, by pixel encoding.
std::int64_t elementSize(std::string_view encoding) {
  if (encoding == "Mono8" || encoding == "Mono12Packed") return 1;
  if (encoding == "Mono12" || encoding == "Mono16") return 2;
  if (encoding == "Mono32") return 4;
  return 0;
}

// How long one wait for a free frame buffer lasts before the loop looks at
// stop requests and the receiver again; as long as one wait of a send.
constexpr std::chrono::milliseconds kBufferWaitSlice{20};

// Frame buffers made at Arm beyond the camera's: see preparePools.
constexpr std::size_t kInFlightAtStart = 8;

// The vendor's buffer queue takes the size as an int.
constexpr std::int64_t kMaxImageSize = 2147483647;

std::size_t totalBytes(const std::vector<andor3sdk::FrameBuffer>& buffers) {
  std::size_t n = 0;
  for (const auto& b : buffers) n += b.size();
  return n;
}

// Frame buffers kept after failed flushes cannot be freed (the camera may
// still write into them), so a flush that keeps failing would hold two image
// sizes more per acquisition for ever. Arm refuses once they reach
// max(kMinKeptBytes, 4 image sizes): 256 MiB rides out about a dozen failed
// flushes at the default two full-sensor Mono16 buffers (11 MB each) on a
// machine that has far more, and the 4 images keep at least two such
// acquisitions possible for images above 64 MiB. At most one acquisition's
// buffers more than the bound are ever kept.
constexpr std::size_t kMinKeptBytes = std::size_t{256} << 20;

std::size_t keptBytesBound(std::int64_t imageSize) {
  return std::max(kMinKeptBytes, 4 * static_cast<std::size_t>(imageSize));
}

double mebibytes(std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(std::size_t{1} << 20); }

// After a wait without a frame: an error when the camera has ended its
// series by itself while frames were lost on the way, so the frame count can
// no longer be reached and the loop would wait for ever. stoppedSeen carries
// the first sighting of a stopped camera from one wait to the next.
base::Error seriesCutShort(andor3sdk::Andor3SDK& camera, std::int64_t framesSent, std::int64_t frameCount,
                           bool& stoppedSeen) {
  // Frame count 0 runs until stopped, whatever the camera does.
  if (frameCount <= 0) return {};
  auto acquiring = camera.GetBool("CameraAcquiring");
  if (!acquiring || *acquiring) {
    stoppedSeen = false;
    return {};
  }
  // The camera may have filled a buffer just before it stopped: only a
  // whole wait without a frame after seeing it stopped is conclusive.
  if (!stoppedSeen) {
    stoppedSeen = true;
    return {};
  }
  return base::Errorf("camera stopped acquiring after {} of {} frames; the others were lost", framesSent, frameCount);
}

// Stopping the camera at an acquisition's end, or before a new one: how often
// to try, and how long to let the camera settle between tries.
constexpr int kStopAttempts = 3;
constexpr std::chrono::milliseconds kStopRetryPause{50};

// Issues "AcquisitionStop" until "CameraAcquiring" reads false, at most
// kStopAttempts times. A camera that cannot report "CameraAcquiring" counts
// as stopped when the command succeeded. Error: "camera still acquiring after
// %d attempts to stop it: %w" with the last attempt's failure.
base::Error stopCamera(andor3sdk::Andor3SDK& camera) {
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

}  // namespace

Controller::Controller(std::shared_ptr<streamer::Sender> sender)
    : sender_(std::move(sender)),
      detectorConfig_(MakeDetectorPiece({})),
      receiverConfig_(MakeReceiverPiece(std::nullopt)),
      currentUserImageAppendix_(MakeAppendixPiece("")) {}

Controller::~Controller() {
  // In ERROR there is nothing to stop; any other refusal cannot happen here.
  (void)Stop();
  std::shared_ptr<Acquisition> acq;
  {
    std::shared_lock lock(stateLock_);
    acq = acquisition_;
  }
  if (acq) acq->ended.Wait();
}

std::shared_ptr<andor3sdk::Andor3SDK> Controller::handle() {
  std::lock_guard lock(handleMutex_);
  return andor3Handle_;
}

base::Error Controller::Open() {
  if (auto err = andor3sdk::InitialiseLibrary()) return base::Wrapf(err, "could not initialise Andor SDK");
  auto count = andor3sdk::DeviceCount();
  if (!count) return base::Wrapf(count.error(), "could not get device count");
  if (*count == 0) return base::Errorf("no device present (device count: {})", *count);

  auto opened = andor3sdk::Open(0);
  if (opened.err) return base::Wrapf(opened.err, "could not open handle to Andor SDK");
  {
    std::lock_guard lock(handleMutex_);
    andor3Handle_ = opened.camera;
  }
  auto& camera = *opened.camera;

  auto model = camera.GetString("CameraModel");
  if (!model) return base::Wrapf(model.error(), "could not get model of camera");

  FeatureRead read = ReadConfiguration(camera);
  detectorConfig_.Store(MakeDetectorPiece(std::move(read.config)));
  if (read.err) return base::Wrapf(read.err, "could not read metadata");

  LOG("handle opened to device: {}", *model);
  return {};
}

base::Error Controller::Close() {
  std::shared_ptr<Acquisition> acq;
  {
    std::shared_lock lock(stateLock_);
    if (state_.name == kRunning) return base::Error::New("cannot close while running");
    acq = acquisition_;
  }
  if (acq) acq->ended.Wait();
  std::shared_ptr<andor3sdk::Andor3SDK> camera;
  {
    std::lock_guard lock(handleMutex_);
    camera = std::move(andor3Handle_);
  }
  base::Error closeErr;
  if (camera) closeErr = base::Wrapf(camera->Close(), "could not close camera");
  base::Error finaliseErr = base::Wrapf(andor3sdk::FinaliseLibrary(), "could not finalise Andor SDK");
  if (!closeErr) return finaliseErr;
  if (finaliseErr) LOG("{}", finaliseErr);
  return closeErr;
}

std::pair<std::string, std::string> Controller::State() {
  std::shared_lock lock(stateLock_);
  return {std::string(state_.name), state_.error ? state_.error.message() : std::string()};
}

base::Result<types::Config> Controller::Configuration() {
  auto camera = handle();
  if (!camera) return base::Fail(base::Error::New("andor3 not opened"));
  FeatureRead read = ReadConfiguration(*camera);
  auto snapshot = MakeDetectorPiece(std::move(read.config));
  detectorConfig_.Store(snapshot);
  if (read.err) return base::Fail(base::Wrapf(read.err, "could not read metadata"));

  types::Config config;
  config.streamerConfig.LZ4Compression = lz4Compression_.load();
  config.detectorConfig = snapshot->config;
  config.receiverConfig = receiverConfig_.Load()->config;
  return config;
}

base::Error Controller::Configure(const types::Config& config) {
  auto camera = handle();
  if (!camera) return base::Error::New("andor3 not opened");
  // Two configurations interleaving feature by feature would leave the camera
  // in a state nobody asked for; the shared state lock alone admits both.
  std::lock_guard configureLock(configureMutex_);
  std::shared_lock lock(stateLock_);
  for (;;) {
    if (state_.name == kRunning) return base::Error::New("cannot configure while running");
    if (state_.name == kError) return base::Error::New("cannot configure while in error");
    // As in Arm: after a Reset, a failed loop's clean-up may still be
    // stopping the camera, which refuses new settings until it has stopped.
    std::shared_ptr<Acquisition> previous = acquisition_;
    if (!previous || previous->ended.Fired()) break;
    lock.unlock();
    previous->ended.Wait();
    lock.lock();
  }

  lz4Compression_.store(config.streamerConfig.LZ4Compression);
  receiverConfig_.Store(MakeReceiverPiece(config.receiverConfig));

  types::DetectorConfig request = config.detectorConfig;
  if (auto err = UpdateConfiguration(*camera, request)) return base::Wrapf(err, "could not apply configuration");

  FeatureRead read = ReadConfiguration(*camera);
  detectorConfig_.Store(MakeDetectorPiece(std::move(read.config)));
  if (read.err) return base::Wrapf(read.err, "could not read metadata");
  return {};
}

base::Error Controller::RunCommands(const std::vector<std::string>& commands) {
  auto camera = handle();
  if (!camera) return base::Error::New("andor3 not opened");
  if (commands.empty()) return base::Error::New("no commands to run");
  for (const auto& name : commands) {
    if (name == "AcquisitionStart" || name == "AcquisitionStop") {
      return base::Errorf("'{}' is an internal command only", name);
    }
    const auto type = andor3sdk::LookupFeature(name);
    if (!type) return base::Errorf("invalid configuration - unknown feature: {}", name);
    if (*type != andor3sdk::FeatureType::kCommand) return base::Errorf("'{}' is not a feature of type 'Command'", name);
    LOG("executing command '{}'", name);
    if (auto err = camera->Command(name)) return base::Wrapf(err, "could not successfully execue command");
  }
  return {};
}

base::Error Controller::SetUserImageAppendix(std::string text) {
  if (text.size() > kMaxUserImageAppendix) {
    return base::Errorf("user image appendix size too big, max size allowed is {} bytes", kMaxUserImageAppendix);
  }
  currentUserImageAppendix_.Store(MakeAppendixPiece(std::move(text)));
  return {};
}

std::string Controller::GetUserImageAppendix() { return currentUserImageAppendix_.Load()->text; }

void Controller::updateState(StateName value, base::Error err) {
  if (value != state_.name) {
    if (err) {
      LOG("state transition: {} -> {} ({})", state_.name, value, err);
    } else {
      LOG("state transition: {} -> {}", state_.name, value);
    }
  }
  state_.name = value;
  state_.error = std::move(err);
}

andor3::Statistics Controller::Statistics() {
  std::shared_ptr<Acquisition> acq;
  {
    std::shared_lock lock(stateLock_);
    acq = acquisition_;
  }
  andor3::Statistics out;
  if (!acq) return out;
  std::int64_t nanos = acq->durationNanos.load();
  out.running = nanos < 0;
  if (nanos < 0) {
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - acq->startedSteady)
                .count();
  }
  out.framesSent = acq->framesSent.load();
  out.framesLost = acq->framesLost.load();
  out.bytesSent = acq->bytesSent.load();
  out.started = acq->started;
  out.durationSeconds = static_cast<double>(nanos) / 1e9;
  out.sendWaitSeconds = static_cast<double>(acq->sendWaitNanos.load()) / 1e9;
  if (acq->compressing) {
    out.compressionRatio = out.bytesSent > 0
                               ? static_cast<double>(acq->uncompressedBytes.load()) / static_cast<double>(out.bytesSent)
                               : 0.0;
  }
  return out;
}

base::Error Controller::Stop() {
  std::shared_ptr<Acquisition> acq;
  {
    std::shared_lock lock(stateLock_);
    if (state_.name == kIdle) return {};
    if (state_.name == kError) return base::Error::New("in error state, must call Reset");
    acq = acquisition_;
  }
  // RUNNING always has its acquisition; it stays RUNNING until the loop's
  // end, which this waits for without the state lock.
  End expected = End::None;
  if (acq->ending.compare_exchange_strong(expected, End::StopRequested)) {
    LOG("-- writing to stop chan");
    LOG("-- trying to read from done chan");
    acq->ended.Wait();
    LOG("-- reading from done chan successful");
    return {};
  }
  if (expected != End::StopRequested) {
    LOG("-- acquisition already ending by itself ({}), stop request not needed",
        expected == End::Failed ? kError : kIdle);
  }
  acq->ended.Wait();
  return {};
}

base::Error Controller::Reset() {
  std::unique_lock lock(stateLock_);
  if (state_.name == kRunning) return base::Error::New("cannot Reset a non-existing error");
  if (state_.name != kError) return {};
  // A failed loop publishes ERROR before its clean-up. IDLE means the camera
  // has stopped and the end-of-series message is out (else a receiver that
  // connects after the Reset would get the failed acquisition's end as its
  // first message), so wait for the clean-up, without the lock.
  if (std::shared_ptr<Acquisition> failed = acquisition_; failed && !failed->ended.Fired()) {
    lock.unlock();
    failed->ended.Wait();
    lock.lock();
    if (state_.name != kError) return {};  // another Reset came first
  }
  updateState(kIdle, {});
  return {};
}

std::size_t Controller::releaseBuffers(andor3sdk::Andor3SDK& camera, std::vector<andor3sdk::FrameBuffer>& buffers) {
  std::lock_guard lock(keptMutex_);
  if (buffers.empty() && keptBuffers_.empty()) return 0;
  if (auto err = camera.FlushBuffers()) {
    // Freeing them now would let the camera write into freed memory.
    for (auto& b : buffers) keptBuffers_.push_back(std::move(b));
    LOG("could not flush the camera's buffer queue ({}); keeping {} bytes of frame buffers alive", err,
        totalBytes(keptBuffers_));
  } else if (!keptBuffers_.empty()) {
    LOG("camera's buffer queue flushed; released {} bytes of frame buffers kept after failed flushes",
        totalBytes(keptBuffers_));
    keptBuffers_.clear();
  }
  buffers.clear();
  return totalBytes(keptBuffers_);
}

base::Result<Controller::Geometry> Controller::readGeometry(andor3sdk::Andor3SDK& camera) {
  Geometry g;
  const std::pair<std::string_view, std::int64_t*> ints[] = {{"SensorWidth", &g.width},
                                                             {"SensorHeight", &g.height},
                                                             {"AOIStride", &g.stride},
                                                             {"ImageSizeBytes", &g.imageSize}};
  for (const auto& [feature, out] : ints) {
    auto v = camera.GetInt(feature);
    if (!v) return base::Fail(base::Wrapf(v.error(), "could not get {}", feature));
    *out = *v;
  }
  auto bytesPerPixel = camera.GetFloat("BytesPerPixel");
  if (!bytesPerPixel) return base::Fail(base::Wrapf(bytesPerPixel.error(), "could not get BytesPerPixel"));
  const double bpp = *bytesPerPixel;
  g.bytesPerPixel = std::isfinite(bpp) && bpp > -1e15 && bpp < 1e15 ? static_cast<std::int64_t>(bpp) : -1;
  auto frameCount = camera.GetInt("FrameCount");
  if (!frameCount) return base::Fail(base::Wrapf(frameCount.error(), "could not get FrameCount"));
  g.frameCount = *frameCount;
  return g;
}

base::Error Controller::Arm() {
  auto camera = handle();
  if (!camera) return base::Error::New("andor3 not opened");

  std::unique_lock lock(stateLock_);
  for (;;) {
    if (state_.name == kRunning) return base::Error::New("already running");
    if (state_.name == kError) return base::Error::New("state is in error");
    // A loop that failed publishes ERROR before its clean-up, so after a
    // Reset its clean-up may still run. Wait for it without the lock.
    std::shared_ptr<Acquisition> previous = acquisition_;
    if (!previous || previous->ended.Fired()) break;
    lock.unlock();
    previous->ended.Wait();
    lock.lock();
  }

  auto encoding = camera->GetEnumString("PixelEncoding");
  if (!encoding) return base::Wrapf(encoding.error(), "could not get PixelEncoding");
  if (*encoding == "Mono12Packed")
    return base::Error::New("pixel encoding 'Mono12Packed' is not allowed (not tested and verified)");

  if (auto err = sender_->IsReady()) return base::Wrapf(err, "could not arm");

  auto acq = std::make_shared<Acquisition>();
  acq->camera = camera;
  acq->sender = sender_;
  acq->timeout = Timeout.load();
  auto geometry = readGeometry(*camera);
  if (!geometry) return geometry.error();
  acq->geometry = *geometry;
  const Geometry& g = acq->geometry;

  // Frames are described as full-sensor frames; a smaller area of interest
  // would deliver buffers that do not match that description.
  std::int64_t aoi[2] = {g.width, g.height};
  const std::string_view aoiFeatures[2] = {"AOIWidth", "AOIHeight"};
  for (int i = 0; i < 2; ++i) {
    auto implemented = camera->IsImplemented(aoiFeatures[i]);
    if (!implemented) return base::Wrapf(implemented.error(), "could not get {}", aoiFeatures[i]);
    if (*implemented) {
      auto v = camera->GetInt(aoiFeatures[i]);
      if (!v) return base::Wrapf(v.error(), "could not get {}", aoiFeatures[i]);
      aoi[i] = *v;
    }
  }
  if (aoi[0] != g.width || aoi[1] != g.height) {
    return base::Errorf("area of interest {}x{} differs from the sensor {}x{}; only full-sensor frames can be streamed",
                        aoi[0], aoi[1], g.width, g.height);
  }
  if (g.imageSize <= 0 || g.imageSize > kMaxImageSize) {
    return base::Errorf("image size of {} bytes cannot be handed to the camera (must be 1 to {} bytes)", g.imageSize,
                        kMaxImageSize);
  }

  // A camera still acquiring (its stop failed at an earlier clean-up) would
  // refuse the start; stop it first. A camera that cannot say whether it
  // acquires is left to the start command to judge.
  if (auto acquiring = camera->GetBool("CameraAcquiring"); acquiring && *acquiring) {
    LOG("camera still acquiring from an earlier acquisition, stopping it");
    if (auto err = stopCamera(*camera)) return base::Wrapf(err, "could not stop the camera's earlier acquisition");
  }

  {
    // Buffers kept after a failed flush are still lent to the camera; a
    // flush that succeeds now releases them.
    std::vector<andor3sdk::FrameBuffer> none;
    const std::size_t kept = releaseBuffers(*camera, none);
    if (const std::size_t bound = keptBytesBound(g.imageSize); kept >= bound) {
      return base::Errorf(
          "cannot arm: {:.0f} MiB of frame buffers are still held by the camera after failed flushes (the bound is "
          "{:.0f} MiB); restart the service",
          mebibytes(kept), mebibytes(bound));
    }
  }

  acq->compressing = lz4Compression_.load();
  {
    auto packed = packedSize(g.width, g.height, g.stride, g.bytesPerPixel);
    // A geometry without a packed size fails the first frame with its reason.
    acq->frameBytes = packed ? static_cast<std::size_t>(*packed) : 0;
  }
  if (auto err = preparePools(*acq, elementSize(*encoding))) return err;

  const int buffers = std::max(1, CameraBuffers.load());
  for (int i = 0; i < buffers; ++i) {
    acq->queuedBuffers.emplace_back(static_cast<std::size_t>(g.imageSize));
    // Written now, so the camera's first frames do not stall on page faults.
    TouchMemory(acq->queuedBuffers.back().span());
    if (auto err = camera->QueueBuffer(acq->queuedBuffers.back().span())) {
      LOG("could not queue frame buffer {} of {}: {}", i + 1, buffers, err);
      releaseBuffers(*camera, acq->queuedBuffers);
      return base::Wrapf(err, "could not queue frame buffer");
    }
  }

  enableLossDetection(*acq);
  acq->started = std::chrono::system_clock::now();
  acq->startedSteady = std::chrono::steady_clock::now();
  if (auto err = camera->Command("AcquisitionStart")) {
    disableLossDetection(*acq);
    releaseBuffers(*camera, acq->queuedBuffers);
    return base::Wrapf(err, "could not command detector to start acquisition");
  }

  try {
    std::thread(&Controller::acquireData, this, acq).detach();
  } catch (const std::system_error& e) {
    if (auto err = stopCamera(*camera)) LOG("could not stop the camera after the loop failed to start: {}", err);
    disableLossDetection(*acq);
    releaseBuffers(*camera, acq->queuedBuffers);
    return base::Errorf("could not start the acquisition loop: {}", e.what());
  }
  acquisition_ = acq;
  acq->loopRunning.Wait();
  updateState(kRunning, {});
  return {};
}

// Every acquisition ends here, exactly once, on the loop's thread, in an
// order that depends on how it ends:
// - A failure is published first (ERROR with the failure), then the clean-up
//   runs: a client sees the failure at once, and nobody is kept waiting on a
//   loop that has already failed. (Arm waits for this clean-up to finish.)
// - A stop request or the frame count reached: the clean-up runs first, then
//   the state returns to IDLE, so that IDLE, and a Stop waiting for the end,
//   mean that the camera has stopped and the end-of-series message is out.
//   A clean-up that could not stop the camera, or found the receiver gone
//   before the end-of-series message, ends in ERROR with that reason.
// Stop waits for `ended`, fired last.
void Controller::finish(Acquisition& acq, End how, base::Error err) {
  if (how != End::StopRequested) {
    End expected = End::None;
    // A stop request that came first turns a completed series into a
    // stopped one (same outcome); a failure stays a failure.
    if (!acq.ending.compare_exchange_strong(expected, how) && how == End::Completed) how = End::StopRequested;
  }
  if (how == End::StopRequested) LOG("stopped by stopChan");

  acq.durationNanos.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - acq.startedSteady)
          .count());
  if (how == End::Failed) {
    {
      std::unique_lock lock(stateLock_);
      updateState(kError, std::move(err));
    }
    // The acquisition has already failed with its first cause.
    if (base::Error later = cleanUp(acq)) LOG("clean-up after the failure: {}", later);
    logSummary(acq);
  } else {
    base::Error failed = cleanUp(acq);
    logSummary(acq);
    std::unique_lock lock(stateLock_);
    if (failed) {
      updateState(kError, std::move(failed));
    } else {
      updateState(kIdle, {});
    }
  }
  acq.ended.Fire();
}

void Controller::acquireData(std::shared_ptr<Acquisition> acq) {
  auto& camera = *acq->camera;
  const Geometry& g = acq->geometry;
  std::int64_t frameNumber = 1;

  // A frame is exactly its rows: the row padding and anything the camera
  // appends after the rows (metadata blocks) stay behind, and the rows are
  // copied straight out of the camera's buffer into a pool buffer taken
  // before the wait. A failure of that copy is told apart from one of the
  // wait by this flag, not by the error.
  FramePool::Lease frame;
  bool packingFailed = false;
  const andor3sdk::Andor3SDK::CopyOut rows = [&](std::span<const std::uint8_t> buffer) -> base::Result<Bytes> {
    if (base::Error err = removePaddingInto(buffer, g.width, g.height, g.stride, g.bytesPerPixel, frame.bytes())) {
      packingFailed = true;
      return base::Fail(err);
    }
    return Bytes();  // the frame is in the lease; an empty vector allocates nothing
  };
  const auto stopOrFail = [&](const base::Error& err) {
    if (base::Is(err, streamer::ErrSendAbandoned)) return finish(*acq, End::StopRequested, {});
    return finish(*acq, End::Failed, err);
  };

  acq->loopRunning.Fire();
  for (;;) {
    if (acq->ending.load() == End::StopRequested) return finish(*acq, End::StopRequested, {});

    if (!frame) {
      auto taken = takeBuffer(*acq, framePool_);
      if (!taken) return stopOrFail(taken.error());
      frame = std::move(*taken);
    }
    packingFailed = false;
    auto waited = camera.WaitBuffer(acq->timeout, rows);
    logLosses(*acq);
    if (!waited) {
      if (packingFailed) {
        LOG("error when removing row padding: {}", waited.error());
        return finish(*acq, End::Failed, waited.error());
      }
      if (base::Is(waited.error(), andor3sdk::ErrTimedOut)) {
        if (base::Error notReady = acq->sender->IsReady()) {
          LOG("receiver disconnected: {}", notReady);
          return finish(*acq, End::Failed, notReady);
        }
        if (base::Error lost = seriesCutShort(camera, frameNumber - 1, g.frameCount, acq->cameraStoppedSeen)) {
          if (acq->lossDetection) {
            lost = base::Errorf("{}: {} frames lost at the camera", lost.message(), acq->framesLost.load());
          }
          LOG("frames lost: {}", lost);
          return finish(*acq, End::Failed, lost);
        }
        continue;
      }
      LOG("unexpected error when waiting for data: {}", waited.error());
      return finish(*acq, End::Failed, waited.error());
    }

    acq->cameraStoppedSeen = false;
    std::shared_ptr<const Bytes> data;
    if (acq->compressing) {
      // The uncompressed frame stays with the loop for the next one.
      auto out = takeBuffer(*acq, compressedPool_);
      if (!out) return stopOrFail(out.error());
      if (base::Error err = compress(frame.bytes(), out->bytes())) {
        LOG("error when compressing data: {}", err);
        return finish(*acq, End::Failed, err);
      }
      data = std::move(*out).Share();
    } else {
      data = std::move(frame).Share();
    }
    const auto sentBytes = static_cast<std::int64_t>(data->size());

    if (auto err = sendMessage(*acq, std::move(data), frameNumber)) {
      // A stop request taken while the send waited for the receiver: the
      // frame is not sent, the acquisition ends as stopped.
      if (base::Is(err, streamer::ErrSendAbandoned)) return finish(*acq, End::StopRequested, {});
      LOG("error when sending message: {}", err);
      if (streamer::IsReceiverError(err)) {
        LOG("receiver gone after {} frames of this acquisition had been handed to ZeroMQ", frameNumber - 1);
      }
      return finish(*acq, End::Failed, err);
    }
    acq->framesSent.fetch_add(1);
    acq->bytesSent.fetch_add(sentBytes);
    acq->uncompressedBytes.fetch_add(static_cast<std::int64_t>(acq->frameBytes));

    if (frameNumber == g.frameCount) {
      LOG("frame count ({}) reached, stopping", g.frameCount);
      return finish(*acq, End::Completed, {});
    }
    ++frameNumber;
  }
}

base::Result<FramePool::Lease> Controller::takeBuffer(Acquisition& acq, FramePool& pool) {
  const auto start = std::chrono::steady_clock::now();
  const auto waited = [&] {
    acq.sendWaitNanos.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  };
  for (;;) {
    FramePool::Lease lease = pool.Take(kBufferWaitSlice);
    if (lease) {
      waited();
      return lease;
    }
    waited();
    // Every buffer is out: in the send queue, or pinned by the frame keeper.
    if (acq.ending.load() == End::StopRequested) return base::Fail(streamer::ErrSendAbandoned);
    if (base::Error notReady = acq.sender->IsReady()) {
      LOG("receiver disconnected: {}", notReady);
      return base::Fail(notReady);
    }
  }
}

void Controller::logLosses(Acquisition& acq) {
  const std::int64_t lost = acq.framesLost.load(std::memory_order_relaxed);
  if (lost == acq.lostLogged) return;
  const auto now = std::chrono::steady_clock::now();
  if (acq.lostLogged == 0) {
    LOG("frames lost at the camera (no free buffer): {} so far in this acquisition, after {} frames sent", lost,
        acq.framesSent.load());
  } else if (now - acq.lostLoggedAt >= std::chrono::seconds(1)) {
    LOG("frames lost at the camera so far in this acquisition: {}", lost);
  } else {
    return;
  }
  acq.lostLogged = lost;
  acq.lostLoggedAt = now;
}

void Controller::logSummary(const Acquisition& acq) {
  const double seconds = static_cast<double>(acq.durationNanos.load()) / 1e9;
  const std::int64_t frames = acq.framesSent.load();
  const std::int64_t bytes = acq.bytesSent.load();
  const double rate = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
  std::string lost = acq.lossDetection ? fmt::format("{}", acq.framesLost.load()) : std::string("unknown");
  std::string ratio;
  if (acq.compressing && bytes > 0) {
    ratio = fmt::format(", compression ratio {:.2f}",
                        static_cast<double>(acq.uncompressedBytes.load()) / static_cast<double>(bytes));
  }
  LOG("acquisition ended: {} frames sent, {} frames lost at the camera, {} bytes in {:.3f} s, {:.1f} frames/s{}",
      frames, lost, bytes, seconds, rate, ratio);
}

base::Error Controller::preparePools(Acquisition& acq, std::int64_t elementSize) {
  const std::size_t cameraBuffers = static_cast<std::size_t>(std::max(1, CameraBuffers.load()));
  const std::int64_t budget = std::max<std::int64_t>(1, SendQueueBytes.load());
  // The buffers out at once: those in the send queue (at least one, however
  // large), the one being filled or sent, and the one the frame keeper pins.
  const auto boundFor = [&](std::size_t bytes) {
    const std::int64_t queued = bytes > 0 ? std::max<std::int64_t>(1, budget / static_cast<std::int64_t>(bytes)) : 1;
    return static_cast<std::size_t>(queued) + 2;
  };
  // Made at Arm: a stream's start holds more frames in flight than its
  // steady state (measured at full frame, 150 frames/s, 2 cores: 10 to 14
  // in the first 30 frames while the connection and the receiver warm up,
  // then 1 or 2), and a slot made while the camera runs stalls the loop.
  // Never more than the budget allows.
  const auto readyFor = [&](std::size_t bytes) { return std::min(cameraBuffers + kInFlightAtStart, boundFor(bytes)); };
  if (!acq.compressing) {
    const std::size_t ready = readyFor(acq.frameBytes);
    if (auto err = framePool_.Prepare(acq.frameBytes, ready, boundFor(acq.frameBytes))) return err;
    // No compressed frames this time: give their memory back.
    return compressedPool_.Prepare(0, 0, 0);
  }
  // The loop keeps its uncompressed buffer from frame to frame.
  if (auto err = framePool_.Prepare(acq.frameBytes, 1, 1)) return err;
  const std::int64_t element = std::max<std::int64_t>(1, elementSize);
  auto bound = bitshuffle::CompressLZ4Bound(static_cast<std::int64_t>(acq.frameBytes), element, 0);
  // A size the compressor refuses fails the first frame with its reason.
  const std::size_t compressedBytes = bound ? static_cast<std::size_t>(*bound) : 0;
  if (bound) {
    // The compressor's working space, written now rather than on the first
    // frame; it accepts every size the bound did.
    if (auto err = bitshuffle::PrepareLZ4Scratch(acq.frameBytes, element, 0, compressScratch_)) return err;
  }
  return compressedPool_.Prepare(compressedBytes, readyFor(compressedBytes), boundFor(compressedBytes));
}

base::Error Controller::compress(const Bytes& data, Bytes& out) {
  const auto snapshot = detectorConfig_.Load();
  if (!snapshot->pixelEncoding) return base::Errorf("no value for key {} in detector config", "PixelEncoding");
  const base::Json& encoding = *snapshot->pixelEncoding;
  const std::int64_t size = encoding.is_string() ? elementSize(encoding.get_ref<const std::string&>()) : 0;
  if (size == 0) return base::Errorf("unknown {}: {}", "PixelEncoding", base::FormatJsonValue(encoding));

  if (base::Error err = bitshuffle::CompressLZ4Into(data, size, 0, out, compressScratch_)) return err;
  const double rate = (1.0 - static_cast<double>(out.size()) / static_cast<double>(data.size())) * 100.0;
  LOG("Raw: {}, Compressed: {}, Rate: {:.2f}%\n", data.size(), out.size(), rate);
  return {};
}

base::Error Controller::sendMessage(Acquisition& acq, std::shared_ptr<const Bytes> data, std::int64_t frameNumber) {
  SeriesMessage message;
  message.header.frameNumber = frameNumber;
  ImageMeta meta;
  meta.width = acq.geometry.width;
  meta.height = acq.geometry.height;
  meta.lz4Compression = lz4Compression_.load();
  message.header.userImageAppendix = currentUserImageAppendix_.Load();

  auto clock = acq.camera->GetInt("TimestampClock");
  if (!clock) return base::Wrapf(clock.error(), "could not send message");
  auto frequency = acq.camera->GetInt("TimestampClockFrequency");
  if (!frequency) return base::Wrapf(frequency.error(), "could not send message");

  const double micros = static_cast<double>(*clock) / static_cast<double>(*frequency) * 1e6;
  // A clock without a frequency gives no time rather than an undefined conversion.
  meta.timestampClock = std::isfinite(micros) && std::fabs(micros) < 9.2e18 ? static_cast<std::int64_t>(micros) : 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  meta.timestampSystem = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000;

  acq.frameNumberReport.Add(frameNumber);
  acq.timestampReport.Add(meta.timestampClock);
  if (acq.statsFrameCount > 0) {
    LOG("{:>5}. {} | {}", acq.statsFrameCount, acq.frameNumberReport.Text(), acq.timestampReport.Text());
  }
  ++acq.statsFrameCount;

  message.header.image = meta;
  message.header.receiverConfig = receiverConfig_.Load();
  message.header.detectorConfig = detectorConfig_.Load();
  message.data = std::move(data);
  const streamer::Sender::Abandon stopRequested = [&] { return acq.ending.load() == End::StopRequested; };
  const auto start = std::chrono::steady_clock::now();
  base::Error err = acq.sender->Send(message, stopRequested);
  acq.sendWaitNanos.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  if (err) return base::Wrapf(err, "sender could not send frame message");
  return {};
}

base::Error Controller::sendCloseMessage(streamer::Sender& sender) {
  const SeriesMessage message;
  if (auto err = sender.Send(message)) return base::Wrapf(err, "sender could not send close message");
  return {};
}

base::Error Controller::cleanUp(Acquisition& acq) {
  base::Error failed;
  if (acq.camera) {
    if (base::Error err = stopCamera(*acq.camera)) {
      LOG("could not stop the camera: {}", err);
      failed = err;
    }
    disableLossDetection(acq);
    releaseBuffers(*acq.camera, acq.queuedBuffers);
  }
  if (auto err = sendCloseMessage(*acq.sender)) {
    LOG("could not send close message: {}", err);
    if (!failed && streamer::IsReceiverError(err)) failed = err;
  }
  return failed;
}

namespace {

constexpr std::string_view kOverflowEvent = "BufferOverflowEvent";

// The camera's buffer-overflow event: one call for every frame it could not
// store because no queued buffer was free. Called on the vendor library's
// thread: counts, and nothing else (no lock, no allocation).
int countLostFrame(atcore::AT_H /*handle*/, const atcore::AT_WC* /*feature*/, void* context) {
  static_cast<std::atomic<std::int64_t>*>(context)->fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace

void Controller::enableLossDetection(Acquisition& acq) {
  andor3sdk::Andor3SDK& camera = *acq.camera;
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
  if (!err) err = camera.RegisterFeatureCallback(kOverflowEvent, countLostFrame, &acq.framesLost);
  if (err) {
    LOG("could not enable the buffer-overflow event ({}): frames lost at the camera are not detected", err);
    return;
  }
  // The library calls a new callback once at once; the count starts now.
  acq.framesLost.store(0);
  acq.lossDetection = true;
  acq.callbackRegistered = true;
}

void Controller::disableLossDetection(Acquisition& acq) {
  if (!acq.callbackRegistered) return;
  acq.callbackRegistered = false;
  if (base::Error err = acq.camera->UnregisterFeatureCallback(kOverflowEvent, countLostFrame, &acq.framesLost)) {
    // The callback may still be called with this acquisition's counter:
    // keep the record alive for as long as the controller lives.
    LOG("could not unregister the buffer-overflow callback: {}", err);
    std::lock_guard lock(keptMutex_);
    keptAcquisitions_.push_back(acq.shared_from_this());
  }
}

}  // namespace lumrake::andor3
