#include "streamer/andor3/acquisition.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "bitshuffle/lz4.hpp"
#include "streamer/andor3/padding.hpp"

namespace lumrake::andor3 {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for a free frame buffer lasts before the loop looks at
// stop requests and the receiver again; as long as one wait of a send.
constexpr std::chrono::milliseconds kBufferWaitSlice{20};

// A camera wait that times out long before its timeout (a library that
// fails at once) is retried after this pause, not at once: the loop must
// not spin a core while the camera gives nothing.
constexpr std::chrono::milliseconds kImmediateFailurePause{10};

// The camera wait while frames are compressing: short, so that they go out
// soon after they are done even when no further frame comes.
constexpr std::chrono::milliseconds kCompressingWait{2};

std::int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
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

PageFaults ThreadPageFaults() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return {};
  return {usage.ru_minflt, usage.ru_majflt};
}

std::int64_t ElementSize(std::string_view encoding) {
  if (encoding == "Mono8" || encoding == "Mono12Packed") return 1;
  if (encoding == "Mono12" || encoding == "Mono16") return 2;
  if (encoding == "Mono32") return 4;
  return 0;
}

Acquisition::Acquisition(std::shared_ptr<andor3sdk::Andor3SDK> camera, std::shared_ptr<streamer::Sender> sender,
                         Geometry geometry, std::chrono::nanoseconds timeout, FrameFormat format, FrameMemory memory,
                         HeaderSources header, SeriesSetup series, CameraLoan loan, EndCallback onEnd)
    : camera_(std::move(camera)),
      sender_(std::move(sender)),
      geometry_(geometry),
      timeout_(timeout),
      format_(std::move(format)),
      memory_(memory),
      header_(header),
      series_(std::move(series)),
      loan_(std::move(loan)),
      onEnd_(std::move(onEnd)),
      started_(std::chrono::system_clock::now()),
      startedSteady_(Clock::now()),
      tickGaps_(series_.clockFrequency > 0 ? series_.periodTicks : 0) {
  if (series_.start && series_.fanout.receivers > 1) {
    framesSentTo_.assign(static_cast<std::size_t>(series_.fanout.receivers), 0);
  }
}

std::int64_t Acquisition::FramesLost() const {
  if (durationNanos_.load() >= 0 && endedAs_.load() == End::StopRequested) return lostAtStop_.load();
  return lostSoFar();
}

bool Acquisition::RequestStop(End& already) {
  already = End::None;
  return ending_.compare_exchange_strong(already, End::StopRequested);
}

AcquisitionCounters Acquisition::Counters() const {
  AcquisitionCounters c;
  c.durationNanos = durationNanos_.load();
  c.running = c.durationNanos < 0;
  c.framesSent = framesSent_.load();
  c.framesLost = FramesLost();
  c.bytesSent = bytesSent_.load();
  c.uncompressedBytes = uncompressedBytes_.load();
  c.sendWaitNanos = sendWaitNanos_.load();
  if (c.durationNanos < 0) c.durationNanos = nanosSince(startedSteady_);
  return c;
}

