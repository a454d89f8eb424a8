// One recorded series as an HDF5 file. This is the only part of the program
// that sees the HDF5 C API.
//
// Layout (NeXus, so general HDF5 and NeXus tools find the frames without help):
//   /                                      NX_class NXroot, default "entry"
//   /entry                                 NX_class NXentry, default "data" (the
//                                          default plot is /entry/data/data)
//   /entry/entry_identifier                the stream's series_id, as decimal text
//                                          (when the stream numbers its series)
//   /entry/entry_identifier_uuid           the series_unique_id of the series' start
//                                          message, with attribute version (the
//                                          UUID's version digit), when there was one
//   /entry/data                            NX_class NXdata, signal "data"
//   /entry/data/data                       (frames, height, width) uint16 or uint32,
//                                          one chunk per frame, extendible along frames
//   /entry/data/frame_number               int64, the stream's number of every stored frame
//   /entry/instrument                      NX_class NXinstrument
//   /entry/instrument/detector             NX_class NXdetector
//   /entry/instrument/detector/timestamp_clock, timestamp_system
//                                          int64 microseconds, one per stored frame
//   /entry/instrument/detector/timestamp_frame
//                                          the same, from the camera's metadata,
//                                          when the series has frame time stamps
//                                          (the recorder stores -1 for a frame
//                                          that came without one)
//   /entry/instrument/detector/detector_config, receiver_config
//                                          JSON texts of the series' first frame
//   /entry/instrument/detector/user_image_appendix
//                                          the first frame's appendix text
//   /entry/instrument/detector/x_pixel_size, y_pixel_size, count_time,
//     frame_time, description, serial_number, bit_depth_readout
//                                          those of DetectorFields that are known,
//                                          numbers with a units attribute
//   /entry/instrument/detector/frames_sent, frames_lost
//                                          int64, the counts of the series' end
//                                          message, when it gave them (frames_lost
//                                          absent when the camera cannot count)
//   /entry/instrument/detector/frames_refused
//                                          int64, frames of other series refused
//                                          while the file was open, when the stream
//                                          numbers its series
//   /entry/end                             "complete" or "incomplete: <reason>"
//   /entry/problems                        one text per problem met (may be empty)
//
// Compressed frames are stored as the bitshuffle HDF5 filter's chunks (filter
// 32008 with LZ4 declared on the dataset): a 12-byte header (uncompressed size
// as a big-endian uint64, block size in bytes as a big-endian uint32), then
// the bitshuffle-LZ4 block stream exactly as it arrived.
//
// Durability: the file is written in the HDF5 library's single-writer /
// multiple-reader (SWMR) mode with the 1.10 file format, and the library
// writes metadata only when the file is flushed (Flush, Close), never on its
// own. What is on the disk is therefore always the file as it was at the last
// flush, plus frames written since, which that state does not reference:
// after the process is killed or the power fails, the file holds exactly
// the frames and per-frame values of the last flush. Such a file is still
// marked as open by a writer: open it with h5py.File(path, "r", swmr=True),
// or clear the mark with `h5clear -s path`. /entry/end, /entry/problems and
// the counts (frames_sent, frames_lost, frames_refused) are added by Close,
// which reopens the file without SWMR for that.
//
// A file written by one of several receivers (SeriesInfo::place.receivers above 1)
// stores frames by position instead of one after another: frame n at row
// ReceiverPlace::Row(n), rows of frames it never got left as fill (pixels 0), and
// adds
//   /entry/data/present                    uint8 per row: 1 for a stored frame, 0 otherwise
//   /entry/receiver_index, receivers, receiver_block
//                                          int64, its place among the receivers
// Its per-row values (frame_number, the time stamps) are 0 on rows without a
// frame. A Fixed series' rows (SeriesInfo::fixedRows) are made at creation,
// so the file always spans every row the series can give it. The master
// file (CreateMaster) joins such files into one view.
//
// Every file keeps a small reserve of disk space (an unnamed file beside it),
// given back by Close before it writes, so that a file whose frames filled
// the disk can still be closed with its end record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumrake::record {

// The filter id registered for bitshuffle, and its LZ4 option value.
inline constexpr unsigned kBitshuffleFilter = 32008;
inline constexpr unsigned kBitshuffleLZ4 = 2;
inline constexpr std::size_t kChunkHeaderBytes = 12;

// The number of elements per block that the bitshuffle library picks for an
// element size when asked for its default (8192 bytes' worth, rounded down to
// a multiple of 8, at least 128). elementSize must be at least 1.
std::size_t BitshuffleDefaultBlockElements(std::size_t elementSize);

// Writes the chunk header into out[0..12).
void WriteChunkHeader(std::uint8_t* out, std::uint64_t uncompressedBytes, std::uint32_t blockBytes);

