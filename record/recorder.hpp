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
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
  enum class Kind { kFrame, kEndOfSeries, kHeartbeat };
  Kind kind = Kind::kFrame;
  std::int64_t frameNumber = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool compressed = false;
  std::int64_t timestampClock = 0;
  std::int64_t timestampSystem = 0;
  std::string encoding;              // detector_config.PixelEncoding
  std::int64_t fixedFrameCount = 0;  // FrameCount when CycleMode is Fixed, else 0
  base::Json document;               // the whole header (frames only)
};

// Reads a header. Fails with what is wrong: not JSON, or a member of a frame
// header missing or of the wrong type (frame_number, image_meta with width,
// height, lz4_compression and both timestamps, detector_config with
// PixelEncoding), or a frame of more than 2^20 pixels a side or 2^28 in all.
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
  bool summaries = true;  // one line per series to out
  bool progress = false;  // a progress line, redrawn on err (a terminal)
};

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
  // the message are reported and recorded, not returned; the error is for
  // what ends recording: a file that cannot be created or written (the
  // open file is then closed and renamed as incomplete first).
  base::Error Handle(std::span<const std::span<const std::uint8_t>> parts, Clock::time_point now);

  // To be called while waiting: cuts an open series short after the
  // timeout, and redraws the progress line.
  base::Error Tick(Clock::time_point now);

  // Cuts an open series short with reason ("interrupted", ...).
  base::Error CutShort(std::string_view reason);

  bool seriesOpen() const { return series_ != nullptr || skipping_; }
  // Series ended (by their end message or cut short), and those of them
  // that are incomplete.
  std::int64_t seriesEnded() const { return seriesEnded_; }
  std::int64_t seriesIncomplete() const { return seriesIncomplete_; }
  // The final paths of the files written, in order.
  const std::vector<std::string>& files() const { return files_; }

 private:
  struct Series;

  base::Error handleFrame(const Header& header, std::span<const std::uint8_t> data, Clock::time_point now);
  base::Error handleEnd();
  // Ends a series that was being skipped: it counts as ended and incomplete.
  void endSkippedSeries();
  base::Error open(const Header& header, std::int64_t elementSize, Clock::time_point now);
  base::Error finish(std::string cutShort);
  void problem(std::string text);
  void report(std::string_view text);
  void clearProgress();
  void drawProgress(Clock::time_point now);

  RecorderOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  std::unique_ptr<Series> series_;
  bool skipping_ = false;       // inside a series that cannot be recorded
  std::int64_t lastFrame_ = 0;  // of the series being skipped or recorded
  Clock::time_point lastMessage_{};
  Clock::time_point lastDraw_{};
  bool progressShown_ = false;
  std::int64_t seriesEnded_ = 0;
  std::int64_t seriesIncomplete_ = 0;
  std::vector<std::string> files_;
};

}  // namespace lumrake::record