void Acquisition::Run() {
  auto& camera = *camera_;
  CameraBuffers& buffers = *memory_.buffers;
  const Geometry& g = geometry_;
  std::int64_t frameNumber = 1;
  // The buffer in the loop's hands until it passes it on.
  std::optional<std::size_t> held;
  // Every way out of the loop: the buffer it holds goes back first, since
  // nothing of the acquisition may be touched once end() has returned (the
  // controller, and with it the buffers, may be gone by then; so no guard
  // that gives it back on leaving the scope).
  const auto leave = [&](End how, base::Error err) {
    if (held) buffers.GiveBack(*std::exchange(held, std::nullopt));
    end(how, std::move(err));
  };
  const auto stopOrFail = [&](const base::Error& err) {
    if (base::Is(err, streamer::ErrSendAbandoned)) return leave(End::StopRequested, {});
    return leave(End::Failed, err);
  };

  if (format_.compressing) pending_.resize(memory_.compressor->Capacity());
  faultsAtStart_ = ThreadPageFaults();
  loopRunning_.Fire();
  if (base::Error err = sendStart()) return stopOrFail(err);
  for (;;) {
    if (stopRequested()) return leave(End::StopRequested, {});

    // Buffers the stream has let go of go back to the camera before the
    // wait: this thread alone queues them while the loop runs.
    if (auto queued = buffers.QueueFree(camera); !queued) {
      LOG("unexpected error when waiting for data: {}", queued.error());
      return leave(End::Failed, queued.error());
    }
    if (buffers.WithCamera() == 0) {
      // The buffers of frames still compressing come back only when the
      // loop sends those frames: the oldest is awaited and sent.
      if (pendingCount_ > 0) {
        if (auto ending = sendCompressed(Drain::First)) return leave(ending->how, std::move(ending->err));
        continue;
      }
      // Every buffer is in the stream's hands: the receiver is a whole
      // budget behind, and the camera loses frames until one comes back.
      if (base::Error err = waitForBuffer()) return stopOrFail(err);
      continue;
    }

    // Compressed frames that are done go out before the next wait; while
    // some are still compressing, the wait is short so they are not held
    // back by a camera that sends nothing more.
    if (auto ending = sendCompressed(Drain::Ready)) return leave(ending->how, std::move(ending->err));
    const std::chrono::nanoseconds waitFor =
        pendingCount_ > 0 ? std::min<std::chrono::nanoseconds>(kCompressingWait, timeout_) : timeout_;
    const auto waitStart = Clock::now();
    auto waited = camera.WaitFilled(waitFor);
    logLosses();
    if (!waited) {
      if (base::Is(waited.error(), andor3sdk::ErrTimedOut)) {
        if (base::Error notReady = sender_->IsReady()) {
          LOG("receiver disconnected: {}", notReady);
          return leave(End::Failed, notReady);
        }
        if (base::Error lost = seriesCutShort(camera, frameNumber - 1, g.frameCount, cameraStoppedSeen_)) {
          if (loan_.lossDetection) {
            lost = base::Errorf("{}: {} frames lost at the camera", lost.message(), loan_.framesLost->Total());
          }
          LOG("frames lost: {}", lost);
          return leave(End::Failed, lost);
        }
        if (Clock::now() - waitStart < waitFor / 2) {
          std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kImmediateFailurePause, waitFor));
        }
        continue;
      }
      LOG("unexpected error when waiting for data: {}", waited.error());
      return leave(End::Failed, waited.error());
    }
    auto index = buffers.Filled(*waited);
    if (!index) {
      LOG("unexpected error when waiting for data: {}", index.error());
      return leave(End::Failed, index.error());
    }
    held = *index;
    taken_ = frameNumber;
    cameraStoppedSeen_ = false;
    // The metadata lie after the rows, which packing may move.
    const std::optional<std::int64_t> frameTime =
        series_.clockFrequency > 0 ? readFrameTime(*waited, frameNumber) : std::nullopt;

    // A frame is exactly its rows: the row padding goes (the rows move to
    // the start of the buffer) and anything after the rows (metadata
    // blocks) stays behind.
    auto packed = removePaddingInPlace(*waited, g.width, g.height, g.stride, g.bytesPerPixel);
    if (!packed) {
      LOG("error when removing row padding: {}", packed.error());
      return leave(End::Failed, packed.error());
    }
    const std::span<const std::uint8_t> rows = waited->first(static_cast<std::size_t>(*packed));

    if (format_.compressing) {
      // Compressed on a worker while the loop waits for the next frame;
      // sent in order once done.
      if (!format_.elementSize) {
        LOG("error when compressing data: {}", format_.elementSize.error());
        return leave(End::Failed, format_.elementSize.error());
      }
      auto out = takeBuffer(*memory_.compressed);
      if (!out) return stopOrFail(out.error());
      Pending& job = pending_[(pendingFirst_ + pendingCount_) % pending_.size()];
      job.frameNumber = frameNumber;
      job.buffer = *std::exchange(held, std::nullopt);
      job.out = std::move(*out);
      job.frameTime = frameTime;
      job.tickLost = tickLost_.load(std::memory_order_relaxed);
      ++pendingCount_;
      memory_.compressor->Submit(rows, &job.out.bytes(), *format_.elementSize, static_cast<std::uint64_t>(frameNumber));
      const Drain drain = frameNumber == g.frameCount        ? Drain::All
                          : pendingCount_ == pending_.size() ? Drain::Oldest
                                                             : Drain::Ready;
      if (auto ending = sendCompressed(drain)) return leave(ending->how, std::move(ending->err));
    } else {
      base::SharedBytes data = buffers.Share(*std::exchange(held, std::nullopt), rows.size());
      if (auto ending = sendFrame(std::move(data), frameNumber, frameTime, tickLost_.load(std::memory_order_relaxed))) {
        return leave(ending->how, std::move(ending->err));
      }
    }

    if (frameNumber == g.frameCount) {
      LOG("frame count ({}) reached, stopping", g.frameCount);
      return leave(End::Completed, {});
    }
    ++frameNumber;
  }
}

