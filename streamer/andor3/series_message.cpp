/*
 * Builds the JSON headers of a series' stream messages and returns them with the frame's data, if
 * there is a frame. Configurations and appendix are serialised once into shared pieces, whose text
 * MultiPart pastes into each header, so a message formats only its own fields. Which of start,
 * frame and counts are set decides the form of the message. PartsFor builds on MultiPart and adds
 * the fields that differ between receivers.
 */
#include "streamer/andor3/series_message.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace lumrake::andor3 {

// A missing configuration becomes the JSON text null. A serialisation error is not reported here
// but kept in json, where MultiPart finds it and fails.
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
  // Read before the move below, which may leave config empty.
  piece->pixelEncoding = config.Get("PixelEncoding");
  piece->config = std::move(config);
  return piece;
}

std::shared_ptr<const AppendixPiece> MakeAppendixPiece(std::string text) {
  auto piece = std::make_shared<AppendixPiece>();
  // json holds the text as a quoted, escaped JSON string, so it can be pasted into a header as it
  // is.
  base::AppendJsonString(piece->json, text);
  piece->text = std::move(text);
  return piece;
}

// start without a frame gives the start message; anything else takes the second form, with a
// frame's metadata and data or, without a frame, with the counts if they are set. When both start
// and frame are set, the frame wins.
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
  // An appendix with empty text is left out, key included, just like a missing one.
  const bool withAppendix = pieces.userImageAppendix && !pieces.userImageAppendix->text.empty();
  const std::string_view receiverJson = receiver ? std::string_view(*receiver) : std::string_view("null");
  const std::string_view detectorJson = detector ? std::string_view(*detector) : std::string_view("{}");

  std::string h;
  // An estimate that spares regrowing the string; the 24 covers the 23 characters of the appendix
  // key with its comma, quotes and colon. A low estimate costs only a reallocation.
  h.reserve(256 + receiverJson.size() + detectorJson.size() +
            (withAppendix ? pieces.userImageAppendix->json.size() + 24 : 0) +
            (start ? start->uniqueId.size() + start->encoding.size() : 0));
  // Both out and += append to the end of h, so the two can be mixed and the text stays in order.
  // In the format strings a doubled brace prints a single one.
  auto out = std::back_inserter(h);
  if (start && !frame) {
    fmt::format_to(out, R"({{"type":"start","series_id":{},"series_unique_id":)", seriesId.value_or(0));
    base::AppendJsonString(h, start->uniqueId);
    fmt::format_to(out, R"(,"frame_count":{},"image_meta":{{"width":{},"height":{},"encoding":)", start->frameCount,
                   start->width, start->height);
    base::AppendJsonString(h, start->encoding);
    fmt::format_to(out, R"(,"element_size":{},"lz4_compression":{}}},"detector_config":)", start->elementSize,
                   start->lz4Compression);
    h += detectorJson;
    h += R"(,"receiver_config":)";
    h += receiverJson;
    if (withAppendix) {
      h += R"(,"user_image_appendix":)";
      h += pieces.userImageAppendix->json;
    }
    h += '}';
    return streamer::MessageParts{std::move(h), base::SharedBytes()};
  }

  // Without a frame the header still carries both keys, as number 0 and null.
  fmt::format_to(out, R"({{"frame_number":{},"image_meta":)", frame ? frame->frameNumber : 0);
  if (frame) {
    const streamer::Frame& m = *frame;
    fmt::format_to(out, R"({{"height":{},"lz4_compression":{},"timestamp_clock":{},)", m.height, m.lz4Compression,
                   m.timestampClock);
    if (timestampFrame) fmt::format_to(out, R"("timestamp_frame":{},)", *timestampFrame);
    fmt::format_to(out, R"("timestamp_system":{},"width":{}}})", m.timestampSystem, m.width);
  } else {
    h += "null";
  }
  h += R"(,"receiver_config":)";
  h += receiverJson;
  h += R"(,"detector_config":)";
  h += detectorJson;
  if (withAppendix) {
    h += R"(,"user_image_appendix":)";
    h += pieces.userImageAppendix->json;
  }
  if (seriesId) fmt::format_to(out, R"(,"series_id":{})", *seriesId);
  if (counts && !frame) {
    fmt::format_to(out, R"(,"frames_sent":{},"frames_lost":)", counts->framesSent);
    // A loss count without a value is written as null, so readers can tell it from a count of 0.
    if (counts->framesLost) {
      fmt::format_to(out, "{}", *counts->framesLost);
    } else {
      h += "null";
    }
  }
  h += '}';
  return streamer::MessageParts{std::move(h), frame ? frame->data : base::SharedBytes()};
}

base::Result<streamer::MessageParts> SeriesMessage::PartsFor(const streamer::Place& place) const {
  auto parts = MultiPart();
  // Errors, frames, messages with neither start nor counts, and streams with at most one receiver
  // go out as MultiPart made them.
  if (!parts || place.fanout.receivers <= 1 || frame || (!start && !counts)) return parts;
  std::string& h = parts->header;
  // Both branches below append their fields and then close the object again: {"a":1} loses its
  // brace and becomes {"a":1,"receiver_index":0,...}.
  h.pop_back();  // the closing brace
  auto out = std::back_inserter(h);
  if (start) {
    fmt::format_to(out, R"(,"receiver_index":{},"receivers":{},"receiver_block":{}}})", place.index,
                   place.fanout.receivers, place.fanout.block);
    return parts;
  }
  // framesSentTo is indexed by receiver, so a place outside it fails here instead of reading past
  // the vector. The start branch reads no such count and needs no check.
  if (place.index < 0 || place.index >= static_cast<std::int64_t>(counts->framesSentTo.size())) {
    return base::Fail(
        base::Errorf("could not build Orvane message: no count of frames sent to receiver {}", place.index));
  }
  fmt::format_to(out, R"(,"receiver_index":{},"receiver_frames_sent":{}}})", place.index,
                 counts->framesSentTo[static_cast<std::size_t>(place.index)]);
  return parts;
}

}  // namespace lumrake::andor3
