// One acquisition's run: the loop that waits for the camera's filled
// buffers, packs each frame's rows in place (padding removed), lends the
// buffer itself to the stream (or compresses it into a pool buffer and
// gives it back at once), describes the frame (streamer::Frame), builds its
// header and hands it to the sender, and queues the buffers the stream has
// let go of to the camera again, until the frame count is reached, a stop
// is requested or something fails. Then it reports how it ended through one
// callback, which does the rest (the controller's end path). After the
// camera has been started, the loop copies no frame, allocates nothing and
// touches no fresh page for an uncompressed frame.
//
// Everything the loop reads is given to the constructor; the loop touches
// nothing else. Threads: Run on the loop's own thread; RequestStop and the
// counters from any thread; the loss counter from the vendor library's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"
#include "streamer/andor3/camera_buffers.hpp"
#include "streamer/andor3/camera_lending.hpp"
#include "streamer/andor3/compressor.hpp"
#include "streamer/andor3/frame_metadata.hpp"
#include "streamer/andor3/frame_pool.hpp"
#include "streamer/andor3/report.hpp"
#include "streamer/andor3/series_message.hpp"
#include "streamer/andor3/snapshot.hpp"
#include "streamer/streamer/message.hpp"

namespace lumrake::andor3 {

// The frame geometry, read from the camera once per acquisition.
struct Geometry {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t stride = 0;
  std::int64_t bytesPerPixel = 0;
  std::int64_t imageSize = 0;  // bytes of one camera buffer, metadata included
  std::int64_t frameCount = 0;
};

// What the frames of one acquisition are, decided once at Arm.
struct FrameFormat {
  std::size_t frameBytes = 0;  // of a frame without its padding; 0 when the geometry has no packed size
  bool compressing = false;    // the compression switch, for the data and the header alike
  // Bytes per element for the compressor, from the detector snapshot's
  // PixelEncoding; its error fails the first frame of a compressing run.
  base::Result<std::int64_t> elementSize = std::int64_t{0};
  std::string pixelEncoding;  // the detector snapshot's, for the frame record; "" when none
};

// Where the loop's frame memory comes from: the controller's pools (kept
// from one acquisition to the next, readied by Arm) and the compressor's
// working space. Used by one loop at a time.
struct FrameMemory {
  CameraBuffers* buffers = nullptr;  // the camera's, lent on to the stream
  FramePool* compressed = nullptr;   // compressed frames
  Compressor* compressor = nullptr;  // its workers, readied by Arm
};

// The configuration pieces copied into every header, read per frame: each is
// replaced whole, so a header carries the old or the new value of each.
struct HeaderSources {
  const Snapshot<ReceiverPiece>* receiver = nullptr;
  const Snapshot<DetectorPiece>* detector = nullptr;
  const Snapshot<AppendixPiece>* appendix = nullptr;
};

// What the stream tells of the series besides its frames, and how the
// frames' own camera times are read; decided once, at Arm.
struct SeriesSetup {
  // With series messages: the start message, sent before the first frame;
  // its seriesId goes into every frame header.
  std::optional<SeriesMessage> start;
  // Ticks a second of the camera's clock ("TimestampClockFrequency") when
  // the frames' metadata carry a time stamp ("MetadataEnable" and
  // "MetadataTimestamp"); 0: no time stamp is read.
  std::int64_t clockFrequency = 0;
  // The frame period in those ticks, for the loss detector of the time
  // stamps (TickGapLosses); 0 when the camera does not trigger its frames
  // itself.
  double periodTicks = 0;
  // How the stream deals the frames among its receivers. With series
  // messages and several receivers the loop counts the frames it sent to
  // each (Acquisition::FramesSentTo), for the end message.
  streamer::Fanout fanout{};
};

// How an acquisition ends. The first of a stop request and the loop's own
// end decides.
enum class End { None, StopRequested, Completed, Failed };

// The counters of one acquisition at one moment.
struct AcquisitionCounters {
  std::int64_t framesSent = 0;
  std::int64_t framesLost = 0;
  std::int64_t bytesSent = 0;
  std::int64_t uncompressedBytes = 0;
  std::int64_t sendWaitNanos = 0;
  std::int64_t durationNanos = 0;  // from the arm to the end, or to now while running
  bool running = true;
};

// The page faults of the calling thread so far.
struct PageFaults {
  std::int64_t minor = 0;
  std::int64_t major = 0;
};
PageFaults ThreadPageFaults();

class Acquisition {
 public:
  // Called once, on the loop's thread, when the loop has ended: how (never
  // None) and, for Failed, why. The loop touches nothing after it returns.
  using EndCallback = std::function<void(Acquisition& acquisition, End how, base::Error err)>;

