#include "streamer/andor3/andor3.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "bitshuffle/lz4.hpp"
#include "streamer/andor3/config_engine.hpp"
#include "streamer/andor3/padding.hpp"

namespace lumrake::andor3 {

namespace {

// Compressed-frame buffers made at Arm beyond the camera's: a stream's start
// holds more frames in flight than its steady state (measured at full
// frame, 150 frames/s, 2 cores: 10 to 14 in the first 30 frames while the
// connection and the receiver warm up, then 1 or 2).
constexpr std::size_t kInFlightAtStart = 8;

// The vendor's buffer queue takes the size as an int.
constexpr std::int64_t kMaxImageSize = 2147483647;

// The geometry's whole-number features, in the order they are read.
constexpr std::pair<std::string_view, std::int64_t Geometry::*> kGeometryInts[] = {
    {"SensorWidth", &Geometry::width},
    {"SensorHeight", &Geometry::height},
    {"AOIStride", &Geometry::stride},
    {"ImageSizeBytes", &Geometry::imageSize}};

// The end-of-series message of acq, after its loop has ended: with series
// messages its series' id and counts (as GET /statistics gives them).
base::Error sendCloseMessage(Acquisition& acq) {
  SeriesMessage message;
  if (const std::optional<SeriesMessage>& start = acq.Start()) {
    message.seriesId = start->seriesId;
    message.counts = SeriesCounts{.framesSent = acq.Counters().framesSent,
                                  .framesLost = acq.LossDetection() ? std::optional(acq.FramesLost()) : std::nullopt,
                                  .framesSentTo = acq.FramesSentTo()};
  }
  if (auto err = acq.Sender().Send(message)) return base::Wrapf(err, "sender could not send close message");
  return {};
}

}  // namespace

Controller::Controller(std::shared_ptr<streamer::Sender> sender, ControllerOptions options)
    : options_(options),
      sender_(std::move(sender)),
      detectorConfig_(MakeDetectorPiece({})),
      receiverConfig_(MakeReceiverPiece(std::nullopt)),
      currentUserImageAppendix_(MakeAppendixPiece("")) {}

Controller::~Controller() {
  // In ERROR there is nothing to stop; any other refusal cannot happen here.
  (void)Stop();
  std::shared_ptr<Acquisition> acq;
  {
    base::ReaderLock lock(stateLock_);
    acq = acquisition_;
  }
  if (acq) acq->Ended().Wait();
}

std::shared_ptr<andor3sdk::Andor3SDK> Controller::handle() {
  base::MutexLock lock(handleMutex_);
  return andor3Handle_;
}

// Not analysed: clang cannot follow a scoped lock passed by reference. It
// holds stateLock_ on entry and on return, as its REQUIRES_SHARED says; only
// in between, while it waits, does it let go.
template <typename Lock>
bool Controller::previousEnded(Lock& lock) NO_THREAD_SAFETY_ANALYSIS {
  // A loop that failed publishes ERROR before its clean-up, so after a
  // Reset its clean-up may still run (and may still be stopping the camera,
  // which refuses new settings and a new start until it has stopped).
  std::shared_ptr<Acquisition> previous = acquisition_;
  if (!previous || previous->Ended().Fired()) return true;
  lock.Unlock();
  previous->Ended().Wait();
  lock.Lock();
  return false;
}

base::Error Controller::Open() {
  if (auto err = andor3sdk::InitialiseLibrary()) return base::Wrapf(err, "could not initialise Andor SDK");
  auto count = andor3sdk::DeviceCount();
  if (!count) return base::Wrapf(count.error(), "could not get device count");
  if (*count == 0) return base::Errorf("no device present (device count: {})", *count);

  auto opened = andor3sdk::Open(0);
  if (opened.err) return base::Wrapf(opened.err, "could not open handle to Andor SDK");
  {
    base::MutexLock lock(handleMutex_);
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
    base::ReaderLock lock(stateLock_);
    if (state_.name == kRunning) return base::Error::New("cannot close while running");
    acq = acquisition_;
  }
  if (acq) acq->Ended().Wait();
  std::shared_ptr<andor3sdk::Andor3SDK> camera;
  {
    base::MutexLock lock(handleMutex_);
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
  base::ReaderLock lock(stateLock_);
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
  base::MutexLock configureLock(configureMutex_);
  base::ReaderLock lock(stateLock_);
  for (;;) {
    if (state_.name == kRunning) return base::Error::New("cannot configure while running");
    if (state_.name == kError) return base::Error::New("cannot configure while in error");
    if (previousEnded(lock)) break;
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
    base::ReaderLock lock(stateLock_);
    acq = acquisition_;
  }
  andor3::Statistics out;
  out.seriesMessages = options_.seriesMessages;
  if (!acq) return out;
  if (const std::optional<SeriesMessage>& start = acq->Start()) {
    out.series = SeriesIdentity{start->seriesId.value_or(0), start->start ? start->start->uniqueId : std::string()};
  }
  const AcquisitionCounters c = acq->Counters();
  out.running = c.running;
  out.framesSent = c.framesSent;
  out.framesLost = c.framesLost;
  out.bytesSent = c.bytesSent;
  out.started = acq->Started();
  out.durationSeconds = static_cast<double>(c.durationNanos) / 1e9;
  out.sendWaitSeconds = static_cast<double>(c.sendWaitNanos) / 1e9;
  if (acq->Compressing()) {
    out.compressionRatio =
        out.bytesSent > 0 ? static_cast<double>(c.uncompressedBytes) / static_cast<double>(out.bytesSent) : 0.0;
  }
  return out;
}

LifetimeCounters Controller::Lifetime() {
  base::ReaderLock lock(stateLock_);
  LifetimeCounters out = ended_;
  if (acquisition_ && !latestCounted_) {
    const AcquisitionCounters c = acquisition_->Counters();
    out.framesSent += c.framesSent;
    out.framesLost += acquisition_->LossDetection() ? c.framesLost : 0;
    out.bytesSent += c.bytesSent;
    out.sendWaitNanos += c.sendWaitNanos;
  }
  return out;
}

void Controller::countEnded(const Acquisition& acq, bool failed, End how) {
  if (latestCounted_) return;
  latestCounted_ = true;
  const AcquisitionCounters c = acq.Counters();
  ended_.framesSent += c.framesSent;
  ended_.framesLost += acq.LossDetection() ? c.framesLost : 0;
  ended_.bytesSent += c.bytesSent;
  ended_.sendWaitNanos += c.sendWaitNanos;
  if (failed) {
    ++ended_.acquisitionsFailed;
  } else if (how == End::Completed) {
    ++ended_.acquisitionsCompleted;
  } else {
    ++ended_.acquisitionsStopped;
  }
}

base::Error Controller::Stop() {
  std::shared_ptr<Acquisition> acq;
  {
    base::ReaderLock lock(stateLock_);
    if (state_.name == kIdle) return {};
    if (state_.name == kError) return base::Error::New("in error state, must call Reset");
    acq = acquisition_;
  }
  // RUNNING always has its acquisition; it stays RUNNING until the loop's
  // end, which this waits for without the state lock.
  End expected = End::None;
  if (acq->RequestStop(expected)) {
    LOG("-- writing to stop chan");
    LOG("-- trying to read from done chan");
    acq->Ended().Wait();
    LOG("-- reading from done chan successful");
    return {};
  }
  if (expected != End::StopRequested) {
    LOG("-- acquisition already ending by itself ({}), stop request not needed",
        expected == End::Failed ? kError : kIdle);
  }
  acq->Ended().Wait();
  return {};
}

base::Error Controller::Reset() {
  base::WriterLock lock(stateLock_);
  if (state_.name == kRunning) return base::Error::New("cannot Reset a non-existing error");
  if (state_.name != kError) return {};
  // A failed loop publishes ERROR before its clean-up. IDLE means the camera
  // has stopped and the end-of-series message is out (else a receiver that
  // connects after the Reset would get the failed acquisition's end as its
  // first message), so wait for the clean-up, without the lock.
  if (!previousEnded(lock) && state_.name != kError) return {};  // another Reset came first
  updateState(kIdle, {});
  return {};
}

base::Result<Geometry> Controller::readGeometry(andor3sdk::Andor3SDK& camera) {
  Geometry g;
  for (const auto& [feature, member] : kGeometryInts) {
    auto v = camera.GetInt(feature);
    if (!v) return base::Fail(base::Wrapf(v.error(), "could not get {}", feature));
    g.*member = *v;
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

FrameFormat Controller::frameFormat(const Geometry& g) {
  FrameFormat format;
  format.compressing = lz4Compression_.load();
  auto packed = packedSize(g.width, g.height, g.stride, g.bytesPerPixel);
  // A geometry without a packed size fails the first frame with its reason.
  format.frameBytes = packed ? static_cast<std::size_t>(*packed) : 0;
  const auto snapshot = detectorConfig_.Load();
  if (!snapshot->pixelEncoding) {
    format.elementSize = base::Fail(base::Errorf("no value for key {} in detector config", "PixelEncoding"));
    return format;
  }
  const base::Json& encoding = *snapshot->pixelEncoding;
  if (encoding.is_string()) format.pixelEncoding = encoding.get<std::string>();
  const std::int64_t size = encoding.is_string() ? ElementSize(format.pixelEncoding) : 0;
  if (size == 0) {
    format.elementSize = base::Fail(base::Errorf("unknown {}: {}", "PixelEncoding", base::FormatJsonValue(encoding)));
  } else {
    format.elementSize = size;
  }
  return format;
}

void Controller::prepareAhead() {
  {
    base::ReaderLock lock(stateLock_);
    if (state_.name != kIdle) return;
  }
  // The geometry as the last configuration read it: no camera call here.
  // Should the camera say otherwise at Arm, Arm prepares them again.
  const auto snapshot = detectorConfig_.Load();
  Geometry g;
  for (const auto& [feature, member] : kGeometryInts) {
    const auto value = snapshot->config.Get(feature);
    if (!value || !value->is_number_integer()) return;
    g.*member = value->get<std::int64_t>();
  }
  const auto bytesPerPixel = snapshot->config.Get("BytesPerPixel");
  if (!bytesPerPixel || !bytesPerPixel->is_number()) return;
  const double bpp = bytesPerPixel->get<double>();
  if (!(bpp >= 1 && bpp <= 8)) return;
  g.bytesPerPixel = static_cast<std::int64_t>(bpp);
  if (g.imageSize <= 0 || g.imageSize > kMaxImageSize) return;
  if (base::Error err = preparePools(frameFormat(g), g.imageSize, false)) {
    LOG("could not make the frame buffers before arming: {}", err);
  }
}

base::Result<SeriesSetup> Controller::frameTimes(andor3sdk::Andor3SDK& camera) {
  SeriesSetup setup;
  // As a receiver reads the detector configuration of the headers: time
  // stamps with "MetadataEnable", unless "MetadataTimestamp" is off.
  const auto snapshot = detectorConfig_.Load();
  const std::optional<base::Json> metadata = snapshot->config.Get("MetadataEnable");
  const std::optional<base::Json> stamps = snapshot->config.Get("MetadataTimestamp");
  if (!metadata || *metadata != true || (stamps && *stamps == false)) return setup;
  auto frequency = camera.GetInt("TimestampClockFrequency");
  if (!frequency) return base::Fail(base::Wrapf(frequency.error(), "could not get TimestampClockFrequency"));
  if (*frequency <= 0) {
    return base::Fail(
        base::Errorf("TimestampClockFrequency is {}: the frames' time stamps cannot be told in time", *frequency));
  }
  setup.clockFrequency = *frequency;
  // Frames a trigger sets off come at no fixed period: their gaps tell nothing.
  const std::optional<base::Json> trigger = snapshot->config.Get("TriggerMode");
  if (trigger && *trigger != "Internal") return setup;
  auto rate = camera.GetFloat("FrameRate");
  if (!rate) return base::Fail(base::Wrapf(rate.error(), "could not get FrameRate"));
  if (std::isfinite(*rate) && *rate > 0) setup.periodTicks = static_cast<double>(*frequency) / *rate;
  return setup;
}

SeriesMessage Controller::startMessage(SeriesIdentity identity, const Geometry& g, const FrameFormat& format) {
  SeriesMessage message;
  const auto detector = detectorConfig_.Load();
  const std::optional<base::Json> mode = detector->config.Get("CycleMode");
  message.seriesId = identity.id;
  message.start = SeriesStart{.uniqueId = std::move(identity.uniqueId),
                              // Only a Fixed series ends at its frame count by itself.
                              .frameCount = mode && *mode == "Fixed" ? std::max<std::int64_t>(g.frameCount, 0) : 0,
                              .width = g.width,
                              .height = g.height,
                              .encoding = format.pixelEncoding,
                              .elementSize = ElementSize(format.pixelEncoding),
                              .lz4Compression = format.compressing};
  message.pieces.receiverConfig = receiverConfig_.Load();
  message.pieces.detectorConfig = detector;
  message.pieces.userImageAppendix = currentUserImageAppendix_.Load();
  return message;
}

base::Error Controller::Arm() {
  auto camera = handle();
  if (!camera) return base::Error::New("andor3 not opened");

  // One Arm at a time: the buffers readied below must not be replaced by a
  // second Arm while the first lends them.
  base::MutexLock arming(armMutex_);
  // The frame buffers for this frame size, made (the first time: seconds
  // for a large budget) before the state lock, so GET /state answers
  // meanwhile. Under the lock below the same call finds them ready.
  prepareAhead();

  base::WriterLock lock(stateLock_);
  for (;;) {
    if (state_.name == kRunning) return base::Error::New("already running");
    if (state_.name == kError) return base::Error::New("state is in error");
    if (previousEnded(lock)) break;
  }

  auto encoding = camera->GetEnumString("PixelEncoding");
  if (!encoding) return base::Wrapf(encoding.error(), "could not get PixelEncoding");
  if (*encoding == "Mono12Packed")
    return base::Error::New("pixel encoding 'Mono12Packed' is not allowed (not tested and verified)");

  if (auto err = sender_->IsReady()) return base::Wrapf(err, "could not arm");

  auto geometry = readGeometry(*camera);
  if (!geometry) return geometry.error();
  const Geometry g = *geometry;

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
    if (auto err = CameraLending::StopCamera(*camera)) {
      return base::Wrapf(err, "could not stop the camera's earlier acquisition");
    }
  }
  if (auto err = lending_.FlushKept(*camera, g.imageSize)) return err;

  FrameFormat format = frameFormat(g);
  base::Result<SeriesSetup> series = frameTimes(*camera);
  if (!series) return series.error();
  if (auto err = preparePools(format, g.imageSize, true)) return err;

  CameraLoan loan;
  if (auto err = lending_.Lend(*camera, loan)) return err;
  lending_.EnableLossDetection(*camera, loan);

  if (options_.seriesMessages) series->start = startMessage(seriesIds_.Next(), g, format);
  series->fanout = options_.fanout;
  // The id of an Arm that fails from here on never went out: the next takes it.
  const auto giveBackId = [&](const Acquisition& failed) {
    if (failed.Start()) seriesIds_.GiveBack(failed.Start()->seriesId.value_or(0));
  };
  auto acq = std::make_shared<Acquisition>(
      camera, sender_, g, options_.timeout, std::move(format),
      FrameMemory{&lending_.Buffers(), &compressedPool_, &compressor_},
      HeaderSources{&receiverConfig_, &detectorConfig_, &currentUserImageAppendix_}, std::move(*series),
      std::move(loan), [this](Acquisition& ended, End how, base::Error err) { finish(ended, how, std::move(err)); });
  if (auto err = camera->Command("AcquisitionStart")) {
    lending_.Withdraw(*camera, acq->Loan());
    giveBackId(*acq);
    return base::Wrapf(err, "could not command detector to start acquisition");
  }

  try {
    std::thread([acq] { acq->Run(); }).detach();
  } catch (const std::system_error& e) {
    if (auto err = CameraLending::StopCamera(*camera)) {
      LOG("could not stop the camera after the loop failed to start: {}", err);
    }
    lending_.Withdraw(*camera, acq->Loan());
    giveBackId(*acq);
    return base::Errorf("could not start the acquisition loop: {}", e.what());
  }
  acquisition_ = acq;
  latestCounted_ = false;
  acq->LoopRunning().Wait();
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
// The lifetime counters take the acquisition's once the camera can no
// longer count into it. Stop waits for Ended(), fired last.
void Controller::finish(Acquisition& acq, End how, base::Error err) {
  if (how == End::Failed) {
    {
      base::WriterLock lock(stateLock_);
      updateState(kError, std::move(err));
    }
    // The acquisition has already failed with its first cause.
    if (base::Error later = cleanUp(acq)) LOG("clean-up after the failure: {}", later);
    acq.CompareLossDetectors();
    acq.LogSummary();
    base::WriterLock lock(stateLock_);
    countEnded(acq, true, how);
  } else {
    base::Error failed = cleanUp(acq);
    acq.CompareLossDetectors();
    acq.LogSummary();
    base::WriterLock lock(stateLock_);
    countEnded(acq, static_cast<bool>(failed), how);
    if (failed) {
      updateState(kError, std::move(failed));
    } else {
      updateState(kIdle, {});
    }
  }
  acq.Ended().Fire();
}

std::size_t LentBuffers(std::int64_t budget, std::int64_t imageSize, int cameraBuffers) {
  const auto fewest = static_cast<std::size_t>(std::max(1, cameraBuffers));
  const std::int64_t fit = imageSize > 0 ? std::max<std::int64_t>(budget, 0) / imageSize : 0;
  return std::max(fewest, std::min(static_cast<std::size_t>(fit), kMaxLentBuffers));
}

base::Error Controller::preparePools(const FrameFormat& format, std::int64_t imageSize, bool scratch) {
  const std::int64_t budget = std::max<std::int64_t>(1, options_.sendQueueBytes);
  if (!format.compressing) {
    if (auto err = lending_.Prepare(imageSize, LentBuffers(budget, imageSize, options_.cameraBuffers))) return err;
    // No compressed frames this time: give their memory back.
    return compressedPool_.Prepare(0, 0, 0);
  }
  // A quarter of the budget for the camera, the rest for compressed frames.
  const std::size_t lent = LentBuffers(budget / 4, imageSize, options_.cameraBuffers);
  if (auto err = lending_.Prepare(imageSize, lent)) return err;
  const std::int64_t rest = std::max<std::int64_t>(1, budget - static_cast<std::int64_t>(lent) * imageSize);
  // An unknown element size fails the first frame; the pools are readied as
  // for single bytes meanwhile.
  const std::int64_t element = std::max<std::int64_t>(1, format.elementSize ? *format.elementSize : 1);
  auto bound = bitshuffle::CompressLZ4Bound(static_cast<std::int64_t>(format.frameBytes), element, 0);
  // A size the compressor refuses fails the first frame with its reason.
  const std::size_t compressedBytes = bound ? static_cast<std::size_t>(*bound) : 0;
  if (bound && scratch) {
    // The compressor's working space, written now rather than on the first
    // frame; it accepts every size the bound did.
    if (auto err = compressor_.Prepare(format.frameBytes, element)) return err;
  }
  // The buffers out at once: those in the send queue (at least one, however
  // large) and those being compressed (never fewer: frames still
  // compressing must never wait for a buffer), and one more the frame
  // keeper may hold while it copies one.
  const std::size_t queued =
      compressedBytes > 0
          ? static_cast<std::size_t>(std::max<std::int64_t>(1, rest / static_cast<std::int64_t>(compressedBytes)))
          : 1;
  const std::size_t most = std::max(queued, compressor_.Capacity()) + 2;
  return compressedPool_.Prepare(compressedBytes, std::min(most, lent + kInFlightAtStart), most);
}

base::Error Controller::cleanUp(Acquisition& acq) {
  base::Error failed;
  if (base::Error err = CameraLending::StopCamera(acq.Camera())) {
    LOG("could not stop the camera: {}", err);
    failed = err;
  }
  lending_.Withdraw(acq.Camera(), acq.Loan());
  if (auto err = sendCloseMessage(acq)) {
    LOG("could not send close message: {}", err);
    if (!failed && streamer::IsReceiverError(err)) failed = err;
  }
  return failed;
}

}  // namespace lumrake::andor3
