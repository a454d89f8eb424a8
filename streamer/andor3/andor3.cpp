#include "streamer/andor3/andor3.hpp"

#include <chrono>
#include <cmath>
#include <span>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "bitshuffle/lz4.hpp"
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

// The vendor's buffer queue takes the size as an int.
constexpr std::int64_t kMaxImageSize = 2147483647;

std::size_t totalBytes(const std::vector<Bytes>& buffers) {
  std::size_t n = 0;
  for (const auto& b : buffers) n += b.size();
  return n;
}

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

}  // namespace

std::shared_ptr<Controller> New(std::shared_ptr<streamer::Sender> sender) {
  return std::make_shared<Controller>(std::move(sender));
}

Controller::Controller(std::shared_ptr<streamer::Sender> sender)
    : sender_(std::move(sender)),
      detectorConfig_(MakeDetectorPiece({})),
      receiverConfig_(MakeReceiverPiece(std::nullopt)),
      currentUserImageAppendix_(MakeAppendixPiece("")) {}

Controller::~Controller() {
  (void)Stop();
  std::shared_ptr<Acquisition> acq;
  {
    std::shared_lock lock(stateLock_);
    acq = acquisition_;
  }
  if (acq) acq->finished.Wait();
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

  FeatureRead read = readConfiguration(camera);
  detectorConfig_.Store(MakeDetectorPiece(std::move(read.config)));
  if (read.err) return base::Wrapf(read.err, "could not read metadata");

  LOG("handle opened to device: {}", *model);
  return {};
}

base::Error Controller::Close() {
  std::shared_ptr<Acquisition> acq;
  {
    std::shared_lock lock(stateLock_);
    if (state_.Value == kRunning) return base::Error::New("cannot close while running");
    acq = acquisition_;
  }
  if (acq) acq->finished.Wait();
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
  return {std::string(state_.Value), state_.Error ? state_.Error.message() : std::string()};
}