std::optional<Acquisition::Ending> Acquisition::sendFrame(base::SharedBytes data, std::int64_t frameNumber,
                                                          std::optional<std::int64_t> frameTime,
                                                          std::int64_t tickLostThrough) {
  const auto sentBytes = static_cast<std::int64_t>(data.size());
  base::Result<SeriesMessage> message = buildMessage(std::move(data), frameNumber, frameTime);
  base::Error err = message ? send(*message) : message.error();
  if (err) {
    // A stop request taken while the send waited for the receiver: the
    // frame is not sent, the acquisition ends as stopped.
    if (base::Is(err, streamer::ErrSendAbandoned)) return Ending{End::StopRequested, {}};
    LOG("error when sending message: {}", err);
    if (streamer::IsReceiverError(err)) {
      LOG("receiver gone after {} frames of this acquisition had been handed to ZeroMQ", frameNumber - 1);
    }
    return Ending{End::Failed, err};
  }
  framesSent_.fetch_add(1);
  lastSent_ = frameNumber;
  tickLostSent_ = tickLostThrough;
  if (!framesSentTo_.empty())
    ++framesSentTo_[static_cast<std::size_t>(streamer::ReceiverOf(frameNumber, series_.fanout))];
  bytesSent_.fetch_add(sentBytes);
  uncompressedBytes_.fetch_add(static_cast<std::int64_t>(format_.frameBytes));
  return std::nullopt;
}

std::optional<Acquisition::Ending> Acquisition::sendCompressed(Drain drain) {
  Compressor* compressor = memory_.compressor;
  bool taken = false;  // a frame has been taken from the compressor
  while (pendingCount_ > 0) {
    const bool wait = drain == Drain::All || (drain == Drain::Oldest && pendingCount_ == pending_.size()) ||
                      (drain == Drain::First && !taken);
    // Waiting counts into the send wait: the loop is held up by frames on
    // their way out.
    const auto start = Clock::now();
    std::optional<Compressor::Done> done =
        compressor->TakeOldest(wait ? kBufferWaitSlice : std::chrono::nanoseconds(0));
    if (wait) sendWaitNanos_.fetch_add(nanosSince(start));
    if (!done) {
      if (!wait) return std::nullopt;
      if (stopRequested()) return Ending{End::StopRequested, {}};
      continue;
    }
    taken = true;
    Pending& job = pending_[pendingFirst_];
    pendingFirst_ = (pendingFirst_ + 1) % pending_.size();
    --pendingCount_;
    // The camera's buffer is free again as soon as its frame is compressed.
    memory_.buffers->GiveBack(job.buffer);
    FramePool::Lease out = std::move(job.out);
    if (done->err) {
      LOG("error when compressing data: {}", done->err);
      return Ending{End::Failed, std::move(done->err)};
    }
    const double rate =
        (1.0 - static_cast<double>(out.bytes().size()) / static_cast<double>(format_.frameBytes)) * 100.0;
    LOG_QUEUED("Raw: {}, Compressed: {}, Rate: {:.2f}%\n", format_.frameBytes, out.bytes().size(), rate);
    if (auto ending = sendFrame(std::move(out).Share(), job.frameNumber, job.frameTime, job.tickLost)) return ending;
  }
  return std::nullopt;
}

void Acquisition::dropCompressing() {
  if (pendingCount_ == 0) return;
  // The workers may still read the camera's buffers: wait for them first.
  memory_.compressor->DropAll();
  for (; pendingCount_ > 0; --pendingCount_) {
    Pending& job = pending_[pendingFirst_];
    pendingFirst_ = (pendingFirst_ + 1) % pending_.size();
    memory_.buffers->GiveBack(job.buffer);
    job.out = FramePool::Lease();
  }
}

