/*
 * Turns a stream of two-part messages, a JSON header and its data, into HDF5 files, one for each
 * series recorded. Handle parses the header and passes it on as a start, a frame or an end; open
 * creates the file, handleFrame checks and stores each frame, and finish closes the file and gives
 * it its last name. The members shared by these steps say where the stream stands: series_ is the
 * open file, skipping_ a series with pixels that cannot be recorded, discarding_ the rest of a
 * series whose file failed, lastFrame_ the last frame number seen. What is wrong with a message is
 * noted as a problem and recording goes on; only failures to open, write, flush or close come back
 * as errors. Tick does what depends on time alone, so it has to be called while no messages come.
 */
#include "record/recorder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/utf.hpp"

namespace lumrake::record {

namespace {

// Problems kept in one file beyond which only their number is kept.
constexpr std::size_t kMaxStoredProblems = 10000;
// The shortest time between two drawings of the progress line; Handle and Tick both measure it
// from lastDraw_.
constexpr auto kProgressEvery = std::chrono::milliseconds(500);
// The timestamp_frame stored for a frame that came without one in a series
// that has them.
constexpr std::int64_t kNoFrameTime = -1;

// Gives nullptr for a missing key and for a value that is no object, so callers need not check the
// object first. A member that is JSON null is still found. The pointer points into object and
// lasts no longer than it.
const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON value as text for a problem: bounded before it is built whole.
std::string valueText(const base::Json& value) {
  constexpr std::size_t kEnough = 2 * kMaxProblemBytes;  // ProblemText cuts the rest
  if (value.is_string() && value.get_ref<const std::string&>().size() > kEnough) {
    // The cut may fall inside a UTF-8 sequence; the replace handler then writes a replacement
    // character where the default one would throw.
    return base::Json(value.get_ref<const std::string&>().substr(0, kEnough))
        .dump(-1, ' ', false, base::Json::error_handler_t::replace);
  }
  return value.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// Reads a member that must be there. where is the path put before the key in messages:
// "image_meta." and "width" give "no image_meta.width". A number written with a fraction, such as
// 3.0, is not an integer here.
base::Result<std::int64_t> integer(const base::Json& object, std::string_view key, std::string_view where) {
  const base::Json* value = member(object, key);
  if (!value) return base::Fail(base::Errorf("no {}{}", where, key));
  if (!value->is_number_integer()) {
    return base::Fail(base::Errorf("{}{} is not an integer: {}", where, key, valueText(*value)));
  }
  return value->get<std::int64_t>();
}

// An integer member that may be missing (nullopt), or null when nullable.
base::Result<std::optional<std::int64_t>> optionalInteger(const base::Json& object, std::string_view key,
                                                          std::string_view where, bool nullable = false) {
  const base::Json* value = member(object, key);
  // With nullable, null reads like a missing member; without it, null goes on to the check below
  // and is an error.
  if (!value || (nullable && value->is_null())) return std::optional<std::int64_t>();
  if (!value->is_number_integer()) {
    return base::Fail(base::Errorf("{}{} is not an integer: {}", where, key, valueText(*value)));
  }
  return std::optional<std::int64_t>(value->get<std::int64_t>());
}

// A frame's width and height, each at most 2^20 and 2^28 pixels in all: one
// frame is one chunk, which must stay below 4 GiB.
base::Error readGeometry(const base::Json& meta, Header& h) {
  auto width = integer(meta, "width", "image_meta.");
  if (!width) return width.error();
  auto height = integer(meta, "height", "image_meta.");
  if (!height) return height.error();
  constexpr std::int64_t kMaxSide = std::int64_t{1} << 20, kMaxPixels = std::int64_t{1} << 28;
  // The sides are checked before they are multiplied, so the product is at most 2^40 and cannot
  // overflow. 2^20 x 2^8 pixels just pass, 2^20 x 2^9 do not. With 4 bytes a pixel the largest
  // frame has 2^30 bytes, well below the chunk limit.
  if (*width <= 0 || *height <= 0 || *width > kMaxSide || *height > kMaxSide || *width * *height > kMaxPixels) {
    return base::Errorf("image_meta gives {}x{} pixels", *width, *height);
  }
  h.width = *width;
  h.height = *height;
  const base::Json* lz4 = member(meta, "lz4_compression");
  // There is no default: handleFrame picks its check of the data by this flag, an exact size or an
  // LZ4 stream.
  if (!lz4 || !lz4->is_boolean()) return base::Error::New("image_meta.lz4_compression is not true or false");
  h.compressed = lz4->get<bool>();
  return {};
}

// The text of an RFC 4122 UUID: 8-4-4-4-12 hexadecimal digits.
bool isUuidText(std::string_view text) {
  // 32 digits and 4 dashes; the dashes then stand at 8, 13, 18 and 23.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// A start message's receiver_index, receivers and receiver_block: all
// three or none.
base::Error readPlace(const base::Json& doc, Header& h) {
  // One of the three is enough to require the others. A null member counts as present and then
  // fails as not an integer.
  const bool any = member(doc, "receiver_index") || member(doc, "receivers") || member(doc, "receiver_block");
  if (!any) return {};
  auto index = integer(doc, "receiver_index", "");
  if (!index) return index.error();
  auto receivers = integer(doc, "receivers", "");
  if (!receivers) return receivers.error();
  auto block = integer(doc, "receiver_block", "");
  if (!block) return block.error();
  if (*receivers < 1 || *receivers > kMaxReceivers) {
    return base::Errorf("receivers is {}, not 1 to {}", *receivers, kMaxReceivers);
  }
  // receivers is known to be at least 1 by now, so the range in the message is never empty.
  if (*index < 0 || *index >= *receivers) {
    return base::Errorf("receiver_index is {}, not 0 to {}", *index, *receivers - 1);
  }
  if (*block < 1) return base::Errorf("receiver_block is {}, not 1 or more", *block);
  h.place = ReceiverPlace{*index, *receivers, *block};
  return {};
}

// The members of a start message (see ParseHeader).
base::Error readStart(const base::Json& doc, Header& h) {
  // Read first, so that a start message with a flaw further on still tells its series: handleStart
  // takes over the id before it looks at the flaw.
  auto id = integer(doc, "series_id", "");
  if (!id) return id.error();
  h.seriesId = *id;
  const base::Json* unique = member(doc, "series_unique_id");
  if (!unique) return base::Error::New("no series_unique_id");
  if (!unique->is_string() || !isUuidText(unique->get_ref<const std::string&>())) {
    return base::Errorf("series_unique_id is not a UUID: {}", valueText(*unique));
  }
  auto count = integer(doc, "frame_count", "");
  if (!count) return count.error();
  // 0 is accepted and means that no count is known: open and handleEnd use the count only when it
  // is above 0.
  if (*count < 0) return base::Errorf("frame_count is negative: {}", *count);
  const base::Json* meta = member(doc, "image_meta");
  if (!meta || !meta->is_object()) return base::Error::New("no image_meta object");
  if (auto err = readGeometry(*meta, h)) return err;
  const base::Json* encoding = member(*meta, "encoding");
  if (!encoding || !encoding->is_string()) return base::Error::New("no image_meta.encoding text");
  auto elementSize = integer(*meta, "element_size", "image_meta.");
  if (!elementSize) return elementSize.error();
  const std::string& name = encoding->get_ref<const std::string&>();
  // An encoding that cannot be recorded has size 0 and is no flaw here. handleStart then skips the
  // whole series, where a flaw would have it recorded from its first frame.
  if (const std::int64_t size = RecordableElementSize(name); size > 0 && *elementSize != size) {
    return base::Errorf("image_meta.element_size is {}, {} pixels have {} bytes", *elementSize, ProblemText(name),
                        size);
  }
  const base::Json* detector = member(doc, "detector_config");
  if (!detector || !detector->is_object()) return base::Error::New("no detector_config object");
  if (const base::Json* appendix = member(doc, "user_image_appendix"); appendix && !appendix->is_string()) {
    return base::Errorf("user_image_appendix is not a text: {}", valueText(*appendix));
  }
  if (auto err = readPlace(doc, h)) return err;
  // Set after the last check, so a flawed start leaves these members untouched.
  h.seriesUniqueId = unique->get<std::string>();
  h.fixedFrameCount = *count;
  h.encoding = name;
  // The camera's metadata time stamps: on with MetadataEnable, unless
  // MetadataTimestamp (on by default) is off.
  const base::Json* metadata = member(*detector, "MetadataEnable");
  const base::Json* stamps = member(*detector, "MetadataTimestamp");
  // Only the JSON values true and false count. MetadataEnable given as 1 or as a text leaves the
  // stamps off, and a MetadataTimestamp that is anything but false leaves them on.
  h.frameTimestamps = metadata && *metadata == true && !(stamps && *stamps == false);
  return {};
}

// The counts of an end message; what is wrong with one of them leaves it out.
base::Error readEnd(const base::Json& doc, Header& h) {
  // Reading goes on after an error and only the first one is returned, so one bad count does not
  // cost the others.
  base::Error first;
  auto read = [&](std::string_view key, bool nullable, std::optional<std::int64_t>& out) {
    auto value = optionalInteger(doc, key, "", nullable);
    if (!value) {
      if (!first) first = value.error();
    } else if (*value && **value < 0 && key != "series_id") {
      if (!first) first = base::Errorf("{} is negative: {}", key, **value);
    } else {
      out = *value;
    }
  };
  read("series_id", false, h.seriesId);
  read("frames_sent", false, h.framesSent);
  // The only count that may be null, which leaves it unset like a missing one.
  read("frames_lost", true, h.framesLost);
  read("receiver_index", false, h.receiverIndex);
  read("receiver_frames_sent", false, h.receiverFramesSent);
  return first;
}

// Width comes first in the text, though FrameShape is filled height first: 512 rows of 1024 pixels
// read "1024x512 Mono16 lz4".
std::string shapeText(const FrameShape& shape, std::string_view encoding) {
  return fmt::format("{}x{} {}{}", shape.width, shape.height, encoding, shape.compressed ? " lz4" : "");
}

// Both ends are included: 4 and 6 give "frames 4..6 missing".
std::string missingText(std::int64_t first, std::int64_t last) {
  if (first == last) return fmt::format("frame {} missing", first);
  return fmt::format("frames {}..{} missing", first, last);
}

// Takes the errno value as an argument, so it has to be read before another call can change it.
std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes two digits for every byte, leading zero included: 7 becomes \x07.
void appendHexByte(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// The number after "<prefix>_" in a file name of that prefix
// ("<prefix>_12.h5", "<prefix>_12.h5.part", ...; with index, of receiver
// index of several only: "<prefix>_12_<index>.h5"), or 0.
std::int64_t fileNumber(std::string_view name, std::string_view prefix, std::optional<std::int64_t> index) {
  // The name must have the prefix, the underscore and at least one character more; the length is
  // tested first, so that name[prefix.size()] exists.
  if (name.size() <= prefix.size() + 1 || !name.starts_with(prefix) || name[prefix.size()] != '_') return 0;
  name.remove_prefix(prefix.size() + 1);
  std::int64_t n = 0;
  std::size_t i = 0;
  // Stops after 15 digits, so n stays below 10^15 and cannot overflow. A longer number leaves a
  // digit at the head of rest, which matches neither form below and gives 0.
  for (; i < name.size() && i < 15 && name[i] >= '0' && name[i] <= '9'; ++i) n = n * 10 + (name[i] - '0');
  if (i == 0) return 0;
  const std::string_view rest = name.substr(i);
  // For index 2, "scan_000012_2.h5" gives 12, while "scan_000012_3.h5" and the master
  // "scan_000012.h5" give 0. Without an index it is the other way round:
  // "scan_000012.incomplete.h5" gives 12 and "scan_000012_2.h5" gives 0.
  if (index) return rest == fmt::format("_{}.h5", *index) ? n : 0;
  return rest.starts_with('.') ? n : 0;
}

// The number past every file of the prefix in dir (fileNumber's files).
base::Result<std::int64_t> nextFileNumber(const std::string& dir, const std::string& prefix,
                                          std::optional<std::int64_t> index) {
  // Takes the highest number, not the count of files, so gaps are not filled. A folder without
  // such files gives 1.
  std::int64_t number = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // Errors of opening and of stepping both end up in ec and end the loop, so the one check after
  // it catches either. A partial listing must not be used: it could give a number already taken.
  for (; !ec && it != end; it.increment(ec)) {
    number = std::max(number, fileNumber(it->path().filename().string(), prefix, index));
  }
  if (ec) return base::Fail(base::Errorf("could not list {}: {}", dir, ec.message()));
  return number + 1;
}

// The first of the names a master "<name>.h5" could have that exists in
// dir, or "".
base::Result<std::string> takenMasterName(const std::string& dir, const std::string& name) {
  for (const char* suffix : {".h5", ".h5.part", ".incomplete.h5"}) {
    const std::string path = (std::filesystem::path(dir) / (name + suffix)).string();
    struct stat st;
    // lstat looks at a link itself, so a link that points nowhere also counts as taken.
    if (::lstat(path.c_str(), &st) == 0) return name + suffix;
    // Only ENOENT means that the name is free; with another error, such as a folder that may not
    // be searched, nothing is known about it.
    if (errno != ENOENT) return base::Fail(base::Errorf("could not look at {}: {}", path, errnoText(errno)));
  }
  return std::string();
}

std::string masterTakenText(const std::string& taken) {
  return fmt::format(
      "{} exists already (a recording of another stream, or with one receiver), and receiver 0 does not overwrite "
      "it: no master written; use another -prefix or -dir",
      taken);
}

}  // namespace

// Makes text that came with a message fit for one line of output: control characters and bytes
// that are no UTF-8 become escapes. A backslash is not escaped, so escapes come through a second
// pass unchanged, as happens to the start problems that handleStart hands to problem(). The mark
// for a cut comes on top of maxBytes.
std::string ProblemText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const std::size_t len = base::DecodeUtf8(text, i, &rune);
    piece.clear();
    if (len == 0 || rune < 0x20 || rune == 0x7F) {
      // A byte that could not be decoded has no rune; the 0 sends it to the default case, which
      // writes the byte itself.
      switch (len == 0 ? 0 : rune) {
        case '\n':
          piece = "\\n";
          break;
        case '\t':
          piece = "\\t";
          break;
        case '\r':
          piece = "\\r";
          break;
        default:
          appendHexByte(piece, static_cast<unsigned char>(text[i]));
      }
      // One byte on in both cases: the control characters escaped here take one byte, and after a
      // bad byte decoding starts again at the next.
      i += 1;
    } else {
      piece.assign(text.substr(i, len));
      i += len;
    }
    // A piece goes in whole or not at all, so neither a character nor an escape is split. With
    // maxBytes 4, "abc" and a line feed give "abc …": the two-byte escape would make it 5.
    if (out.size() + piece.size() > maxBytes) {
      out += " \u2026";
      break;
    }
    out += piece;
  }
  return out;
}

// Collects what the detector configuration offers. A member that is missing or of another type
// leaves its field unset, without an error, so an odd configuration does not stop a recording.
DetectorFields ReadDetectorFields(const base::Json& config) {
  DetectorFields d;
  auto number = [&](std::string_view key) -> std::optional<double> {
    const base::Json* value = member(config, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
  };
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const base::Json* value = member(config, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  d.xPixelSize = number("PixelWidth");
  d.yPixelSize = number("PixelHeight");
  d.countTime = number("ExposureTime");
  // The inverse of the rate, 100 giving 0.01; the test for a positive rate also keeps 0 out of the
  // division.
  if (auto rate = number("FrameRate"); rate && *rate > 0) d.frameTime = 1.0 / *rate;
  d.description = text("CameraModel");
  d.serialNumber = text("SerialNumber");
  if (auto depth = text("BitDepth")) {
    // Takes the digits that lead the text, three at most: "12 Bit" gives 12. A text without
    // leading digits, or with 0, leaves the field unset.
    std::int64_t bits = 0;
    std::size_t i = 0;
    for (; i < depth->size() && i < 3 && (*depth)[i] >= '0' && (*depth)[i] <= '9'; ++i)
      bits = bits * 10 + ((*depth)[i] - '0');
    if (i > 0 && bits > 0) d.bitDepthReadout = bits;
  } else if (const base::Json* value = member(config, "BitDepth"); value && value->is_number_integer()) {
    d.bitDepthReadout = value->get<std::int64_t>();
  }
  return d;
}

// The bytes of one pixel, or 0 for an encoding that cannot be recorded, which callers test for.
// Names must match exactly; Mono12 pixels take two bytes like Mono16.
std::int64_t RecordableElementSize(std::string_view encoding) {
  if (encoding == "Mono12" || encoding == "Mono16") return 2;
  if (encoding == "Mono32") return 4;
  return 0;
}

// The type member marks heartbeats and starts; for other messages frame_number decides, 0 being
// the end of a series and a positive number a frame. A bad frame makes the whole result fail and
// is dropped. A bad start or end is returned with its kind and a flaw, because it still marks
// where a series begins or ends.
base::Result<Header> ParseHeader(std::string_view text) {
  auto parsed = base::ParseFirstValue(text);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "header is not JSON"));
  base::Json& doc = *parsed;
  if (!doc.is_object()) return base::Fail(base::Errorf("header is not a JSON object: {}", valueText(doc)));
  Header h;
  if (const base::Json* type = member(doc, "type"); type && *type == "heartbeat") {
    h.kind = Header::Kind::kHeartbeat;
    return h;
  } else if (type && *type == "start") {
    h.kind = Header::Kind::kStart;
    if (auto err = readStart(doc, h)) {
      h.flaw = err.message();
      return h;
    }
    h.document = std::move(doc);
    return h;
  }
  auto number = integer(doc, "frame_number", "");
  if (!number) return base::Fail(number.error());
  h.frameNumber = *number;
  if (h.frameNumber == 0) {
    h.kind = Header::Kind::kEndOfSeries;
    if (auto err = readEnd(doc, h)) h.flaw = err.message();
    return h;
  }
  if (h.frameNumber < 0) return base::Fail(base::Errorf("frame_number is negative: {}", h.frameNumber));

  const base::Json* meta = member(doc, "image_meta");
  if (!meta || !meta->is_object()) return base::Fail(base::Errorf("frame {}: no image_meta object", h.frameNumber));
  // Adds the frame number to the errors of the helpers, which know only the member they read.
  auto fail = [&](const base::Error& err) { return base::Fail(base::Wrapf(err, "frame {}", h.frameNumber)); };
  if (auto err = readGeometry(*meta, h)) return fail(err);
  auto clock = integer(*meta, "timestamp_clock", "image_meta.");
  if (!clock) return fail(clock.error());
  h.timestampClock = *clock;
  auto system = integer(*meta, "timestamp_system", "image_meta.");
  if (!system) return fail(system.error());
  h.timestampSystem = *system;
  auto frameTime = optionalInteger(*meta, "timestamp_frame", "image_meta.");
  // The frame time may be missing, but one that is there and is no integer, null included, makes
  // the frame malformed.
  if (!frameTime) return fail(frameTime.error());
  h.timestampFrame = *frameTime;
  auto id = optionalInteger(doc, "series_id", "");
  if (!id) return fail(id.error());
  h.seriesId = *id;

  const base::Json* detector = member(doc, "detector_config");
  // A frame names its encoding in detector_config, a start message in image_meta.
  const base::Json* encoding = detector ? member(*detector, "PixelEncoding") : nullptr;
  if (!encoding || !encoding->is_string()) return fail(base::Error::New("no detector_config.PixelEncoding text"));
  h.encoding = encoding->get<std::string>();
  if (const base::Json* mode = member(*detector, "CycleMode"); mode && *mode == "Fixed") {
    // A count that is missing, malformed or not positive is passed over: the frame is good without
    // it, only the check for an early end is lost.
    if (auto count = integer(*detector, "FrameCount", "detector_config."); count && *count > 0) {
      h.fixedFrameCount = *count;
    }
  }
  // Moved last, since meta, detector and encoding point into doc until then.
  h.document = std::move(doc);
  return h;
}

// Works out ahead of any series the number that receiver 0 would use next and looks for files in
// the way of its master. With "scan_000003_0.h5" the highest, it looks for "scan_000004.h5", its
// .part and its .incomplete.h5. Only that one number is looked at, so writeMaster checks again for
// each series.
base::Error CheckMasterFree(const std::string& dir, const std::string& prefix) {
  auto number = nextFileNumber(dir, prefix, 0);
  if (!number) return number.error();
  auto taken = takenMasterName(dir, fmt::format("{}_{:06}", prefix, *number));
  if (!taken) return taken.error();
  if (taken->empty()) return {};
  return base::Errorf(
      "-dir {}: {} exists already (a recording with one receiver?), and receiver 0 would write the master of its next "
      "series under that name; use another -prefix or -dir",
      dir, *taken);
}

// All that belongs to the one file being written. open fills it and sets series_ only when the
// file exists; finish moves it out again, so an empty series_ means that no file is open.
struct Recorder::Series {
  std::string name;      // "<prefix>_<NNNNNN>"
  std::string partPath;  // where it is written (its final path, as one of several receivers)
  ReceiverPlace place;   // this receiver's, for the series
  std::string master;    // the master's file name, when this receiver wrote it
  std::unique_ptr<SeriesFile> file;
  FrameShape shape;
  std::string encoding;
  std::int64_t fixedFrameCount = 0;
  std::optional<std::int64_t> id;  // the series_id, when the stream gives one
  bool frameTimestamps = false;    // whether the file keeps timestamp_frame
  bool unkeptTimestamps = false;   // frame time stamps that the file cannot keep were reported
  std::int64_t refused = 0;        // frames of other series refused while it was open
  std::int64_t firstFrame = 0;
  // The frame stored last in order of arrival, not the highest number.
  std::int64_t lastStored = 0;
  // One entry is enough to make finish call the series incomplete.
  std::vector<std::string> problems;
  // Jumps past kMaxProblemsBytes at the first text that does not fit; see problem().
  std::size_t problemBytes = 0;
  std::size_t droppedProblems = 0;
  Clock::time_point lastFlush;
  std::int64_t unflushed = 0;  // frames appended since the last flush
  Clock::time_point started;
  std::int64_t rawBytes = 0;  // uncompressed bytes of the frames stored
};

namespace {

// Series ids remembered as ended, for refusing their stray frames.
constexpr std::size_t kRememberedSeries = 16;

}  // namespace

Recorder::Recorder(RecorderOptions options, std::ostream& out, std::ostream& err)
    : options_(std::move(options)), out_(out), err_(err), place_(options_.place) {}

// A series still open is closed as cut short, so its file is marked incomplete. A destructor has
// no way to return the error.
Recorder::~Recorder() { (void)CutShort("recorder closed"); }  // already reported to err

// Returns an error only when a file could not be opened, written or closed. Messages that cannot
// be used are reported, dropped and answered with success, so the caller can go on with the
// stream.
base::Error Recorder::Handle(std::span<const std::span<const std::uint8_t>> parts, Clock::time_point now) {
  // Any message counts against the timeout in Tick, heartbeats and malformed ones too.
  lastMessage_ = now;
  if (parts.size() != 2) {
    problem(fmt::format("malformed message after frame {}: {} parts, a header and data expected", lastFrame_,
                        parts.size()));
    return {};
  }
  const auto& text = parts[0];
  // Tested before parsing, so the work spent on one header has a bound.
  if (text.size() > kMaxHeaderBytes) {
    problem(fmt::format("malformed message after frame {}: a header of {} bytes, more than {}; not stored", lastFrame_,
                        text.size(), kMaxHeaderBytes));
    return {};
  }
  auto header = ParseHeader(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!header) {
    problem(fmt::format("malformed message after frame {}: {}; not stored", lastFrame_, header.error().message()));
    return {};
  }
  switch (header->kind) {
    case Header::Kind::kHeartbeat:
      return {};
    case Header::Kind::kStart:
      return handleStart(*header, now);
    case Header::Kind::kEndOfSeries:
      return handleEnd(*header);
    case Header::Kind::kFrame:
      break;
  }
  base::Error err = handleFrame(*header, parts[1], now);
  if (options_.progress && now - lastDraw_ >= kProgressEvery) drawProgress(now);
  return err;
}

// Knows the last kRememberedSeries ids only; a frame of a series that ended longer ago looks like
// one of a new series.
bool Recorder::hasEnded(std::int64_t seriesId) const {
  return std::find(endedIds_.begin(), endedIds_.end(), seriesId) != endedIds_.end();
}

// Lets go of the current series: its place is given up even when it had no id, and its id goes to
// the ended ones, the oldest of which drops out. CutShort and writeFailed do not come here, so the
// id stays current and the end message still to come matches it.
void Recorder::retire() {
  place_ = options_.place;  // a start message's place holds for its series
  if (!seriesId_) return;
  endedIds_.push_back(*seriesId_);
  if (endedIds_.size() > kRememberedSeries) endedIds_.pop_front();
  seriesId_.reset();
}

// Ends the current series whatever its state: an open file is finished, a skipped series is only
// counted, and one being discarded was counted when it failed. The state is reset even if finish
// fails, so the next series starts from a clean slate.
base::Error Recorder::endSeries(std::string reason) {
  base::Error err;
  if (series_) {
    err = finish(std::move(reason));
  } else if (skipping_) {
    endSkippedSeries();
  }
  discarding_ = false;
  lastFrame_ = 0;
  retire();
  return err;
}

// Counts every stray frame but reports only the first of a series, until open starts another file.
// The report is not stored with the open series, which would otherwise end incomplete through
// frames that are not its own; its refused count still tells of them.
void Recorder::refuseStray(std::int64_t frame, std::int64_t seriesId) {
  ++framesRefused_;
  if (series_) ++series_->refused;
  if (strayReported_ == seriesId) return;
  strayReported_ = seriesId;
  problem(fmt::format("frame {} of series {}, which has ended: refused, not stored; its further frames are counted",
                      frame, seriesId),
          /*store=*/false);
}

// First settles which series and which receiver the frame belongs to, then opens a file if none is
// open, checks the data and stores it. A frame that cannot be used leaves a problem and returns
// success. The order matters: a frame of another series or receiver must not move lastFrame_ or be
// compared with the open file.
base::Error Recorder::handleFrame(const Header& h, std::span<const std::uint8_t> data, Clock::time_point now) {
  const std::int64_t n = h.frameNumber;
  const bool numbered = h.seriesId.has_value();
  if (numbered && h.seriesId != seriesId_) {
    const std::int64_t id = *h.seriesId;
    if (hasEnded(id)) {
      refuseStray(n, id);
      return {};
    }
    if (seriesId_ && (series_ || skipping_ || discarding_)) {
      // While one series is in progress, only frame 1 may begin another. With series 7 open, frame
      // 12 of series 8 is refused, but its frame 1 ends series 7.
      if (n != 1) {
        ++framesRefused_;
        if (series_) ++series_->refused;
        problem(fmt::format("frame {} of series {}: not of series {}; not stored", n, id, *seriesId_));
        return {};
      }
      // A series whose start message did not come.
      if (auto err = endSeries(fmt::format("series {} began after frame {} of series {}", id, lastFrame_, *seriesId_)))
        return err;
    }
    // With no series in progress any frame number will do: recording may begin in the middle of a
    // series, and the frames before it are reported as missing.
    seriesId_ = id;
  }
  if (place_.receivers > 1 && place_.ReceiverOf(n) != place_.index) {
    problem(fmt::format("frame {}: receiver {}'s (of {}, in blocks of {}), not receiver {}'s; not stored", n,
                        place_.ReceiverOf(n), place_.receivers, place_.block, place_.index));
    return {};
  }
  // This receiver's first frame of a series: frame 1 when it is the only one.
  const bool first = place_.Row(n) == 0;
  // The rest of a series whose file failed, until the next series begins.
  if (discarding_) {
    // A change from one series id to another has cleared discarding_ above, through endSeries.
    // Without ids, only this receiver's first frame shows that a new series has begun.
    if (numbered || !first) return {};
    discarding_ = false;
  }
  // A new series whose predecessor's end never came.
  if (!numbered && first && lastFrame_ > 0) {
    // Without ids, the first frame coming again is the only sign of a new series. CutShort also
    // ends a skipped one, so the encoding of the new series is judged afresh.
    if (auto err = CutShort(fmt::format("a new series began after frame {}", lastFrame_))) return err;
  }
  if (skipping_) {
    // Followed even while skipping: without ids, the test above needs lastFrame_ above 0 to see
    // the next series begin.
    lastFrame_ = n;
    return {};
  }
  const std::int64_t elementSize = RecordableElementSize(h.encoding);
  const FrameShape shape{h.height, h.width, elementSize, h.compressed};
  if (!series_) {
    if (elementSize == 0) {
      skipping_ = true;
      lastFrame_ = n;
      report(
          fmt::format("frame {}: pixel encoding {} cannot be recorded (Mono12, Mono16 or Mono32 only); "
                      "skipping the series",
                      n, h.encoding));
      return {};
    }
    if (auto err = open(h, elementSize, now)) return err;
    // open has set lastFrame_ to n already, so 0 is given for "none before". Called after open, so
    // that the problem is kept in the new file. A recording that begins with frame 4 notes "frames
    // 1..3 missing".
    if (std::string text = missing(n, 0); !text.empty()) problem(text);
  } else {
    const std::int64_t last = lastFrame_;
    // Moved on before the checks that may drop the frame, so a dropped frame is not reported a
    // second time as missing when the next one comes.
    lastFrame_ = n;
    if (std::string text = missing(n, last); !text.empty()) problem(text);
    // Only noted; the frame goes on to be stored.
    if (n <= last) problem(fmt::format("frame {}: arrived after frame {}", n, last));
    // All frames of a file share one shape, encoding and compression.
    if (!(shape == series_->shape) || h.encoding != series_->encoding) {
      problem(fmt::format("frame {}: {}, the series is {}; not stored", n, shapeText(shape, h.encoding),
                          shapeText(series_->shape, series_->encoding)));
      return {};
    }
  }
  lastFrame_ = n;

  const auto frameBytes = static_cast<std::size_t>(shape.frameBytes());
  if (!shape.compressed && data.size() != frameBytes) {
    problem(fmt::format("frame {}: {} bytes of pixels, {} expected; not stored", n, data.size(), frameBytes));
    return {};
  }
  if (shape.compressed) {
    const auto count = static_cast<std::size_t>(h.width * h.height);
    // Checked before storing, so a damaged frame costs only itself and a problem, not the whole
    // file.
    if (auto err = CheckLZ4Stream(data, count, elementSize, BitshuffleDefaultBlockElements(elementSize))) {
      problem(fmt::format("frame {}: {}; not stored", n, err.message()));
      return {};
    }
  }
  std::int64_t frameTime = kNoFrameTime;
  if (series_->frameTimestamps) {
    if (h.timestampFrame) {
      frameTime = *h.timestampFrame;
    } else {
      problem(fmt::format("frame {}: no image_meta.timestamp_frame; stored with timestamp_frame {}", n, kNoFrameTime));
    }
  } else if (h.timestampFrame && !series_->unkeptTimestamps) {
    // Said once for the series, as each later frame with a stamp would say the same.
    series_->unkeptTimestamps = true;
    problem(
        fmt::format("frame {}: image_meta.timestamp_frame not kept: the series began without frame time stamps", n));
  }
  // With several receivers the frame's number gives its row, so late frames still land in their
  // place and a repeated one is seen by Holds. With one receiver frames are appended as they
  // arrive.
  const bool positional = series_->place.receivers > 1;
  if (positional && series_->file->Holds(series_->place.Row(n))) {
    problem(fmt::format("frame {}: stored already; not stored again", n));
    return {};
  }
  if (auto err = positional ? series_->file->Store(series_->place.Row(n), data, n, h.timestampClock, h.timestampSystem,
                                                   frameTime)
                            : series_->file->Append(data, n, h.timestampClock, h.timestampSystem, frameTime)) {
    return writeFailed(fmt::format("frame {} could not be stored", n), err);
  }
  // One frame in the file straight after storing means that this was the first.
  if (series_->file->frames() == 1) series_->firstFrame = n;
  series_->lastStored = n;
  series_->rawBytes += static_cast<std::int64_t>(frameBytes);
  ++series_->unflushed;
  // Whichever limit is reached first. If the stream pauses, no frame comes to test the interval,
  // and Tick does it.
  if (series_->unflushed >= options_.flushFrames || now - series_->lastFlush >= options_.flushInterval) {
    return flush(now);
  }
  return {};
}

base::Error Recorder::handleStart(const Header& h, Clock::time_point now) {
  // The series before it ends here, whatever became of it.
  const std::string before = seriesId_ ? fmt::format("series {}", *seriesId_) : std::string("this one");
  // An error from closing the old series is kept for the end: the new one is begun all the same.
  base::Error err = endSeries(fmt::format("a new series started before the end of {}", before));
  startProblems_.clear();
  if (h.seriesId) {
    // Left among the ended ids, it would have all frames of the new series refused as stray.
    std::erase(endedIds_, *h.seriesId);  // a number used again, by a restarted service
    seriesId_ = h.seriesId;
  }
  if (!h.flaw.empty()) {
    // Kept until the first frame opens a file, where open puts it among the problems. The report
    // below therefore does not store it.
    startProblems_.push_back(
        ProblemText(fmt::format("malformed start message: {}; the series is recorded from its first frame", h.flaw)));
    problem(startProblems_.back(), /*store=*/false);
    return err;
  }
  // The start's place wins (none: one receiver); other options are said.
  place_ = h.place.value_or(ReceiverPlace{});
  if (options_.place != ReceiverPlace{} && options_.place != place_) {
    // seriesId has a value here: a start message without a readable one has a flaw and was dealt
    // with above.
    startProblems_.push_back(ProblemText(fmt::format(
        "the start message of series {} makes this receiver {} of {} in blocks of {}, the options {} of {} in blocks "
        "of {}; recorded as the start message says",
        *h.seriesId, place_.index, place_.receivers, place_.block, options_.place.index, options_.place.receivers,
        options_.place.block)));
    problem(startProblems_.back(), /*store=*/false);
  }
  const std::int64_t elementSize = RecordableElementSize(h.encoding);
  if (elementSize == 0) {
    // No file is made, and the frames up to the end of the series are let go without further
    // reports. The series counts as incomplete when it ends.
    skipping_ = true;
    report(
        fmt::format("series {}: pixel encoding {} cannot be recorded (Mono12, Mono16 or Mono32 only); "
                    "skipping the series",
                    *h.seriesId, ProblemText(h.encoding)));
    return err;
  }
  // The file is created before any frame has come. If closing the old series failed too, that
  // older error is returned; openFailed has reported the new one.
  base::Error openErr = open(h, elementSize, now);
  return err ? err : openErr;
}

// Describes the gap between last and n, or gives "" when there is none, as for a frame that
// arrives late. last is 0 when nothing came before.
std::string Recorder::missing(std::int64_t n, std::int64_t last) const {
  if (place_.receivers == 1) {
    // Both are positive or last is 0 here, so n - last cannot overflow.
    if (n - last <= 1) return "";
    // With last 5 and n 8 this reads "frame 8: frames 6..7 missing".
    return fmt::format("frame {}: {}", n, missingText(last + 1, n - 1));
  }
  // Counted in this receiver's rows, so that frames meant for others do not pass for missing. If
  // last is in row 4 and n in row 8, rows 5 to 7 are missing, 3 frames; FrameAt turns them back
  // into frame numbers.
  const std::int64_t from = last > 0 ? place_.Row(last) + 1 : 0, to = place_.Row(n) - 1;
  if (to < from) return "";
  if (to == from) return fmt::format("frame {}: frame {} missing", n, place_.FrameAt(from));
  return fmt::format("frame {}: {} of receiver {}'s frames missing ({}..{})", n, to - from + 1, place_.index,
                     place_.FrameAt(from), place_.FrameAt(to));
}

// Needs an open series. After an error series_ is empty, since writeFailed finishes the series, so
// callers must return without using it. The time is noted even when there is nothing to flush.
base::Error Recorder::flush(Clock::time_point now) {
  series_->lastFlush = now;
  if (series_->unflushed == 0) return {};
  series_->unflushed = 0;
  if (auto err = series_->file->Flush()) return writeFailed("the file could not be flushed", err);
  return {};
}

base::Error Recorder::writeFailed(std::string_view what, const base::Error& err) {
  // Built before finish, which takes series_ and its path away; the same goes for lastFrame_
  // below, which finish sets to 0.
  const base::Error fatal = base::Wrapf(err, "{}", series_->partPath);
  // The end message, or the next series' start or first frame, ends the letting go.
  const bool more = lastFrame_ > 0;
  (void)finish(fmt::format("{}: {}", what, err.message()));  // reports its own failures; err is the cause
  // Without this the next frame of the series would open another file.
  discarding_ = more;
  return fatal;
}

// Counts the skipped series as ended and incomplete; there is no file to close.
void Recorder::endSkippedSeries() {
  skipping_ = false;
  lastFrame_ = 0;
  ++seriesEnded_;
  ++seriesIncomplete_;
}

// An end of another series must be turned away before anything is changed. After that the state
// decides: a discarded, skipped or empty series is only let go, and an open one is compared with
// the counts of the message and finished. An end without an id is taken for the current series.
base::Error Recorder::handleEnd(const Header& h) {
  if (h.seriesId && h.seriesId != seriesId_) {
    const std::int64_t id = *h.seriesId;
    if (hasEnded(id)) {
      problem(fmt::format("end of series {}, which has ended: ignored", id), /*store=*/false);
      return {};
    }
    if (seriesId_ && (series_ || skipping_ || discarding_)) {
      problem(fmt::format("end of series {}: not of series {}; ignored", id, *seriesId_));
      return {};
    }
  }
  // Stored in the open file, if there is one, which makes that series incomplete.
  if (!h.flaw.empty()) problem(fmt::format("malformed end of series: {}", h.flaw));
  if (h.seriesId) seriesId_ = h.seriesId;  // the series that ends, remembered as ended below
  startProblems_.clear();                  // of a series that ends before its first frame
  if (discarding_) {
    // Not counted here: finish or openFailed did so when the file failed.
    discarding_ = false;
    retire();
    return {};
  }
  if (skipping_) {
    endSkippedSeries();
    retire();
    return {};
  }
  // An end with no file open, for example after a malformed start that no frame followed. It
  // counts as ended, but not as incomplete.
  if (!series_) {
    ++seriesEnded_;
    lastFrame_ = 0;
    retire();
    if (options_.summaries) {
      clearProgress();
      out_ << "a series ended without frames; no file written" << std::endl;
    }
    return {};
  }
  std::string cutShort;
  const ReceiverPlace place = series_->place;
  const std::int64_t fixed = series_->fixedFrameCount;
  // Without a fixed count there is nothing to fall short of. With 100 expected, a last frame of 97
  // is cut short.
  if (place.receivers == 1) {
    if (fixed > 0 && lastFrame_ < fixed)
      cutShort = fmt::format("the series ended after frame {} of {}", lastFrame_, fixed);
  } else if (const std::int64_t rows = fixed > 0 ? place.RowsOf(fixed) : 0;
             rows > 0 && lastFrame_ < place.FrameAt(rows - 1)) {
    // The last frame of the series may be another receiver's, so lastFrame_ is compared with the
    // frame in this receiver's last row.
    cutShort = fmt::format("the series ended after frame {} of {} (receiver {}'s last is frame {})", lastFrame_, fixed,
                           place.index, place.FrameAt(rows - 1));
  }
  const std::int64_t stored = series_->file->frames();
  // frames_sent is compared only by a lone receiver; one of several has its own count in
  // receiver_frames_sent.
  if (place.receivers == 1) {
    if (h.framesSent && *h.framesSent != stored) {
      problem(fmt::format("the end of the series counts {} frames sent, {} stored", *h.framesSent, stored));
    }
  } else {
    if (h.receiverIndex && *h.receiverIndex != place.index) {
      problem(
          fmt::format("the end of the series is receiver {}'s, this is receiver {}", *h.receiverIndex, place.index));
    }
    if (h.receiverFramesSent && *h.receiverFramesSent != stored) {
      problem(fmt::format("the end of the series counts {} frames sent to receiver {}, {} stored",
                          *h.receiverFramesSent, place.index, stored));
    }
  }
  // finish takes the id and the place from the series itself, so they can be let go first, and the
  // id is remembered as ended even if finish fails.
  retire();
  return finish(std::move(cutShort), SeriesCounts{h.framesSent, h.framesLost, std::nullopt, h.receiverFramesSent});
}

// Creates the file for a start message or, when none came, for the first frame. Everything is
// prepared in a local Series, and each failure goes through openFailed, so series_ is never left
// half set up.
base::Error Recorder::open(const Header& h, std::int64_t elementSize, Clock::time_point now) {
  auto series = std::make_unique<Series>();
  series->shape = FrameShape{h.height, h.width, elementSize, h.compressed};
  series->encoding = h.encoding;
  series->fixedFrameCount = h.fixedFrameCount;
  series->started = now;
  series->id = seriesId_;
  // A start message tells from the detector's settings whether stamps will come; without one, the
  // first frame decides for the whole file.
  series->frameTimestamps = h.kind == Header::Kind::kStart ? h.frameTimestamps : h.timestampFrame.has_value();
  series->place = place_;
  const bool several = place_.receivers > 1;
  const SeriesInfo info{seriesId_, h.seriesUniqueId, series->frameTimestamps, place_,
                        several && h.fixedFrameCount > 0 ? place_.RowsOf(h.fixedFrameCount) : 0};

  // The number: past every file of the prefix (of this receiver's index, of
  // several), and free under all its names.
  auto next = nextFileNumber(options_.dir, options_.prefix, several ? std::optional(place_.index) : std::nullopt);
  if (!next) return openFailed(next.error());
  // One less, because the loop adds 1 before each try: with 12 the highest in the folder, next is
  // 13 and the first name tried ends in 000013.
  std::int64_t number = *next - 1;
  const std::filesystem::path dir(options_.dir);
  auto texts = SeriesTexts{};
  // A member that is missing, or that cannot be written as JSON, becomes the text "null".
  auto dump = [&](const char* key) {
    const base::Json* value = member(h.document, key);
    if (!value) return std::string("null");
    auto json = base::ToJson(*value);
    return json ? *json : std::string("null");
  };
  texts.detectorConfig = dump("detector_config");
  texts.receiverConfig = dump("receiver_config");
  if (const base::Json* appendix = member(h.document, "user_image_appendix"); appendix && appendix->is_string()) {
    texts.userImageAppendix = appendix->get<std::string>();
  }
  // A new file, never one truncated: the file system then has no reason to
  // flush it when it is closed.
  const base::Json* detectorConfig = member(h.document, "detector_config");
  const DetectorFields detector = detectorConfig ? ReadDetectorFields(*detectorConfig) : DetectorFields{};
  // Looks at the names again, since a file may have appeared after the listing, and goes on to the
  // next number while one is taken.
  for (;;) {
    ++number;
    series->name = fmt::format("{}_{:06}", options_.prefix, number);
    series->partPath =
        (dir / (several ? fmt::format("{}_{}.h5", series->name, place_.index) : series->name + ".h5.part")).string();
    bool taken = false;
    for (const std::string& path : {(dir / (series->name + ".h5")).string(),
                                    (dir / (series->name + ".incomplete.h5")).string(), series->partPath}) {
      if (several && path != series->partPath) continue;  // those are the master's
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) {
        taken = true;
      } else if (errno != ENOENT) {
        return openFailed(base::Errorf("could not look at {}: {}", path, errnoText(errno)));
      }
    }
    if (taken) continue;
    auto file = SeriesFile::Create(series->partPath, series->shape, texts, detector, info);
    if (!file) return openFailed(file.error());
    series->file = std::move(*file);
    break;
  }
  series->lastFlush = now;
  series_ = std::move(series);
  // Problems outside a series have a bound of their own, which starts afresh with each file.
  looseProblemBytes_ = 0;
  lastFrame_ = h.frameNumber;
  strayReported_.reset();
  for (std::string& text : startProblems_) {
    // Reported when it came; it belongs to this series' file.
    series_->problemBytes += text.size();
    series_->problems.push_back(std::move(text));
  }
  startProblems_.clear();
  // Comes after series_ is set: the master takes its name and shape from there, and a failure is
  // stored as a problem of this series.
  if (several && place_.index == 0) writeMaster(h, texts, detector, info);
  return {};
}

// Writes the file that joins the files of all receivers. A failure does not stop the recording of
// this receiver's own frames, but as a stored problem it makes the series incomplete.
void Recorder::writeMaster(const Header& h, const SeriesTexts& texts, const DetectorFields& detector,
                           const SeriesInfo& info) {
  auto taken = takenMasterName(options_.dir, series_->name);
  if (!taken) {
    problem(fmt::format("no master written: {}", taken.error().message()));
    return;
  }
  if (!taken->empty()) {
    problem(masterTakenText(*taken));
    return;
  }
  // The sources are names without a folder, such as "scan_000004_0.h5" and "scan_000004_1.h5".
  // They are made from this receiver's number, so each receiver must have given the series the
  // same one; nothing here looks whether the files exist.
  MasterLayout layout;
  for (std::int64_t i = 0; i < place_.receivers; ++i)
    layout.sources.push_back(fmt::format("{}_{}.h5", series_->name, i));
  layout.block = place_.block;
  layout.frameCount = h.fixedFrameCount;
  const std::string name = series_->name + ".h5";
  if (auto err = CreateMaster((std::filesystem::path(options_.dir) / name).string(), series_->shape, texts, detector,
                              info, layout)) {
    problem(fmt::format("no master written: {}", err.message()));
    return;
  }
  // Set only on success, so the summary names no master that was not written.
  series_->master = name;
}

// Counts the series as ended and incomplete at once, and discards its remaining frames so that
// each of them does not try to open a file again.
base::Error Recorder::openFailed(const base::Error& err) {
  report(fmt::format("could not record a series: {}; letting it go", err.message()));
  ++seriesEnded_;
  ++seriesIncomplete_;
  lastFrame_ = 0;
  discarding_ = true;
  return err;
}

// Reports a problem and, with store, keeps it for the open file. Total size and number are both
// bounded, so a stream with something wrong in every frame fills neither memory nor the log; what
// is over is counted.
void Recorder::problem(std::string_view raw, bool store) {
  std::string text = ProblemText(raw);
  std::size_t& bytes = series_ ? series_->problemBytes : looseProblemBytes_;
  const bool keep = bytes + text.size() <= kMaxProblemsBytes;
  const bool first = bytes <= kMaxProblemsBytes;  // the first one past the bound says so
  // A text that does not fit adds more than the whole bound, which shuts out later ones, however
  // short, and marks the notice as given. With a bound of 100 and 90 used, a text of 20 raises
  // bytes to 191; the next problem finds it above 100 and is only counted.
  bytes += keep ? text.size() : kMaxProblemsBytes + 1;
  const std::string where = series_ ? series_->name + ": " : std::string();
  if (!keep) {
    if (first) report(fmt::format("{}more problems; only their number is kept", where));
    if (series_) ++series_->droppedProblems;
    return;
  }
  report(where + text);
  if (!series_ || !store) return;
  if (series_->problems.size() < kMaxStoredProblems) {
    series_->problems.push_back(std::move(text));
  } else {
    ++series_->droppedProblems;
  }
}

// Wipes the progress line first, so that the text does not run into it, and flushes, so that it
// shows at once.
void Recorder::report(std::string_view text) {
  clearProgress();
  err_ << text << std::endl;
}

// Ends a series whose end message did not come; does nothing when none is open or skipped. The
// series id and discarding_ stay as they are.
base::Error Recorder::CutShort(std::string_view reason) {
  if (skipping_) {
    endSkippedSeries();
    return {};
  }
  if (!series_) return {};
  return finish(std::string(reason));
}

// The caller should call this at short intervals: flushing after a pause and the timeout both
// depend on it.
base::Error Recorder::Tick(Clock::time_point now) {
  if (series_ && series_->unflushed > 0 && now - series_->lastFlush >= options_.flushInterval) {
    if (auto err = flush(now)) return err;
  }
  // A timeout of 0 turns this off. lastMessage_ is set by Handle, so only silence on the stream
  // counts.
  if (seriesOpen() && options_.timeout.count() > 0 && now - lastMessage_ >= options_.timeout) {
    const auto seconds = std::chrono::duration<double>(options_.timeout).count();
    return CutShort(fmt::format("no message for {:g} s", seconds));
  }
  if (options_.progress && series_ && now - lastDraw_ >= kProgressEvery) drawProgress(now);
  return {};
}

// Closes the file with its verdict, problems and counts, then renames it. An empty cutShort means
// that the series came to its proper end; it is complete only if there are no problems either.
base::Error Recorder::finish(std::string cutShort, SeriesCounts counts) {
  // Taken out first, so series_ is empty on every way out, errors included, and the next series
  // can open.
  std::unique_ptr<Series> series = std::move(series_);
  lastFrame_ = 0;
  clearProgress();
  ++seriesEnded_;
  if (!cutShort.empty()) {
    cutShort = ProblemText(cutShort, kMaxProblemsBytes);
    report(fmt::format("{}: cut short: {}", series->name, cutShort));
    series->problems.push_back(cutShort);
  }
  if (series->droppedProblems > 0) {
    series->problems.push_back(fmt::format("and {} more problems", series->droppedProblems));
  }
  const bool complete = series->problems.empty();
  std::string reason;
  if (!cutShort.empty()) {
    reason = cutShort;
  } else if (!complete) {
    reason = series->problems.front();
    // The first problem stands for all: three in the list give its text and "(and 2 more
    // problems)".
    if (series->problems.size() > 1) reason += fmt::format(" (and {} more problems)", series->problems.size() - 1);
  }
  const std::string end = complete ? "complete" : "incomplete: " + reason;
  if (!complete) ++seriesIncomplete_;

  // Asked for now, as the file object is gone by the time the summary needs them.
  const std::int64_t frames = series->file->frames();
  const std::int64_t stored = series->file->storedBytes();
  // Without an id, frames of other series cannot be told apart, so the count is left unset rather
  // than given as 0.
  if (series->id) counts.framesRefused = series->refused;
  base::Error closeErr = series->file->Close(end, series->problems, counts);
  series->file.reset();

  // A file that could not be closed properly is incomplete all the same.
  const bool named = complete && !closeErr;
  // Only if it seemed complete so far; otherwise it has been counted above.
  if (complete && closeErr) ++seriesIncomplete_;
  const std::filesystem::path dir(options_.dir);
  const bool several = series->place.receivers > 1;  // created under its final name
  // One of several receivers keeps the name even when incomplete, because the master refers to it;
  // the end text in the file tells the difference. A lone receiver's file changes from .part to
  // .h5 or .incomplete.h5.
  const std::string finalPath =
      several ? series->partPath : (dir / (series->name + (named ? ".h5" : ".incomplete.h5"))).string();
  // Not returned yet: the file is still renamed and listed, so what was recorded can be found.
  if (closeErr) {
    closeErr = base::Wrapf(closeErr, "{} is not complete", series->partPath);
    report(closeErr.message());
  }
  // RENAME_NOREPLACE makes the rename fail when a file of that name has appeared meanwhile, where
  // a plain rename would replace it. The recording then keeps its .part name and is not listed in
  // files_.
  if (!several && ::renameat2(AT_FDCWD, series->partPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
    base::Error err = base::Errorf("could not rename {} to {}: {}", series->partPath, finalPath, errnoText(errno));
    report(err.message());
    return err;
  }
  files_.push_back(finalPath);
  if (auto err = SyncFolder(options_.dir)) {
    report(err.message());
    return err;
  }
  if (closeErr) return closeErr;

  if (options_.summaries) {
    const double seconds = std::chrono::duration<double>(Clock::now() - series->started).count();
    const double mb = static_cast<double>(series->rawBytes) / 1e6;
    // Uncompressed bytes over stored ones: 800 MB stored in 200 MB give 4.00. With nothing stored
    // it is 0 instead of a division by zero.
    const double ratio = stored > 0 ? static_cast<double>(series->rawBytes) / static_cast<double>(stored) : 0.0;
    const std::string frameRange =
        frames > 0 ? fmt::format(" ({}..{})", series->firstFrame, series->lastStored) : std::string();
    clearProgress();
    const std::string refused =
        series->refused > 0 ? fmt::format(", {} frames of other series refused", series->refused) : std::string();
    std::string receiver;
    if (several) {
      receiver = fmt::format(", receiver {} of {} in blocks of {}", series->place.index, series->place.receivers,
                             series->place.block);
      if (!series->master.empty()) receiver += fmt::format(", master {}", series->master);
    }
    out_ << fmt::format("{}: {} frames{}, {}, {:.1f} MB at {:.1f} MB/s, ratio {:.2f}{}{}, {}",
                        std::filesystem::path(finalPath).filename().string(), frames, frameRange,
                        shapeText(series->shape, series->encoding), mb, seconds > 0 ? mb / seconds : 0.0, ratio,
                        receiver, refused, end)
         << std::endl;
  }
  return {};
}

// Goes back to the start of the line and erases it. Does nothing if no progress is shown, so a log
// without progress gets no control characters.
void Recorder::clearProgress() {
  if (!progressShown_) return;
  err_ << "\r\x1b[K" << std::flush;
  progressShown_ = false;
}

// Ends without a line feed, so that the next drawing overwrites this one. The rate is the mean
// since the series was opened, not that of the last moments.
void Recorder::drawProgress(Clock::time_point now) {
  // Set even when there is no series to draw, so the limit holds for attempts too.
  lastDraw_ = now;
  if (!series_) return;
  const double seconds = std::chrono::duration<double>(now - series_->started).count();
  const double mb = static_cast<double>(series_->rawBytes) / 1e6;
  const std::int64_t stored = series_->file->storedBytes();
  const double ratio = stored > 0 ? static_cast<double>(series_->rawBytes) / static_cast<double>(stored) : 0.0;
  err_ << fmt::format("\r\x1b[K{}: {} frames, {:.1f} MB/s, ratio {:.2f}", series_->partPath, series_->file->frames(),
                      seconds > 0 ? mb / seconds : 0.0, ratio)
       << std::flush;
  progressShown_ = true;
}

}  // namespace lumrake::record