// Checks that stream is a complete bitshuffle-LZ4 block stream for count
// elements of elementSize bytes with blockElements per block: every block's
// length prefix stays inside the stream and the stream ends exactly after the
// last block and the uncompressed tail. Reads only the prefixes; a stream
// that passes can still hold corrupt LZ4 data.
base::Error CheckLZ4Stream(std::span<const std::uint8_t> stream, std::size_t count, std::size_t elementSize,
                           std::size_t blockElements);

struct FrameShape {
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t elementSize = 2;  // 2 (uint16) or 4 (uint32)
  bool compressed = false;

  std::int64_t frameBytes() const { return height * width * elementSize; }
  bool operator==(const FrameShape&) const = default;
};

// The texts stored once per series.
struct SeriesTexts {
  std::string detectorConfig;     // JSON
  std::string receiverConfig;     // JSON
  std::string userImageAppendix;  // plain text
};

// Where one receiver stands among those that share a stream: frame n
// (1-based) goes to receiver ((n - 1) div block) mod receivers.
struct ReceiverPlace {
  std::int64_t index = 0;
  std::int64_t receivers = 1;
  std::int64_t block = 1;

  bool operator==(const ReceiverPlace&) const = default;
  // The receiver that frame n (1 or more) goes to.
  std::int64_t ReceiverOf(std::int64_t n) const { return (n - 1) / block % receivers; }
  // The row of frame n in its receiver's file: ((n - 1) div (receivers *
  // block)) * block + (n - 1) mod block; n - 1 for a single receiver.
  std::int64_t Row(std::int64_t n) const { return (n - 1) / (receivers * block) * block + (n - 1) % block; }
  // The frame stored at row of this receiver's file.
  std::int64_t FrameAt(std::int64_t row) const {
    return row / block * receivers * block + index * block + row % block + 1;
  }
  // The rows of this receiver's file in a series of frameCount frames.
  std::int64_t RowsOf(std::int64_t frameCount) const;
};

// The most receivers a stream can be shared by.
inline constexpr std::int64_t kMaxReceivers = 64;

// What is known of a series when its file is created.
struct SeriesInfo {
  std::optional<std::int64_t> seriesId;  // /entry/entry_identifier
  std::string uniqueId;                  // /entry/entry_identifier_uuid, when not empty
  bool frameTimestamps = false;          // whether the file keeps timestamp_frame
  // With more than one receiver: the file stores frames by position (see above).
  ReceiverPlace place;
  std::int64_t fixedRows = 0;  // the rows made at creation (a Fixed series'), 0 for none
};

// What is known of a series when its file is closed; a count without a
// value is not written.
struct SeriesCounts {
  std::optional<std::int64_t> framesSent, framesLost, framesRefused;
  std::optional<std::int64_t> receiverFramesSent;  // the frames sent to this receiver, of several
};

// Syncs the folder dir to the device, so that a file created or renamed in
// it is found there after a power failure.
base::Error SyncFolder(const std::string& dir);

// NeXus detector fields, from the configuration in force; a field without a
// value is not written.
struct DetectorFields {
  std::optional<double> xPixelSize, yPixelSize;  // micrometres
  std::optional<double> countTime, frameTime;    // seconds
  std::optional<std::string> description, serialNumber;
  std::optional<std::int64_t> bitDepthReadout;
};

// The master file of a series shared by several receivers.
struct MasterLayout {
  // The receivers' files, by index, as names in the master's own folder:
  // the library looks for a relative source name beside the master first,
  // so the files can be moved together.
  std::vector<std::string> sources;
  std::int64_t block = 1;
  std::int64_t frameCount = 0;  // a Fixed series' frames; 0: as many as the receivers' files hold
};

// Creates path, which must not exist yet: the layout above without its
// per-frame datasets of its own. /entry/data/data, present, frame_number and
// the detector's time stamps (timestamp_frame when info.frameTimestamps) are
// HDF5 virtual datasets over the sources' datasets of the same name, frame n
// at position n - 1, fill 0: a frame that no source holds, or whose source
// file is missing, reads as pixels 0 with present 0. A Fixed series
// (frameCount) has that many positions; otherwise the positions reach as far
// as the longest source (the library's "last available" view), and a reader
// that refreshes sees them grow. /entry/receivers and /entry/receiver_block
// hold the layout, /entry/receiver_files the sources' names. The file is
// written whole as path + ".part", synced, renamed to path (never over a
// file) and its folder synced: a reader that finds path finds it complete.
// It is never reopened.
base::Error CreateMaster(const std::string& path, const FrameShape& shape, const SeriesTexts& texts,
                         const DetectorFields& detector, const SeriesInfo& info, const MasterLayout& layout);