base::Error Acquisition::waitForBuffer() {
  auto sliceStart = Clock::now();
  for (;;) {
    const bool freed = memory_.buffers->WaitFree(kBufferWaitSlice);
    const auto now = Clock::now();
    sendWaitNanos_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sliceStart).count());
    sliceStart = now;
    logLosses();
    if (freed) return {};
    if (stopRequested()) return streamer::ErrSendAbandoned;
    if (base::Error notReady = sender_->IsReady()) {
      LOG("receiver disconnected: {}", notReady);
      return notReady;
    }
  }
}

void Acquisition::end(End how, base::Error err) {
  // Frames still compressing are not sent; their buffers go back.
  dropCompressing();
  if (how != End::StopRequested) {
    End expected = End::None;
    // A stop request that came first turns a completed series into a
    // stopped one (same outcome); a failure stays a failure.
    if (!ending_.compare_exchange_strong(expected, how) && how == End::Completed) how = End::StopRequested;
  }
  if (how == End::StopRequested) LOG("stopped by stopChan");
  const PageFaults faults = ThreadPageFaults();
  LOG("acquisition loop: {} minor and {} major page faults in {} frames", faults.minor - faultsAtStart_.minor,
      faults.major - faultsAtStart_.major, framesSent_.load());
  if (how == End::StopRequested) {
    // Frames lost after the last frame sent are no gap a receiver can see:
    // the camera lost them while it was being stopped, or before frames
    // that were never sent.
    lostAtStop_.store(loan_.lossDetection ? loan_.framesLost->Before(lastSent_) : tickLostSent_);
  }
  endedAs_.store(how);
  durationNanos_.store(nanosSince(startedSteady_));
  // A reader of the log sees every frame line before the end-of-series
  // message.
  base::FlushLog();
  onEnd_(*this, how, std::move(err));
}

base::Result<FramePool::Lease> Acquisition::takeBuffer(FramePool& pool) {
  // Each slice's wait is counted once, as it ends.
  auto sliceStart = Clock::now();
  const auto counted = [&] {
    const auto now = Clock::now();
    sendWaitNanos_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sliceStart).count());
    sliceStart = now;
  };
  for (;;) {
    FramePool::Lease lease = pool.Take(kBufferWaitSlice);
    counted();
    if (lease) return lease;
    // Every buffer is out: in the send queue, or pinned by the frame keeper.
    if (stopRequested()) return base::Fail(streamer::ErrSendAbandoned);
    if (base::Error notReady = sender_->IsReady()) {
      LOG("receiver disconnected: {}", notReady);
      return base::Fail(notReady);
    }
  }
}

void Acquisition::logLosses() {
  const std::int64_t lost = lostSoFar();
  if (lost == lostLogged_) return;
  const auto now = Clock::now();
  if (lostLogged_ == 0) {
    LOG_QUEUED("frames lost at the camera (no free buffer): {} so far in this acquisition, after {} frames sent", lost,
               framesSent_.load());
  } else if (now - lostLoggedAt_ >= std::chrono::seconds(1)) {
    LOG_QUEUED("frames lost at the camera so far in this acquisition: {}", lost);
  } else {
    return;
  }
  lostLogged_ = lost;
  lostLoggedAt_ = now;
}

void Acquisition::LogSummary() const {
  const double seconds = static_cast<double>(durationNanos_.load()) / 1e9;
  const std::int64_t frames = framesSent_.load();
  const std::int64_t bytes = bytesSent_.load();
  const double rate = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
  std::string lost = LossDetection() ? fmt::format("{}", FramesLost()) : std::string("unknown");
  std::string ratio;
  if (format_.compressing && bytes > 0) {
    ratio = fmt::format(", compression ratio {:.2f}",
                        static_cast<double>(uncompressedBytes_.load()) / static_cast<double>(bytes));
  }
  LOG("acquisition ended: {} frames sent, {} frames lost at the camera, {} bytes in {:.3f} s, {:.1f} frames/s{}",
      frames, lost, bytes, seconds, rate, ratio);
}

