// The recorder: turns the stream's messages into one HDF5 file per series,
// checks what arrives, and tells its user what it did. It sees no socket:
// the caller hands it every message and the passing of time.
//
// A file is written as "<prefix>_<NNNNNN>.h5.part" in the folder and renamed
// to "<prefix>_<NNNNNN>.h5" at the end-of-series message, or to
// "<prefix>_<NNNNNN>.incomplete.h5" when the series was cut short or frames
// are missing or could not be stored. The number is one more than the highest
// number of any file of that prefix already in the folder, so no file is ever
// overwritten.
//
// The file is flushed (SeriesFile::Flush) at least every flushInterval and
// every flushFrames frames, and when a series is idle past the interval, so
// a crash loses at most what came since. A write that fails (a full disk, a
// quota, an I/O error) ends the series there: the file is closed as far as
// it can be and renamed as incomplete with the reason in its end record, and
// the rest of the series is let go; the next series gets a new file.
//
// On a stream that sends start messages, a series' file is made at its start
// message (so a series without frames has a file too), and its frames are
// checked against the start's series_id: frames of a series that has ended
// (by its end message or by the start of another) are refused and counted,
// frames of another series while one is open are refused as problems, and a
// start message while a series is open ends that one as incomplete. The end
// message's frames_sent must be the frames stored, or the series is
// incomplete. Frames and end messages without a series_id are taken as on a
// stream without start messages: a frame 1 begins a new series.
//
// One of several receivers. A stream can be shared by receivers (see
// ReceiverPlace): frame n goes to one of them, every other message to all.
// A receiver learns its place from each series' start message
// (receiver_index, receivers, receiver_block; a start message without them
// is of a stream with one receiver) or, on a stream without start messages,
// from RecorderOptions::place. A start message whose place differs from
// RecorderOptions::place, when that is not the default (0 of 1), is
// followed and reported as a problem. With one receiver nothing below
// differs from the above. Receiver i of N (N above 1):
// - writes "<prefix>_<NNNNNN>_<i>.h5", created under that name and never
//   renamed (its /entry/end says complete or incomplete), storing frames by
//   position (SeriesFile), numbered one past the highest number of the files
//   of its own index, so that receivers started together agree;
// - refuses a frame that is not its own as a problem, counts its missing
//   frames among its own, takes its first own frame for a frame 1, and
//   checks the end message's receiver_frames_sent (when there) against the
//   frames it stored; frames_sent, the series' total, is only kept;
// - as receiver 0, also writes the master "<prefix>_<NNNNNN>.h5" when the
//   series' file is made (CreateMaster), unless a file of that name (or its
//   .h5.part or .incomplete.h5 form) exists: then it writes none, and says
//   so as a problem of the series.
//
// What hostile input can cost is bounded: a header above kMaxHeaderBytes is
// refused unread, each problem is kept as an excerpt of at most
// kMaxProblemBytes (ProblemText), and a series keeps and reports problems up
// to kMaxProblemsBytes in all, counting the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "record/hdf5_file.hpp"