  // loan: the camera's buffers, already lent and the camera started; kept
  // here for the end path (Loan()). started / startedSteady: the arm.
  Acquisition(std::shared_ptr<andor3sdk::Andor3SDK> camera, std::shared_ptr<streamer::Sender> sender, Geometry geometry,
              std::chrono::nanoseconds timeout, FrameFormat format, FrameMemory memory, HeaderSources header,
              SeriesSetup series, CameraLoan loan, EndCallback onEnd);
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

  // The loop; returns after the end callback has returned. Once only.
  void Run();

  // Asks the loop to end as stopped. True when the request decided the end;
  // false when the loop had already ended (by itself) or been asked, with
  // how in `already`.
  bool RequestStop(End& already);

  // Fired once the loop has started; Arm waits for it.
  base::OneShot& LoopRunning() { return loopRunning_; }
  // Fired by the end path, last: nothing of the acquisition is used after.
  base::OneShot& Ended() { return ended_; }

  AcquisitionCounters Counters() const;
  // Frames lost at the camera, as the buffer-overflow event counts them
  // when the camera has it, otherwise as the frames' time stamps tell them
  // (0 when those are not read either): while running, as counted so far;
  // once ended by a stop request, those before the last frame sent (the
  // later ones, lost while the camera was being stopped or before frames
  // never sent, are no gap a receiver can see; LostFrames places them);
  // otherwise as counted.
  std::int64_t FramesLost() const;
  bool Running() const { return durationNanos_.load() < 0; }
  bool Compressing() const { return format_.compressing; }
  // Whether frames lost at the camera are counted, by either detector.
  bool LossDetection() const { return loan_.lossDetection || tickDetection(); }
  // The start message on a stream with series messages (its seriesId and
  // uniqueId name the series); none otherwise.
  const std::optional<SeriesMessage>& Start() const { return series_.start; }
  std::chrono::system_clock::time_point Started() const { return started_; }

  // For the end path only (after the loop has ended).
  andor3sdk::Andor3SDK& Camera() { return *camera_; }
  streamer::Sender& Sender() { return *sender_; }
  CameraLoan& Loan() { return loan_; }
  // With series messages and several receivers (SeriesSetup::fanout): the
  // frames sent to each, by receiver index, as streamer::ReceiverOf deals
  // their numbers; empty otherwise. Written by the loop only.
  const std::vector<std::int64_t>& FramesSentTo() const { return framesSentTo_; }
  // The line that ends every acquisition: its counters.
  void LogSummary() const;
  // With both loss detectors: logs when the time stamps counted other
  // losses before the last frame than the buffer-overflow event did. Once,
  // after the loop has ended.
  void CompareLossDetectors() const;

 private:
  // The loop's one way out: decides how it ended, stamps the duration,
  // logs the loop's page faults and calls the end callback.
  void end(End how, base::Error err);
  // While every buffer is in the stream's hands: waits in bounded slices
  // until one is free, counting the time into the send wait; the reason to
  // end otherwise (ErrSendAbandoned for a stop request, the readiness error
  // for a departed receiver).
  base::Error waitForBuffer();
  // A buffer from pool for the loop, waiting in bounded slices that take a
  // stop request and a departed receiver; the reason to end otherwise
  // (ErrSendAbandoned for a stop request). The time waited counts once into
  // the send wait.
  base::Result<FramePool::Lease> takeBuffer(FramePool& pool);
  // How the loop ends, decided somewhere inside it.
  struct Ending {
    End how = End::Failed;
    base::Error err;
  };
  // Builds the frame's header, sends it and counts it; how the loop ends
  // when it could not be sent. frameTime: the frame's own camera time;
  // tickLostThrough: the losses the time stamps told up to this frame.
  std::optional<Ending> sendFrame(base::SharedBytes data, std::int64_t frameNumber,
                                  std::optional<std::int64_t> frameTime, std::int64_t tickLostThrough);
  // Sends the compressed frames that are done, oldest first, giving their
  // camera buffers back: Ready sends what is done now; First waits for the
  // oldest frame, then sends what else is done; Oldest waits for frames
  // while every slot of the pipeline is taken; All waits for every one. How
  // the loop ends when one could not be compressed or sent.
  enum class Drain { Ready, First, Oldest, All };
  std::optional<Ending> sendCompressed(Drain drain);
  // Waits for the frames still compressing and gives their buffers back
  // unsent (at the loop's end).
  void dropCompressing();
  // The frame's description and header, its clocks read now (its own time,
  // from its metadata, given); the camera's failure to tell its clock is
  // "could not send message: %w".
  base::Result<SeriesMessage> buildMessage(base::SharedBytes data, std::int64_t frameNumber,
                                           std::optional<std::int64_t> frameTime);
  base::Error send(const SeriesMessage& message);
  // The start message, when there is one; logs a failure.
  base::Error sendStart();
  // The frame's own time (µs) from the time stamp in the metadata after its
  // rows (buffer: the whole camera buffer, before the rows are packed), and
  // the losses its gap to the frame before tells. A frame without a time
  // stamp gets none; the log says so once per acquisition.
  std::optional<std::int64_t> readFrameTime(std::span<const std::uint8_t> buffer, std::int64_t frameNumber);
  bool tickDetection() const { return series_.clockFrequency > 0 && series_.periodTicks > 0; }
  // Frames lost so far by the detector FramesLost reports.
  std::int64_t lostSoFar() const;
  // The loss log lines: one when losses start, then at most one a second.
  void logLosses();
  bool stopRequested() const { return ending_.load() == End::StopRequested; }