base::Result<SeriesMessage> Acquisition::buildMessage(base::SharedBytes data, std::int64_t frameNumber,
                                                      std::optional<std::int64_t> frameTime) {
  SeriesMessage message;
  streamer::Frame& frame = message.frame.emplace();
  frame.frameNumber = frameNumber;
  frame.width = geometry_.width;
  frame.height = geometry_.height;
  frame.lz4Compression = format_.compressing;
  frame.pixelEncoding = format_.pixelEncoding;
  message.pieces.userImageAppendix = header_.appendix->Load();
  message.timestampFrame = frameTime;
  if (series_.start) message.seriesId = series_.start->seriesId;

  auto clock = camera_->GetInt("TimestampClock");
  if (!clock) return base::Fail(base::Wrapf(clock.error(), "could not send message"));
  auto frequency = camera_->GetInt("TimestampClockFrequency");
  if (!frequency) return base::Fail(base::Wrapf(frequency.error(), "could not send message"));

  const double micros = static_cast<double>(*clock) / static_cast<double>(*frequency) * 1e6;
  // A clock without a frequency gives no time rather than an undefined conversion.
  frame.timestampClock = std::isfinite(micros) && std::fabs(micros) < 9.2e18 ? static_cast<std::int64_t>(micros) : 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  frame.timestampSystem = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000;

  frameNumberReport_.Add(frameNumber);
  timestampReport_.Add(frame.timestampClock);
  if (statsFrameCount_ > 0) {
    LOG_QUEUED("{:>5}. {} | {}", statsFrameCount_, frameNumberReport_, timestampReport_);
  }
  ++statsFrameCount_;

  message.pieces.receiverConfig = header_.receiver->Load();
  message.pieces.detectorConfig = header_.detector->Load();
  frame.data = std::move(data);
  return message;
}

std::int64_t Acquisition::lostSoFar() const {
  return loan_.lossDetection ? loan_.framesLost->Total() : tickLost_.load(std::memory_order_relaxed);
}

std::optional<std::int64_t> Acquisition::readFrameTime(std::span<const std::uint8_t> buffer, std::int64_t frameNumber) {
  const base::Result<std::uint64_t> ticks = ReadTimestampTicks(buffer);
  const std::optional<std::int64_t> frameTime = ticks ? TicksToMicros(*ticks, series_.clockFrequency) : std::nullopt;
  if (!frameTime) {
    tickGaps_.Forget();
    if (!frameTimeMissingLogged_) {
      frameTimeMissingLogged_ = true;
      LOG("frame {} has no time stamp in its metadata ({}); such frames of this acquisition are sent without "
          "timestamp_frame",
          frameNumber,
          ticks ? fmt::format("{} ticks at {} Hz are beyond the microseconds a header holds", *ticks,
                              series_.clockFrequency)
                : ticks.error().message());
    }
    return std::nullopt;
  }
  if (const std::int64_t lost = tickGaps_.Next(*ticks); lost > 0) tickLost_.fetch_add(lost);
  return frameTime;
}

void Acquisition::CompareLossDetectors() const {
  if (!loan_.lossDetection || !tickDetection()) return;
  const std::int64_t event = loan_.framesLost->Before(taken_);
  const std::int64_t stamps = tickLost_.load();
  if (event == stamps) return;
  LOG("frames lost at the camera before the last frame taken: the buffer-overflow event counted {}, the frames' "
      "time stamps {}; the event's count is the one reported",
      event, stamps);
}

base::Error Acquisition::sendStart() {
  if (!series_.start) return {};
  const streamer::Sender::Abandon abandon = [&] { return stopRequested(); };
  const auto start = Clock::now();
  base::Error err = sender_->Send(*series_.start, abandon);
  sendWaitNanos_.fetch_add(nanosSince(start));
  if (!err || base::Is(err, streamer::ErrSendAbandoned)) return err;
  err = base::Wrapf(err, "sender could not send start message");
  LOG("error when sending message: {}", err);
  if (streamer::IsReceiverError(err)) LOG("receiver gone before the start message of this acquisition");
  return err;
}

base::Error Acquisition::send(const SeriesMessage& message) {
  const streamer::Sender::Abandon abandon = [&] { return stopRequested(); };
  const auto start = Clock::now();
  base::Error err = sender_->Send(message, abandon);
  sendWaitNanos_.fetch_add(nanosSince(start));
  if (err) return base::Wrapf(err, "sender could not send frame message");
  return {};
}

}  // namespace lumrake::andor3