// One open file. Not thread-safe: one thread creates, appends and closes.
class SeriesFile {
 public:
  // Creates path, which must not exist yet, with the layout above, flushes
  // it and syncs its folder. Fails with the HDF5 library's reason, or when the reserve of
  // disk space cannot be had.
  static base::Result<std::unique_ptr<SeriesFile>> Create(const std::string& path, const FrameShape& shape,
                                                          const SeriesTexts& texts, const DetectorFields& detector = {},
                                                          const SeriesInfo& info = {});
  SeriesFile(const SeriesFile&) = delete;
  SeriesFile& operator=(const SeriesFile&) = delete;
  // Closes the file if Close was not called (frames kept, no end record).
  ~SeriesFile();

  // Stores one frame as the next chunk. data is the frame's pixel rows
  // (shape.frameBytes() bytes) or, for a compressed shape, the bitshuffle-LZ4
  // block stream of those rows, which is written after the chunk header
  // without being copied. The caller checks the sizes and the stream first.
  // The per-frame values are buffered and written by Flush and Close;
  // timestampFrame only where the file keeps frame time stamps
  // (SeriesInfo::frameTimestamps). A failure (a full disk, an I/O error)
  // leaves the file to be closed.
  base::Error Append(std::span<const std::uint8_t> data, std::int64_t frameNumber, std::int64_t timestampClock,
                     std::int64_t timestampSystem, std::int64_t timestampFrame = 0);

  // As Append, at row (0 or more) of a file that stores frames by position,
  // which must not hold a frame there yet (Holds).
  base::Error Store(std::int64_t row, std::span<const std::uint8_t> data, std::int64_t frameNumber,
                    std::int64_t timestampClock, std::int64_t timestampSystem, std::int64_t timestampFrame = 0);
  // Whether row holds a stored frame.
  bool Holds(std::int64_t row) const {
    return row >= 0 && row < static_cast<std::int64_t>(held_.size()) && held_[static_cast<std::size_t>(row)];
  }

  // Makes the file on the disk hold every frame appended so far and its
  // values, and nothing else: trims the frame axis to the frames stored,
  // writes the frames' index and syncs, then writes the buffered values and
  // the rest of the library's metadata and syncs again. A value is never on
  // the disk before its frame is reachable: a reader that sees a frame
  // number or present 1 (values rewritten in place are visible at once)
  // reads that frame's pixels, even if the writer dies mid-flush.
  base::Error Flush();

  // Gives back the reserve of disk space, trims the frame axis to the frames
  // stored, writes the frames' index, then the buffered values, closes the file, then reopens it
  // without SWMR to write the end record, the problems and the counts, and syncs it. The
  // file is closed even when this fails, with as much written as could be
  // (a file left marked as open by a writer opens as Flush describes).
  // Call at most once.
  base::Error Close(std::string_view end, const std::vector<std::string>& problems, const SeriesCounts& counts = {});

  std::int64_t frames() const { return frames_; }
  // Rows of the frame axis that hold or precede a stored frame (frames()
  // when stored one after another).
  std::int64_t rows() const { return rows_; }
  // Bytes of chunks stored so far (headers included).
  std::int64_t storedBytes() const { return storedBytes_; }

  // The library's identifiers of the open file (defined where they are used).
  struct Ids;

 private:
  SeriesFile(std::string path, FrameShape shape, std::unique_ptr<Ids> ids, int reserveFd);
  base::Error flushValues();
  base::Error trim();
  base::Error sync();
  // Writes the frames' chunk index and extent to the file.
  base::Error flushFrames();
  // The values of a row stored after its row was flushed.
  struct LateRow {
    std::int64_t row, frameNumber, clock, system, frameTime;
  };
  base::Error writeLateRow(const LateRow& late);

  std::string path_;
  FrameShape shape_;
  std::unique_ptr<Ids> ids_;
  int reserveFd_ = -1;        // the unnamed file holding the reserve, -1 once given back
  bool positional_ = false;   // frames stored by position (Store)
  std::int64_t minRows_ = 0;  // rows made at creation, never trimmed away
  std::int64_t frames_ = 0;
  std::int64_t rows_ = 0;      // one past the last row stored
  std::int64_t capacity_ = 0;  // current extent of the frame axis
  std::int64_t flushed_ = 0;   // rows whose per-frame values are in the file
  std::int64_t storedBytes_ = 0;
  std::uint32_t blockBytes_ = 0;
  std::array<std::uint8_t, kChunkHeaderBytes> header_{};  // of the compressed frame being written
  // The values of rows flushed_ .. rows_, not yet in the file.
  std::vector<std::int64_t> frameNumbers_, clocks_, systems_, frameTimes_;
  std::vector<std::uint8_t> present_;
  // Values of rows below flushed_ stored since the last flush; written with
  // the others, after the frames they name.
  std::vector<LateRow> lateRows_;
  std::vector<bool> held_;  // by row, when positional: whether a frame is stored there
};

}  // namespace lumrake::record