namespace lumrake::record {

using Clock = std::chrono::steady_clock;

// One message's header, read.
struct Header {
  enum class Kind { kFrame, kEndOfSeries, kHeartbeat, kStart };
  Kind kind = Kind::kFrame;
  std::int64_t frameNumber = 0;  // 0 for the other kinds
  // Frames and start messages (image_meta):
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool compressed = false;
  std::string encoding;              // frames: detector_config.PixelEncoding; starts: image_meta.encoding
  std::int64_t fixedFrameCount = 0;  // frames: FrameCount when CycleMode is Fixed; starts: frame_count; else 0
  base::Json document;               // the whole header (frames and start messages only)
  // Frames:
  std::int64_t timestampClock = 0;
  std::int64_t timestampSystem = 0;
  std::optional<std::int64_t> timestampFrame;  // image_meta.timestamp_frame, when there
  // Frames, start and end messages, when the stream numbers its series:
  std::optional<std::int64_t> seriesId;
  // Start messages:
  std::string seriesUniqueId;
  bool frameTimestamps = false;  // detector_config has MetadataEnable and MetadataTimestamp on
  // End messages: their counts, when there (frames_lost null gives none).
  std::optional<std::int64_t> framesSent, framesLost;
  // Start messages of a stream with several receivers: the place they give.
  std::optional<ReceiverPlace> place;
  // End messages of a stream with several receivers: to whom, and the
  // frames of the series sent to that receiver.
  std::optional<std::int64_t> receiverIndex, receiverFramesSent;
  // A start or end message that is malformed all the same: what is wrong
  // ("" when nothing). A malformed start message gives no more than its
  // seriesId, when that could be read; a malformed end message no more than
  // the members that could be read.
  std::string flaw;
};

// Longest header read; a longer one is a malformed message. Far above what
// the service sends (its largest parts: a receiver configuration of 4 MiB
// and an appendix of 100 KiB, escaped).
inline constexpr std::size_t kMaxHeaderBytes = 16u << 20;
// Longest problem text kept and reported, and the bound on all of a series'
// problem texts together.
inline constexpr std::size_t kMaxProblemBytes = 200;
inline constexpr std::size_t kMaxProblemsBytes = 64u << 10;

// text made safe to store and show: valid UTF-8 (each invalid byte as
// \xNN), control characters escaped (\n, \t, \x1b, ...), and cut at a
// character boundary to at most maxBytes bytes, then " \u2026" when it was
// longer. Reads no further than it keeps.
std::string ProblemText(std::string_view text, std::size_t maxBytes = kMaxProblemBytes);

// The NeXus detector fields of a frame header's detector_config: pixel size
// (PixelWidth, PixelHeight, in micrometres; the frames streamed are the
// whole unbinned sensor), count_time (ExposureTime), frame_time
// (1 / FrameRate), description (CameraModel), serial_number (SerialNumber)
// and bit_depth_readout (BitDepth, "12 Bit" giving 12). A feature that is
// missing or of another type gives no field.
DetectorFields ReadDetectorFields(const base::Json& detectorConfig);

// Reads a header. Fails with what is wrong: not JSON, or a member of a frame
// header missing or of the wrong type (frame_number, image_meta with width,
// height, lz4_compression and both timestamps, detector_config with
// PixelEncoding; series_id and image_meta.timestamp_frame when there), or a
// frame of more than 2^20 pixels a side or 2^28 in all. A message whose type
// is "start" is a start message: series_id, series_unique_id (the text of an
// RFC 4122 UUID), frame_count (0 or more), image_meta with width, height,
// encoding, element_size (the encoding's, for the encodings that can be
// recorded) and lz4_compression, and detector_config (an object); receiver_config
// may be anything, user_image_appendix a text when there; receiver_index,
// receivers and receiver_block all three or none (receivers 1 to
// kMaxReceivers, the index below it, the block 1 or more). What is wrong
// with a start message, or with the series_id, frames_sent or frames_lost of
// an end message, is its flaw, not a failure.
base::Result<Header> ParseHeader(std::string_view text);

// Bytes per pixel of a pixel encoding that can be recorded (2 for Mono12 and
// Mono16, 4 for Mono32), or 0.
std::int64_t RecordableElementSize(std::string_view encoding);

struct RecorderOptions {
  std::string dir = ".";
  std::string prefix = "series";
  // An open series that receives no message (heartbeats included) for this
  // long is cut short; zero or less never.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // The longest time frames wait to be flushed to the disk, and the most
  // frames that do; zero or less: after every frame.
  std::chrono::milliseconds flushInterval{std::chrono::seconds(1)};
  std::int64_t flushFrames = 1000;
  bool summaries = true;  // one line per series to out
  bool progress = false;  // a progress line, redrawn on err (a terminal)
  // This receiver's place on a stream without start messages (see above).
  ReceiverPlace place;
};

// Fails, saying why, when receiver 0 of several recording into dir with
// prefix would find its next series' master name taken (see above).
base::Error CheckMasterFree(const std::string& dir, const std::string& prefix);

class Recorder {
 public:
  // out receives the per-series summaries, err the problems and the
  // progress line. Both must outlive the recorder.
  Recorder(RecorderOptions options, std::ostream& out, std::ostream& err);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Closes an open series as cut short.
  ~Recorder();

