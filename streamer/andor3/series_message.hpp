// The controller's stream messages: the frame message and the end-of-series
// message.
//
// A frame header carries the configuration in force. The parts that change
// only with the configuration are written as JSON once, when they change,
// and kept in immutable pieces shared by every header built meanwhile; per
// frame only the frame number and the image description are written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

// A frame message, or without a frame and with every piece empty the
// end-of-series message ("frame_number":0, "image_meta":null).
class SeriesMessage final : public streamer::Message {
 public:
  // The frame: number, "image_meta" (its keys in ascending byte order) and
  // the data part (null data is an empty part). None in the end-of-series
  // message.
  std::optional<streamer::Frame> frame;
  HeaderPieces pieces;

  // The header as compact JSON and the data shared, not copied. Fails with
  // "could not build Orvane message: %w" when a piece could not be written.
  base::Result<streamer::MessageParts> MultiPart() const override;
  const streamer::Frame* FrameRecord() const override { return frame ? &*frame : nullptr; }
};

}  // namespace lumrake::andor3