base::Result<types::Config> Controller::Configuration() {
  auto camera = handle();
  if (!camera) return base::Fail(base::Error::New("andor3 not opened"));
  FeatureRead read = readConfiguration(*camera);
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
  if (state_.Value == kRunning) return base::Error::New("cannot configure while running");
  if (state_.Value == kError) return base::Error::New("cannot configure while in error");

  lz4Compression_.store(config.streamerConfig.LZ4Compression);
  receiverConfig_.Store(MakeReceiverPiece(config.receiverConfig));

  types::DetectorConfig request = config.detectorConfig;
  if (auto err = updateConfiguration(*camera, request)) return base::Wrapf(err, "could not apply configuration");

  FeatureRead read = readConfiguration(*camera);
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
    if (*type != andor3sdk::kTypeCommand) return base::Errorf("'{}' is not a feature of type 'Command'", name);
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

void Controller::updateState(stateKey value, base::Error err) {
  if (value != state_.Value) {
    if (err) {
      LOG("state transition: {} -> {} ({})", state_.Value, value, err);
    } else {
      LOG("state transition: {} -> {}", state_.Value, value);
    }
  }
  state_.Value = value;
  state_.Error = std::move(err);
}

void Controller::updateStateSafe(Acquisition& acq) {
  std::unique_lock lock(stateLock_);
  if (acq.applied) return;
  updateState(acq.outcome.Value, acq.outcome.Error);
  acq.applied = true;
}

base::Error Controller::Stop() {
  std::unique_lock lock(stateLock_);
  if (state_.Value == kIdle) return {};
  if (state_.Value == kError) return base::Error::New("in error state, must call Reset");

  const std::shared_ptr<Acquisition> acq = acquisition_;
  if (acq) {
    auto done = std::make_shared<base::OneShot>();
    LOG("-- writing to stop chan");
    if (!acq->stopChan.Send(StopRequest{done})) {
      // The loop is ending by itself and takes no more requests; it may be
      // waiting for this lock to record its end, so record it here instead.
      LOG("-- acquisition already ending by itself ({}), stop request not needed", acq->outcome.Value);
      updateState(acq->outcome.Value, acq->outcome.Error);
      acq->applied = true;
      return {};
    }
    LOG("-- trying to read from done chan");
    done->Wait();
    LOG("-- reading from done chan successful");
    acq->applied = true;
  }
  updateState(kIdle, {});
  return {};
}

base::Error Controller::Reset() {
  std::unique_lock lock(stateLock_);
  if (state_.Value == kRunning) return base::Error::New("cannot Reset a non-existing error");
  if (state_.Value == kError) updateState(kIdle, {});
  return {};
}

void Controller::releaseBuffers(andor3sdk::Andor3SDK& camera, std::vector<Bytes>& buffers) {
  if (buffers.empty()) return;
  if (auto err = camera.FlushBuffers()) {
    // Freeing them now would let the camera write into freed memory.
    std::lock_guard lock(keptMutex_);
    for (auto& b : buffers) keptBuffers_.push_back(std::move(b));
    LOG("could not flush the camera's buffer queue ({}); keeping {} bytes of frame buffers alive", err,
        totalBytes(keptBuffers_));
  }
  buffers.clear();
}

base::Error Controller::Arm() {
  auto camera = handle();
  if (!camera) return base::Error::New("andor3 not opened");

  std::unique_lock lock(stateLock_);
  for (;;) {
    if (state_.Value == kRunning) return base::Error::New("already running");
    if (state_.Value == kError) return base::Error::New("state is in error");
    // A Stop that found the previous loop ending by itself returned before
    // that loop's clean-up finished. Wait for it without the lock: a loop
    // that failed takes the lock before its clean-up.
    std::shared_ptr<Acquisition> previous = acquisition_;
    if (!previous || previous->ended.Fired()) break;
    lock.unlock();
    previous->ended.Wait();
    lock.lock();
  }

  auto encoding = camera->GetEnumString("PixelEncoding");
  if (!encoding) return base::Wrapf(encoding.error(), "could not get PixelEncoding");
  if (*encoding == "Mono12Packed") return base::Error::New("pixel encoding 'Mono12Packed' is not allowed (not tested and verified)");

  if (auto err = sender_->IsReady()) return base::Wrapf(err, "could not arm");

  statsFrameNumberReport_ = NewReport("frame");
  statsTimestampReport_ = NewReport("times");
  auto acq = std::make_shared<Acquisition>();
  acq->camera = camera;
  acq->sender = sender_;
  acq->timeout = Timeout.load();

  auto readInt = [&](std::string_view feature, std::int64_t& out) -> base::Error {
    auto v = camera->GetInt(feature);
    if (!v) return base::Wrapf(v.error(), "could not get {}", feature);
    out = *v;
    return {};
  };
  std::int64_t imageSize = 0;
  if (auto err = readInt("SensorWidth", acq->width)) return err;
  if (auto err = readInt("SensorHeight", acq->height)) return err;
  if (auto err = readInt("AOIStride", acq->stride)) return err;
  if (auto err = readInt("ImageSizeBytes", imageSize)) return err;
  auto bytesPerPixel = camera->GetFloat("BytesPerPixel");
  if (!bytesPerPixel) return base::Wrapf(bytesPerPixel.error(), "could not get BytesPerPixel");
  const double bpp = *bytesPerPixel;
  acq->bytesPerPixel = std::isfinite(bpp) && bpp > -1e15 && bpp < 1e15 ? static_cast<std::int64_t>(bpp) : -1;
  if (auto err = readInt("FrameCount", acq->frameCount)) return err;

  // Frames are described as full-sensor frames; a smaller area of interest
  // would deliver buffers that do not match that description.
  std::int64_t aoi[2] = {acq->width, acq->height};
  const std::string_view aoiFeatures[2] = {"AOIWidth", "AOIHeight"};
  for (int i = 0; i < 2; ++i) {
    auto implemented = camera->IsImplemented(aoiFeatures[i]);
    if (!implemented) return base::Wrapf(implemented.error(), "could not get {}", aoiFeatures[i]);
    if (*implemented) {
      if (auto err = readInt(aoiFeatures[i], aoi[i])) return err;
    }
  }
  if (aoi[0] != acq->width || aoi[1] != acq->height) {
    return base::Errorf("area of interest {}x{} differs from the sensor {}x{}; only full-sensor frames can be streamed",
                        aoi[0], aoi[1], acq->width, acq->height);
  }
  if (imageSize <= 0 || imageSize > kMaxImageSize) {
    return base::Errorf("image size of {} bytes cannot be handed to the camera (must be 1 to {} bytes)", imageSize,
                        kMaxImageSize);
  }

  {
    // Buffers kept after a failed flush are still lent to the camera; a
    // flush that succeeds now releases them.
    std::vector<Bytes> kept;
    {
      std::lock_guard keptLock(keptMutex_);
      kept.swap(keptBuffers_);
    }
    releaseBuffers(*camera, kept);
  }

  for (int i = 0; i < 2; ++i) {
    acq->queuedBuffers.emplace_back(static_cast<std::size_t>(imageSize));
    (void)camera->QueueBuffer(acq->queuedBuffers.back());
  }

  if (auto err = camera->Command("AcquisitionStart")) {
    releaseBuffers(*camera, acq->queuedBuffers);
    return base::Wrapf(err, "could not command detector to start acquisition");
  }

  auto started = std::make_shared<base::OneShot>();
  try {
    std::thread(&Controller::acquireData, this, acq, started).detach();
  } catch (const std::system_error& e) {
    (void)camera->Command("AcquisitionStop");
    releaseBuffers(*camera, acq->queuedBuffers);
    return base::Errorf("could not start the acquisition loop: {}", e.what());
  }
  acquisition_ = acq;
  started->Wait();
  updateState(kRunning, {});
  return {};
}

void Controller::endBySelf(Acquisition& acq, stateKey value, base::Error err) {
  acq.outcome = lumrake::andor3::State{value, std::move(err)};
  acq.stopChan.Close();
}

void Controller::acquireData(std::shared_ptr<Acquisition> acq, std::shared_ptr<base::OneShot> started) {
  auto& camera = *acq->camera;
  const std::int64_t packedRow = acq->width * acq->bytesPerPixel;
  std::int64_t frameNumber = 1;
  bool first = true;

  // A failure: the state changes before the clean-up.
  auto fail = [&](base::Error err) {
    endBySelf(*acq, kError, std::move(err));
    updateStateSafe(*acq);
    cleanUp(*acq);
  };

  // Padded rows are packed straight out of the camera's buffer, so a frame
  // costs one copy either way. A failure of the packing is told apart from
  // one of the wait by this flag, not by the error.
  const bool padded = acq->stride != packedRow;
  bool packingFailed = false;
  const andor3sdk::Andor3SDK::CopyOut pack = [&](std::span<const std::uint8_t> buffer) {
    auto packed = removePadding(buffer, acq->width, acq->height, acq->stride, acq->bytesPerPixel);
    packingFailed = !packed;
    return packed;
  };

  bool cameraStoppedSeen = false;

  for (;;) {
    if (auto request = acq->stopChan.TryReceive()) {
      LOG("stopped by stopChan");
      cleanUp(*acq);
      request->done->Fire();
      break;
    }
    if (first) {
      first = false;
      started->Fire();
    }

    packingFailed = false;
    auto frame = padded ? camera.WaitBuffer(acq->timeout, pack) : camera.WaitBuffer(acq->timeout);
    if (!frame) {
      if (packingFailed) {
        LOG("error when removing row padding: {}", frame.error());
        fail(frame.error());
        break;
      }
      if (base::Is(frame.error(), andor3sdk::ErrTimedOut)) {
        base::Error notReady = acq->sender->IsReady();
        if (notReady) {
          LOG("receiver disconnected: {}", notReady);
          fail(notReady);
          break;
        }
        if (base::Error lost = seriesCutShort(camera, frameNumber - 1, acq->frameCount, cameraStoppedSeen)) {
          LOG("frames lost: {}", lost);
          fail(lost);
          break;
        }
        continue;
      }
      LOG("unexpected error when waiting for data: {}", frame.error());
      fail(frame.error());
      break;
    }

    cameraStoppedSeen = false;
    Bytes data = std::move(*frame);
    if (lz4Compression_.load()) {
      auto compressed = compress(data);
      if (!compressed) {
        LOG("error when compressing data: {}", compressed.error());
        fail(compressed.error());
        break;
      }
      data = std::move(*compressed);
    }

    if (auto err = sendMessage(*acq, std::move(data), frameNumber, acq->width, acq->height)) {
      LOG("error when sending message: {}", err);
      fail(err);
      break;
    }

    if (frameNumber == acq->frameCount) {
      LOG("frame count ({}) reached, stopping", acq->frameCount);
      endBySelf(*acq, kIdle, {});
      cleanUp(*acq);
      updateStateSafe(*acq);
      break;
    }
    ++frameNumber;
  }
  acq->finished.Fire();
}

base::Result<Bytes> Controller::compress(const Bytes& data) {
  const auto snapshot = detectorConfig_.Load();
  if (!snapshot->pixelEncoding) return base::Fail(base::Errorf("no value for key {} in detector config", "PixelEncoding"));
  const base::Json& encoding = *snapshot->pixelEncoding;
  const std::int64_t size = encoding.is_string() ? elementSize(encoding.get_ref<const std::string&>()) : 0;
  if (size == 0) return base::Fail(base::Errorf("unknown {}: {}", "PixelEncoding", base::FormatJsonValue(encoding)));

  auto compressed = bitshuffle::CompressLZ4(data, size, 0);
  if (!compressed) return compressed;
  const double rate =
      (1.0 - static_cast<double>(compressed->size()) / static_cast<double>(data.size())) * 100.0;
  LOG("Raw: {}, Compressed: {}, Rate: {:.2f}%\n", data.size(), compressed->size(), rate);
  return compressed;
}

base::Error Controller::sendMessage(Acquisition& acq, Bytes data, std::int64_t frameNumber, std::int64_t width,
                                    std::int64_t height) {
  orvaneMessage message;
  message.Meta.FrameNumber = frameNumber;
  imageMeta meta;
  meta.width = width;
  meta.height = height;
  meta.lz4Compression = lz4Compression_.load();
  message.Meta.UserImageAppendix = currentUserImageAppendix_.Load();

  auto clock = acq.camera->GetInt("TimestampClock");
  if (!clock) return base::Wrapf(clock.error(), "could not send message");
  auto frequency = acq.camera->GetInt("TimestampClockFrequency");
  if (!frequency) return base::Wrapf(frequency.error(), "could not send message");

  const double micros = static_cast<double>(*clock) / static_cast<double>(*frequency) * 1e6;
  // A clock without a frequency gives no time rather than an undefined conversion.
  meta.timestampClock = std::isfinite(micros) && std::fabs(micros) < 9.2e18 ? static_cast<std::int64_t>(micros) : 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  meta.timestampSystem = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000;

  if (statsLastFrameNumber_ == -1 || frameNumber < statsLastFrameNumber_) {
    statsFrameNumberReport_.Reset();
    statsTimestampReport_.Reset();
    statsFrameCount_ = 0;
  }
  statsLastFrameNumber_ = frameNumber;
  statsFrameNumberReport_.Add(frameNumber);
  statsTimestampReport_.Add(meta.timestampClock);
  if (statsFrameCount_ > 0) {
    LOG("{:>5}. {} | {}", statsFrameCount_, statsFrameNumberReport_.Text(), statsTimestampReport_.Text());
  }
  ++statsFrameCount_;

  message.Meta.ImageMeta = meta;
  message.Meta.ReceiverConfig = receiverConfig_.Load();
  message.Meta.DetectorConfig = detectorConfig_.Load();
  message.Data = std::make_shared<const Bytes>(std::move(data));
  if (auto err = acq.sender->Send(message)) return base::Wrapf(err, "sender could not send frame message");
  return {};
}

base::Error Controller::sendCloseMessage(streamer::Sender& sender) {
  const orvaneMessage message;
  if (auto err = sender.Send(message)) return base::Wrapf(err, "sender could not send close message");
  return {};
}

void Controller::cleanUp(Acquisition& acq) {
  if (acq.camera) {
    (void)acq.camera->Command("AcquisitionStop");
    releaseBuffers(*acq.camera, acq.queuedBuffers);
  }
  if (auto err = sendCloseMessage(*acq.sender)) LOG("could not send close message: {}", err);
  statsFrameCount_ = 0;
  acq.stopChan.Close();
  acq.ended.Fire();
}

}  // namespace lumrake::andor3