  // Handles one message (its parts, borrowed for the call). Problems with
  // the message are reported and recorded, not returned. The error is a file
  // that could not be created, written, flushed, closed or renamed: it is
  // reported on err too, the series has ended (its file, if any, closed as
  // far as it could be and renamed as incomplete), and the recorder is ready
  // for the next series, so the caller may go on or stop.
  base::Error Handle(std::span<const std::span<const std::uint8_t>> parts, Clock::time_point now);

  // To be called while waiting: flushes a file whose frames waited for the
  // flush interval, cuts an open series short after the timeout, and redraws
  // the progress line. Errors as for Handle.
  base::Error Tick(Clock::time_point now);

  // Cuts an open series short with reason ("interrupted", ...).
  base::Error CutShort(std::string_view reason);

  bool seriesOpen() const { return series_ != nullptr || skipping_; }
  // Frames of other series refused (see above), in all.
  std::int64_t framesRefused() const { return framesRefused_; }
  // Series ended (by their end message or cut short), and those of them
  // that are incomplete.
  std::int64_t seriesEnded() const { return seriesEnded_; }
  std::int64_t seriesIncomplete() const { return seriesIncomplete_; }
  // The final paths of the files written, in order.
  const std::vector<std::string>& files() const { return files_; }

 private:
  struct Series;

  base::Error handleFrame(const Header& header, std::span<const std::uint8_t> data, Clock::time_point now);
  base::Error handleStart(const Header& header, Clock::time_point now);
  base::Error handleEnd(const Header& header);
  // Ends whatever series is being recorded, skipped or let go (a file as cut
  // short with reason), and remembers its id as ended.
  base::Error endSeries(std::string reason);
  // Remembers the current series id as ended, and forgets it as current.
  void retire();
  bool hasEnded(std::int64_t seriesId) const;
  // A frame of a series that has ended: counted, and reported once per run.
  void refuseStray(std::int64_t frame, std::int64_t seriesId);
  // Ends a series that was being skipped: it counts as ended and incomplete.
  void endSkippedSeries();
  base::Error open(const Header& header, std::int64_t elementSize, Clock::time_point now);
  // Reports that a series' file could not be made, and lets the series go.
  base::Error openFailed(const base::Error& err);
  base::Error finish(std::string cutShort, SeriesCounts counts = {});
  // Ends the series after its file failed (err, when doing what): reports,
  // closes and renames, and lets the rest of the series go.
  base::Error writeFailed(std::string_view what, const base::Error& err);
  base::Error flush(Clock::time_point now);
  // The problem of frame n when frames are missing before it (after the
  // frame last, 0 for none), or "".
  std::string missing(std::int64_t n, std::int64_t last) const;
  // Writes the master of the series just opened, as receiver 0 of several.
  void writeMaster(const Header& header, const SeriesTexts& texts, const DetectorFields& detector,
                   const SeriesInfo& info);
  // Reports text (made safe) and keeps it among the open series' problems,
  // within the bounds above; with store false it is only reported, within
  // the same bounds.
  void problem(std::string_view text, bool store = true);
  void report(std::string_view text);
  void clearProgress();
  void drawProgress(Clock::time_point now);

  RecorderOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  std::unique_ptr<Series> series_;
  bool skipping_ = false;              // inside a series that cannot be recorded
  bool discarding_ = false;            // after a failed write, until the series ends
  std::size_t looseProblemBytes_ = 0;  // reported outside a series, since the last one
  std::int64_t lastFrame_ = 0;         // of the series being skipped or recorded
  // The series_id of the series being recorded, skipped or let go, from its
  // start message or its first frame; kept after it is cut short (its later
  // frames begin a new file), forgotten at its end or another's start.
  std::optional<std::int64_t> seriesId_;
  std::deque<std::int64_t> endedIds_;          // the latest series ended, newest last
  std::optional<std::int64_t> strayReported_;  // the series whose refused frames were last reported
  std::vector<std::string> startProblems_;     // a start's, for the file of its series
  ReceiverPlace place_;                        // of the series being recorded or to come
  std::int64_t framesRefused_ = 0;
  Clock::time_point lastMessage_{};
  Clock::time_point lastDraw_{};
  bool progressShown_ = false;
  std::int64_t seriesEnded_ = 0;
  std::int64_t seriesIncomplete_ = 0;
  std::vector<std::string> files_;
};

}  // namespace lumrake::record
