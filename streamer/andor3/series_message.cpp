#include "streamer/andor3/series_message.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace lumrake::andor3 {

std::shared_ptr<const ReceiverPiece> MakeReceiverPiece(types::ReceiverConfig config) {
  auto piece = std::make_shared<ReceiverPiece>();
  piece->json = config ? base::ToJson(*config) : base::Result<std::string>("null");
  piece->config = std::move(config);
  return piece;
}

std::shared_ptr<const DetectorPiece> MakeDetectorPiece(types::DetectorConfig config) {
  auto piece = std::make_shared<DetectorPiece>();
  base::JsonWriter w;
  types::WriteJson(w, config);
  piece->json = w.Finish();
  piece->pixelEncoding = config.Get("PixelEncoding");
  piece->config = std::move(config);
  return piece;
}

std::shared_ptr<const AppendixPiece> MakeAppendixPiece(std::string text) {
  auto piece = std::make_shared<AppendixPiece>();
  base::AppendJsonString(piece->json, text);
  piece->text = std::move(text);
  return piece;
}

base::Result<streamer::MessageParts> SeriesMessage::MultiPart() const {
  const std::string* receiver = nullptr;
  const std::string* detector = nullptr;
  if (pieces.receiverConfig) {
    if (!pieces.receiverConfig->json)
      return base::Fail(base::Wrapf(pieces.receiverConfig->json.error(), "could not build Orvane message"));
    receiver = &*pieces.receiverConfig->json;
  }
  if (pieces.detectorConfig) {
    if (!pieces.detectorConfig->json)
      return base::Fail(base::Wrapf(pieces.detectorConfig->json.error(), "could not build Orvane message"));
    detector = &*pieces.detectorConfig->json;
  }
  const bool withAppendix = pieces.userImageAppendix && !pieces.userImageAppendix->text.empty();

  std::string h;
  h.reserve(192 + (receiver ? receiver->size() : 4) + (detector ? detector->size() : 2) +
            (withAppendix ? pieces.userImageAppendix->json.size() + 24 : 0));
  auto out = std::back_inserter(h);
  fmt::format_to(out, R"({{"frame_number":{},"image_meta":)", frame ? frame->frameNumber : 0);
  if (frame) {
    const streamer::Frame& m = *frame;
    fmt::format_to(out, R"({{"height":{},"lz4_compression":{},"timestamp_clock":{},"timestamp_system":{},"width":{}}})",
                   m.height, m.lz4Compression, m.timestampClock, m.timestampSystem, m.width);
  } else {
    h += "null";
  }
  h += R"(,"receiver_config":)";
  h += receiver ? std::string_view(*receiver) : std::string_view("null");
  h += R"(,"detector_config":)";
  h += detector ? std::string_view(*detector) : std::string_view("{}");
  if (withAppendix) {
    h += R"(,"user_image_appendix":)";
    h += pieces.userImageAppendix->json;
  }
  h += '}';
  return streamer::MessageParts{std::move(h), frame ? frame->data : base::SharedBytes()};
}

}  // namespace lumrake::andor3
