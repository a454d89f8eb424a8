// The controller's stream messages: the frame message, the end-of-series
// message and, on a stream with series messages (serve -series-messages),
// the start message of a series.
//
// A frame header carries the configuration in force. The parts that change
// only with the configuration are written as JSON once, when they change,
// and kept in immutable pieces shared by every header built meanwhile; per
// frame only the frame number and the image description are written.
//
// What series messages add never changes the beginning of a header: a frame
// header and the end-of-series message carry their series' id as their last
// member(s), so a reader that matches a header's known beginning still
// matches it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "streamer/streamer/message.hpp"
#include "streamer/types/detector_config.hpp"

namespace lumrake::andor3 {

// The receiver object of the configuration in force and its JSON ("null"
// when there is none). json holds the writer's error when it cannot be written.
struct ReceiverPiece {
  types::ReceiverConfig config;
  base::Result<std::string> json;
};
std::shared_ptr<const ReceiverPiece> MakeReceiverPiece(types::ReceiverConfig config);

// The detector snapshot in its object form, and its "PixelEncoding" value,
// which compression looks up for every frame.
struct DetectorPiece {
  types::DetectorConfig config;
  std::optional<base::Json> pixelEncoding;
  base::Result<std::string> json;
};
std::shared_ptr<const DetectorPiece> MakeDetectorPiece(types::DetectorConfig config);

// The user image appendix and its JSON string literal.
struct AppendixPiece {
  std::string text;
  std::string json;
};
std::shared_ptr<const AppendixPiece> MakeAppendixPiece(std::string text);

// The configuration pieces a frame header carries. Absent pieces are written
// as an absent receiver object (null), an empty detector object ({}) and no
// appendix member.
struct HeaderPieces {
  std::shared_ptr<const ReceiverPiece> receiverConfig;
  std::shared_ptr<const DetectorPiece> detectorConfig;
  std::shared_ptr<const AppendixPiece> userImageAppendix;  // member left out when empty
};

// What a series' start message says of the series, besides its id and the
// configuration pieces.
struct SeriesStart {
  std::string uniqueId;         // "series_unique_id": a random UUID, as text
  std::int64_t frameCount = 0;  // "frame_count": frames of a Fixed series; 0 for a series of no fixed length
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string encoding;          // the pixel encoding
  std::int64_t elementSize = 0;  // bytes per pixel on the stream; 0 for an encoding not known
  bool lz4Compression = false;
};

// The counts an end-of-series message gives of its series.
struct SeriesCounts {
  std::int64_t framesSent = 0;
  std::optional<std::int64_t> framesLost;  // at the camera; none (null) when the camera cannot count them
  // On a stream of several receivers: the series' frames sent to each, by
  // receiver index (as streamer::ReceiverOf deals them); empty with one.
  std::vector<std::int64_t> framesSentTo{};
};

// One message of the stream, by what it holds:
// - frame set: a frame message;
// - start set (and no frame): the start message of series seriesId;
// - neither: the end-of-series message ("frame_number":0, "image_meta":null),
//   with every piece empty.
//
// Headers, compact JSON, members in this order (… for the configuration
// pieces: receiver_config, detector_config and user_image_appendix when
// set, as HeaderPieces says):
//   frame  {"frame_number":N,"image_meta":{"height":…,"lz4_compression":…,
//          "timestamp_clock":…[,"timestamp_frame":…],"timestamp_system":…,
//          "width":…},…[,"series_id":ID]}
//   start  {"type":"start","series_id":ID,"series_unique_id":"…",
//          "frame_count":…,"image_meta":{"width":…,"height":…,"encoding":"…",
//          "element_size":…,"lz4_compression":…},"detector_config":…,
//          "receiver_config":…[,"user_image_appendix":"…"]}
//   end    {"frame_number":0,"image_meta":null,"receiver_config":null,
//          "detector_config":{}[,"series_id":ID,"frames_sent":…,
//          "frames_lost":…|null]}
// Without seriesId, timestampFrame and counts the frame and end headers are
// exactly those of a stream without series messages.
//
// Sent to one of several receivers (PartsFor with place.fanout.receivers >
// 1), the start message and the end message with counts tell it its place,
// last in the header:
//   start  {…,"receiver_index":I,"receivers":N,"receiver_block":B}
//   end    {…,"frames_lost":…,"receiver_index":I,"receiver_frames_sent":K}
// where K is counts.framesSentTo[I]; frames_sent stays the series' total.
// Every other header, and every header for a single receiver, is
// MultiPart's.
class SeriesMessage final : public streamer::Message {
 public:
  // The frame: number, "image_meta" (its keys in ascending byte order) and
  // the data part (null data is an empty part). None in the start and
  // end-of-series messages.
  std::optional<streamer::Frame> frame;
  HeaderPieces pieces;
  // Frame messages: the camera's own time of the frame, in microseconds,
  // from its metadata ("timestamp_frame"); none when the frame has none.
  std::optional<std::int64_t> timestampFrame;
  // On a stream with series messages: the series' id ("series_id"), in
  // every message of the series.
  std::optional<std::int64_t> seriesId;
  // The start message's own members; set only in a start message.
  std::optional<SeriesStart> start;
  // End-of-series message on a stream with series messages: its counts,
  // written after the series' id.
  std::optional<SeriesCounts> counts;

  // The header as compact JSON and the data shared, not copied. Fails with
  // "could not build Orvane message: %w" when a piece could not be written.
  base::Result<streamer::MessageParts> MultiPart() const override;
  // As above; also fails with "could not build Orvane message: no count of
  // frames sent to receiver I" for an end message whose counts hold no
  // entry for place.index.
  base::Result<streamer::MessageParts> PartsFor(const streamer::Place& place) const override;
  const streamer::Frame* FrameRecord() const override { return frame ? &*frame : nullptr; }
};

}  // namespace lumrake::andor3