  // Inputs, fixed for the life of the acquisition.
  const std::shared_ptr<andor3sdk::Andor3SDK> camera_;
  const std::shared_ptr<streamer::Sender> sender_;
  const Geometry geometry_;
  const std::chrono::nanoseconds timeout_;
  const FrameFormat format_;
  const FrameMemory memory_;
  const HeaderSources header_;
  const SeriesSetup series_;
  CameraLoan loan_;
  const EndCallback onEnd_;
  const std::chrono::system_clock::time_point started_;
  const std::chrono::steady_clock::time_point startedSteady_;

  // None while running; set once, by RequestStop or by the loop's end,
  // whichever comes first.
  std::atomic<End> ending_{End::None};
  base::OneShot loopRunning_;
  base::OneShot ended_;

  // The loop's own: statistics of the frames sent, the lost-frame detector's
  // first sighting of a stopped camera, the loss log's last line.
  Report frameNumberReport_{"frame"};
  Report timestampReport_{"times"};
  std::int64_t statsFrameCount_ = 0;
  bool cameraStoppedSeen_ = false;
  // Frames given to the compressor and not yet sent, a ring in frame order
  // (sized once, at the loop's start).
  struct Pending {
    std::int64_t frameNumber = 0;
    std::size_t buffer = 0;                 // the camera buffer it is compressed from
    FramePool::Lease out;                   // what it is compressed into
    std::optional<std::int64_t> frameTime;  // its own camera time, read before it was compressed
    std::int64_t tickLost = 0;              // the time stamps' losses up to this frame
  };
  std::vector<Pending> pending_;
  std::size_t pendingFirst_ = 0;
  std::size_t pendingCount_ = 0;
  PageFaults faultsAtStart_;
  std::int64_t lostLogged_ = 0;
  std::chrono::steady_clock::time_point lostLoggedAt_{};
  // The frame times: the gaps' detector, and whether a frame without one
  // has been logged.
  TickGapLosses tickGaps_;
  bool frameTimeMissingLogged_ = false;
  // The last frame taken from the camera and the last sent, by their place
  // among the frames the camera filled (= their frame numbers), and the
  // time stamps' losses up to the last sent.
  std::int64_t taken_ = 0;
  std::int64_t lastSent_ = 0;
  std::int64_t tickLostSent_ = 0;

  // The loop's; read by the end path after the loop has ended.
  std::vector<std::int64_t> framesSentTo_;
  // Written by the loop, read by anyone without a lock.
  std::atomic<std::int64_t> framesSent_{0};
  std::atomic<std::int64_t> bytesSent_{0};
  std::atomic<std::int64_t> uncompressedBytes_{0};
  std::atomic<std::int64_t> sendWaitNanos_{0};
  std::atomic<std::int64_t> durationNanos_{-1};
  std::atomic<std::int64_t> lostAtStop_{0};  // FramesLost once stopped; set by end()
  std::atomic<std::int64_t> tickLost_{0};    // frames lost as the time stamps tell
  std::atomic<End> endedAs_{End::None};      // set once by end(), before the duration
};

// Element sizes for compression, by pixel encoding; 0 for one it does not know.
std::int64_t ElementSize(std::string_view encoding);

}  // namespace lumrake::andor3
