// The recorder fed message by message: file names, the checks on what
// arrives, and what the user is told.
#include "record/recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "bitshuffle/lz4.hpp"
#include "record/hdf5_read_test_util.hpp"

namespace lumrake::record {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

// Builds a frame message header as JSON. The defaults, 4x2 pixels of Mono16, make 16 bytes, which
// is the default size of frame(), so header(n) and frame(n) belong together; a test that changes
// one has to pass a matching size to the other. detectorExtra is pasted straight after the
// PixelEncoding value, so it must begin with a comma to keep the JSON valid.
std::string header(std::int64_t n, std::int64_t width = 4, std::int64_t height = 2, std::string encoding = "Mono16",
                   bool lz4 = false, std::string detectorExtra = "") {
  // The doubled braces are fmt's escape for literal ones. The arguments follow the order of the
  // keys in the text, where height comes before width, not the order of the parameters. Both time
  // stamps derive from n, so frame 3 carries clock 30 and system 1003, and a test can tell from
  // the stored values which frame a row came from.
  return fmt::format(
      R"({{"frame_number":{},"image_meta":{{"height":{},"lz4_compression":{},"timestamp_clock":{},)"
      R"("timestamp_system":{},"width":{}}},"receiver_config":{{"run":7}},"detector_config":{{"PixelEncoding":"{}"{}}},)"
      R"("user_image_appendix":"note"}})",
      n, height, lz4, n * 10, 1000 + n, width, encoding, detectorExtra);
}

// The end of a series on a stream without start messages: image_meta is null, and there is neither
// a series_id nor a count of frames to compare with.
const std::string kEnd = R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}})";
// Belongs to no series and carries no frame, yet it restarts the recorder's timeout.
const std::string kHeartbeat = R"({"time":1,"type":"heartbeat","version":1})";

// A frame header of series id, as a stream with start messages sends it:
// series_id last, and timestamp_frame (when given) between the other two
// time stamps.
std::string numbered(std::string head, std::int64_t id, std::optional<std::int64_t> frameTime = std::nullopt) {
  // Without a frame time the header has no timestamp_frame at all, which is a different case from
  // one with a null or zero value.
  if (frameTime) {
    // header() writes this key into each text it builds, so the search succeeds. On a text without
    // it, find would give npos and insert would throw.
    const auto at = head.find(R"("timestamp_system")");
    head.insert(at, fmt::format(R"("timestamp_frame":{},)", *frameTime));
  }
  // The last character must be the closing brace: the new member goes in just before it. header(1)
  // therefore ends in ,"series_id":7} after numbered(header(1), 7).
  head.insert(head.size() - 1, fmt::format(R"(,"series_id":{})", id));
  return head;
}

// Tests read this value back from the file's entry_identifier_uuid, and the malformed variants
// further down differ from it by one character.
constexpr std::string_view kUuid = "3f1c2a4e-9b7d-4c1e-8f00-0123456789ab";
// Begins with a comma because start() pastes it behind the PixelEncoding value. These settings
// announce frame time stamps, so the file made at the start gets a timestamp_frame dataset.
constexpr std::string_view kMetadataOn = R"(,"MetadataEnable":true,"MetadataTimestamp":true)";

// Builds a start message. The encoding goes in twice, as image_meta.encoding and as PixelEncoding,
// so the two agree. elementSize is not derived from it: a caller that asks for another encoding
// has to give the size as well, as with Mono32 and 4, or the parser reports that the size does not
// fit the encoding.
std::string start(std::int64_t id, std::int64_t frameCount = 0, std::string_view detectorExtra = "", bool lz4 = false,
                  std::string_view encoding = "Mono16", std::int64_t elementSize = 2) {
  return fmt::format(
      R"({{"type":"start","series_id":{},"series_unique_id":"{}","frame_count":{},)"
      R"("image_meta":{{"width":4,"height":2,"encoding":"{}","element_size":{},"lz4_compression":{}}},)"
      R"("detector_config":{{"PixelEncoding":"{}"{}}},"receiver_config":{{"run":7}},"user_image_appendix":"note"}})",
      id, kUuid, frameCount, encoding, elementSize, lz4, encoding, detectorExtra);
}

// lost is pasted in as raw JSON rather than formatted as a number, so that tests can send null, a
// negative count or a quoted text such as "some".
std::string end(std::int64_t id, std::int64_t sent, std::string_view lost = "0") {
  return fmt::format(
      R"({{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{{}},"series_id":{},)"
      R"("frames_sent":{},"frames_lost":{}}})",
      id, sent, lost);
}

// Pixel bytes that tell frames apart: frame 1 holds 16 to 31, frame 2 holds 32 to 47. The cast
// wraps at 256, so frames 16 apart would look the same; the tests that compare pixels use small
// numbers.
Bytes frame(std::int64_t n, std::size_t bytes = 16) {
  Bytes b(bytes);
  for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(n * 16 + i);
  return b;
}

// Gives each test its own temporary directory and a recorder that writes its messages into string
// streams. Time is the now_ member, passed along with each message, so timeouts are tested by
// arithmetic instead of waiting.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumrake-recorder-XXXXXX").string();
    // mkdtemp replaces the six X in place and returns the same buffer, so the pattern has to be a
    // writable string; the result is copied into dir_ before the pattern goes out of scope.
    dir_ = mkdtemp(pattern.data());
    options_.dir = dir_;
  }
  ~RecorderTest() override { std::filesystem::remove_all(dir_); }

  // Builds the recorder on first use, which leaves a test time to set options_ before its first
  // message. A test that changes the options later resets recorder_ first, so that the next call
  // builds one from the new values.
  Recorder& recorder() {
    if (!recorder_) recorder_ = std::make_unique<Recorder>(options_, out_, err_);
    return *recorder_;
  }

  // Hands over a message as two parts that point into head and data without copying them; both
  // need to live only until Handle returns. With no data given there are still two parts, the
  // second one empty, which is not the same as a message of one part.
  base::Error send(const std::string& head, const Bytes& data = {}) {
    const std::span<const std::uint8_t> parts[2] = {{reinterpret_cast<const std::uint8_t*>(head.data()), head.size()},
                                                    data};
    return recorder().Handle(parts, now_);
  }
  // An OK result does not mean that the message was good: a malformed or refused one is noted as a
  // problem and Handle still succeeds. Errors are for a recording that cannot go on, as when no
  // file can be created. ASSERT leaves this helper only, so the calling test continues after a
  // failure.
  void sendOk(const std::string& head, const Bytes& data = {}) { ASSERT_TRUE(send(head, data).ok()); }

  // Directory iteration has no defined order, hence the sort. It goes by byte value, where '.'
  // comes before the digits and '_' after them, so series_000001.h5 is listed ahead of
  // series_000001_0.h5.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }
  // Splits at line feeds. A final line feed adds no empty entry, and an empty stream gives an
  // empty vector, so the size is the number of lines printed.
  std::vector<std::string> lines(const std::ostringstream& s) const {
    std::vector<std::string> out;
    std::istringstream in(s.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string dir_;
  RecorderOptions options_;
  // Declared ahead of recorder_, which is built with them: members are destroyed in reverse order,
  // so the streams outlive the recorder.
  std::ostringstream out_, err_;
  // Stands still unless a test moves it, so all messages of most tests arrive at one instant.
  Clock::time_point now_ = Clock::now();
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(RecorderTest, OneFilePerSeriesNumberedPastEveryExistingFile) {
  // Of these names only the first counts for the numbering: it has the prefix and a plain number,
  // and an incomplete file takes up its number like a complete one. 7x is not a number, other_ is
  // another prefix and series_.h5 has no number at all. The first new file is therefore 5.
  for (const char* existing : {"series_000004.incomplete.h5", "series_7x.h5", "other_000009.h5", "series_.h5"}) {
    std::ofstream(path(existing)) << "keep";
  }
  for (int series = 0; series < 2; ++series) {
    // The second series sends its pixels shifted by one, frame(n + 1) under the number n, so that
    // the two files differ in content and a mix-up between them would show.
    for (int n = 1; n <= 3; ++n) sendOk(header(n), frame(n + series));
    // Under the temporary name until the end arrives.
    EXPECT_TRUE(std::filesystem::exists(path(fmt::format("series_00000{}.h5.part", 5 + series))));
    sendOk(kEnd);
  }
  EXPECT_THAT(names(), ElementsAre("other_000009.h5", "series_.h5", "series_000004.incomplete.h5", "series_000005.h5",
                                   "series_000006.h5", "series_7x.h5"));
  // The first byte is still that of "keep", so the existing file was not written over.
  EXPECT_EQ(std::ifstream(path("series_000004.incomplete.h5")).rdbuf()->sgetc(), 'k');
  EXPECT_EQ(recorder().seriesEnded(), 2);
  EXPECT_EQ(recorder().seriesIncomplete(), 0);
  EXPECT_EQ(err_.str(), "");
  auto summaries = lines(out_);
  ASSERT_EQ(summaries.size(), 2u);
  // Three frames of 16 bytes are 48 bytes, which rounds to 0.0 MB. The line is checked by its
  // beginning and its end because the figure after "at" is not fixed by the test.
  EXPECT_THAT(summaries[0], StartsWith("series_000005.h5: 3 frames (1..3), 4x2 Mono16, 0.0 MB at "));
  EXPECT_THAT(summaries[0], testing::EndsWith(", ratio 1.00, complete"));

  testutil::Reader r(path("series_000006.h5"));
  EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAre(1, 2, 3));
  EXPECT_THAT(r.ints("/entry/instrument/detector/timestamp_clock"), ElementsAre(10, 20, 30));
  EXPECT_THAT(r.ints("/entry/instrument/detector/timestamp_system"), ElementsAre(1001, 1002, 1003));
  auto pixels = r.read<std::uint16_t>("/entry/data/data", H5T_NATIVE_UINT16);
  // In this second series the frame numbered 3 was sent with the bytes of frame(4).
  Bytes third = frame(4);
  // The pointer counts 16-bit pixels, eight to a frame, so an offset of 16 is the start of the
  // third frame. The length is in bytes.
  EXPECT_EQ(std::memcmp(pixels.data() + 16, third.data(), 16), 0);
  EXPECT_EQ(r.text("/entry/end"), "complete");
  EXPECT_TRUE(r.texts("/entry/problems").empty());
  EXPECT_EQ(r.text("/entry/instrument/detector/detector_config"), R"({"PixelEncoding":"Mono16"})");
  EXPECT_EQ(r.text("/entry/instrument/detector/receiver_config"), R"({"run":7})");
  EXPECT_EQ(r.text("/entry/instrument/detector/user_image_appendix"), "note");
}

// One message: a header and its data, or (parts) only a header.
struct Message {
  std::string head;
  Bytes data = {};
  // Sends the header with no second part at all, where an empty data would still be sent as an
  // empty part.
  bool onePart = false;
};

TEST_F(RecorderTest, ProblemsAreReportedAndRecorded) {
  // FrameCount is taken as the length of the series because CycleMode is Fixed; in another mode
  // the parser leaves it at 0 and an early end would go unnoticed.
  const std::string fixed5 = R"(,"CycleMode":"Fixed","FrameCount":5)";
  struct Case {
    const char* label;
    std::vector<Message> messages;
    // The number of lines has to match exactly, so an additional report fails the case as surely
    // as a missing one.
    std::vector<std::string> reported;  // lines on err, each a prefix
    // In the order of arrival, with repeats: a frame that comes twice or late takes a further row
    // instead of replacing the earlier one.
    std::vector<std::int64_t> stored;   // frame numbers in the file
    // Compared as a prefix, since the record quotes the first problem and then may add how many
    // more there were.
    std::string end;                    // the end record
  };
  // A frame refused for its shape or data still counts as arrived: after frame 2 is turned down
  // for its geometry, frame 3 brings no report of a gap. A message that cannot be read has no
  // usable number, so in the malformed case frame 2 is later reported missing as well. A gap is
  // reported once as a range: after 1 and 2, frame 5 gives 3..4. A fixed series that ends early is
  // called "cut short" on err, but its end record has the bare reason.
  const Case cases[] = {
      {"gap",
       {{header(1), frame(1)}, {header(2), frame(2)}, {header(5), frame(5)}, {kEnd}},
       {"series_000001: frame 5: frames 3..4 missing"},
       {1, 2, 5},
       "incomplete: frame 5: frames 3..4 missing"},
      {"late start",
       {{header(2), frame(2)}, {header(3), frame(3)}, {kEnd}},
       {"series_000001: frame 2: frame 1 missing"},
       {2, 3},
       "incomplete: frame 2: frame 1 missing"},
      {"repeated frame",
       {{header(1), frame(1)}, {header(2), frame(2)}, {header(2), frame(2)}, {header(3), frame(3)}, {kEnd}},
       {"series_000001: frame 2: arrived after frame 2"},
       {1, 2, 2, 3},
       "incomplete: frame 2: arrived after frame 2"},
      {"geometry change",
       {{header(1), frame(1)}, {header(2, 2, 4), frame(2)}, {header(3), frame(3)}, {kEnd}},
       {"series_000001: frame 2: 2x4 Mono16, the series is 4x2 Mono16; not stored"},
       {1, 3},
       "incomplete: frame 2: 2x4 Mono16, the series is 4x2 Mono16; not stored"},
      {"encoding change",
       {{header(1), frame(1)}, {header(2, 2, 2, "Mono32"), frame(2)}, {kEnd}},
       {"series_000001: frame 2: 2x2 Mono32, the series is 4x2 Mono16; not stored"},
       {1},
       "incomplete: frame 2: 2x2 Mono32, the series is 4x2 Mono16; not stored"},
      {"compression change and short data",
       {{header(1), frame(1)}, {header(2, 4, 2, "Mono16", true), frame(2)}, {header(3), frame(3, 15)}, {kEnd}},
       {"series_000001: frame 2: 4x2 Mono16 lz4, the series is 4x2 Mono16; not stored",
        "series_000001: frame 3: 15 bytes of pixels, 16 expected; not stored"},
       {1},
       "incomplete: frame 2: 4x2 Mono16 lz4, the series is 4x2 Mono16; not stored (and 1 more problems)"},
      {"broken compressed data",
       {{header(1, 4, 2, "Mono16", true), frame(1, 5)}, {kEnd}},
       {"series_000001: frame 1: compressed data end inside block 1 of 1 (5 bytes); not stored"},
       {},
       "incomplete: frame 1: compressed data end inside block 1 of 1 (5 bytes); not stored"},
      {"malformed messages",
       {{header(1), frame(1)}, {"{\"frame_number\":", frame(2)}, {header(2), {}, true}, {header(3), frame(3)}, {kEnd}},
       {"series_000001: malformed message after frame 1: header is not JSON: ",
        "series_000001: malformed message after frame 1: 1 parts, a header and data expected",
        "series_000001: frame 3: frame 2 missing"},
       {1, 3},
       "incomplete: malformed message after frame 1: header is not JSON: "},
      {"fixed series ended early",
       {{header(1, 4, 2, "Mono16", false, fixed5), frame(1)},
        {header(2, 4, 2, "Mono16", false, fixed5), frame(2)},
        {kEnd}},
       {"series_000001: cut short: the series ended after frame 2 of 5"},
       {1, 2},
       "incomplete: the series ended after frame 2 of 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // With the directory emptied each case starts again at number 000001, which the expected texts
    // contain.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // The counters live in the recorder, so a new one is needed for seriesIncomplete() to be 1
    // after each case.
    recorder_.reset();
    err_.str("");
    out_.str("");
    for (const Message& m : c.messages) {
      if (m.onePart) {
        // One part instead of two is a problem of the series, not an error for the caller, so
        // Handle must succeed here too.
        const std::span<const std::uint8_t> part[1] = {
            {reinterpret_cast<const std::uint8_t*>(m.head.data()), m.head.size()}};
        ASSERT_TRUE(recorder().Handle(part, now_).ok());
      } else {
        sendOk(m.head, m.data);
      }
    }
    auto reported = lines(err_);
    // Stops the test on a mismatch, because the loop below uses the same index for both lists. The
    // full text of err is printed to show what was reported instead.
    ASSERT_EQ(reported.size(), c.reported.size()) << err_.str();
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_THAT(reported[i], StartsWith(c.reported[i]));
    EXPECT_THAT(names(), ElementsAre("series_000001.incomplete.h5"));
    EXPECT_EQ(recorder().seriesIncomplete(), 1);
    testutil::Reader r(path("series_000001.incomplete.h5"));
    EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAreArray(c.stored));
    EXPECT_THAT(r.text("/entry/end"), StartsWith(c.end));
    // Each line on err has its entry in the file, so a reader of the file alone learns of the same
    // problems.
    EXPECT_EQ(r.texts("/entry/problems").size(), c.reported.size());
    auto summary = lines(out_);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_THAT(summary[0], StartsWith(fmt::format("series_000001.incomplete.h5: {} frames", c.stored.size())));
    EXPECT_THAT(summary[0], HasSubstr(", incomplete: "));
  }
}

TEST_F(RecorderTest, SeriesCutShortKeepWhatArrived) {
  // Set before the first message, as recorder() builds the recorder from the options at that
  // point.
  options_.timeout = std::chrono::seconds(60);
  sendOk(header(1), frame(1));
  // One second short of the limit: the series has to stay open.
  EXPECT_TRUE(recorder().Tick(now_ + std::chrono::seconds(59)).ok());
  // A heartbeat counts as a message.
  now_ += std::chrono::seconds(50);
  // Arrives at 50 s, which moves the limit from 60 s to 110 s after the first frame. The Tick at
  // 109 s must then leave the series open, and the one at 110 s end it.
  sendOk(kHeartbeat);
  EXPECT_TRUE(recorder().Tick(now_ + std::chrono::seconds(59)).ok());
  EXPECT_TRUE(recorder().seriesOpen());
  // The limit is inclusive: exactly 60 s without a message is enough.
  EXPECT_TRUE(recorder().Tick(now_ + std::chrono::seconds(60)).ok());
  EXPECT_FALSE(recorder().seriesOpen());
  EXPECT_EQ(err_.str(), "series_000001: cut short: no message for 60 s\n");

  // A first frame while a series is open starts the next file.
  sendOk(header(1), frame(1));
  sendOk(header(2), frame(2));
  // These headers have no series_id, so a frame 1 while a series is open is the one sign that a
  // new series began and the last one's end was missed. With an id the same frame would be judged
  // by the id instead.
  sendOk(header(1), frame(1));
  EXPECT_THAT(lines(err_), ElementsAre("series_000001: cut short: no message for 60 s",
                                       "series_000002: cut short: a new series began after frame 2"));
  // As the command does on SIGINT.
  ASSERT_TRUE(recorder().CutShort("stopped by SIGINT").ok());
  EXPECT_THAT(names(),
              ElementsAre("series_000001.incomplete.h5", "series_000002.incomplete.h5", "series_000003.incomplete.h5"));
  testutil::Reader r(path("series_000003.incomplete.h5"));
  // The reason given to CutShort becomes the end record word for word, after "incomplete: ".
  EXPECT_EQ(r.text("/entry/end"), "incomplete: stopped by SIGINT");
  EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAre(1));
  // A series that is cut short counts both as ended and as incomplete.
  EXPECT_EQ(recorder().seriesEnded(), 3);
  EXPECT_EQ(recorder().seriesIncomplete(), 3);
}

TEST_F(RecorderTest, UnrecordableEncodingSkipsTheSeries) {
  // Eight pixels of 12 bits packed are 12 bytes, so the size is right and the encoding is the sole
  // reason for the refusal.
  sendOk(header(1, 4, 2, "Mono12Packed"), frame(1, 12));
  // Must add no second report: once the series is skipped, its later frames pass in silence until
  // the end message.
  sendOk(header(2, 4, 2, "Mono12Packed"), frame(2, 12));
  sendOk(kEnd);
  // The text has no file name in front, unlike other problems, because no file was made for this
  // series.
  EXPECT_EQ(err_.str(),
            "frame 1: pixel encoding Mono12Packed cannot be recorded (Mono12, Mono16 or Mono32 only); skipping the "
            "series\n");
  EXPECT_TRUE(names().empty());
  // A skipped series is counted as ended and as incomplete although it left no file, so the loss
  // is not hidden from the totals.
  EXPECT_EQ(recorder().seriesEnded(), 1);
  EXPECT_EQ(recorder().seriesIncomplete(), 1);
  // An end without frames is a series too, with no file.
  sendOk(kEnd);
  EXPECT_EQ(out_.str(), "a series ended without frames; no file written\n");
  EXPECT_EQ(recorder().seriesEnded(), 2);
  // Unpacked Mono12 takes two bytes per pixel, so the usual 16 bytes fit. The file gets number 1:
  // neither the skipped series nor the empty one has used up a number.
  sendOk(header(1, 4, 2, "Mono12"), frame(1));
  sendOk(kEnd);
  EXPECT_THAT(names(), ElementsAre("series_000001.h5"));
}

TEST_F(RecorderTest, AFileThatCannotBeCreatedEndsRecording) {
  // This folder does not exist, so the search for the next free number already fails and no file
  // is attempted.
  options_.dir = path("gone");
  // Uses send and not sendOk, since here the error itself is wanted: a folder that cannot be
  // written stops the recording instead of being noted as a problem.
  base::Error err = send(header(1), frame(1));
  EXPECT_THAT(err.message(), StartsWith("could not list " + path("gone") + ": "));
  // The failed start must not leave a series half open, or later frames would be sent to a file
  // that does not exist.
  EXPECT_FALSE(recorder().seriesOpen());

  // A folder where nobody, not even root, can create a file.
  recorder_.reset();
  // The listing works here, so the failure comes one step later, when the file is created, and the
  // message names the temporary file.
  options_.dir = "/proc";
  err = send(header(1), frame(1));
  EXPECT_THAT(err.message(), StartsWith("could not create /proc/series_000001.h5.part: "));
  EXPECT_FALSE(recorder().seriesOpen());
}

TEST_F(RecorderTest, CompressedFramesAndProgressLine) {
  options_.progress = true;
  // Switches off the line per series on out_, leaving the progress line on err_ as the one output
  // under test.
  options_.summaries = false;
  const std::int64_t width = 64, height = 32;
  Bytes raw(width * height * 4);
  // A short repeating pattern compresses well. As 7 is not a multiple of the 4-byte pixel size,
  // neighbouring pixels still differ, so misplaced pixels would show in the comparison at the end.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i % 7);
  auto packed = bitshuffle::CompressLZ4(raw, 4, 0);
  ASSERT_TRUE(packed);
  sendOk(header(1, width, height, "Mono32", true), *packed);
  // The line begins with a carriage return and the terminal's erase-to-end sequence, so each
  // update overwrites the last and leaves nothing of a longer one. The ratio divides the 8192 raw
  // bytes by what is stored for the frame, which is 12 bytes more than the compressed data in the
  // message.
  EXPECT_EQ(err_.str(), "\r\x1b[K" + path("series_000001.h5.part") + ": 1 frames, 0.0 MB/s, ratio " +
                            fmt::format("{:.2f}", double(raw.size()) / double(packed->size() + 12)));
  sendOk(kEnd);
  // The line is cleared before the next output; no summary with summaries off.
  EXPECT_THAT(err_.str(), testing::EndsWith("\r\x1b[K"));
  EXPECT_EQ(out_.str(), "");
  testutil::Reader r(path("series_000001.h5"));
  auto pixels = r.read<std::uint32_t>("/entry/data/data", H5T_NATIVE_UINT32);
  // The reader gets the pixels decompressed, so the whole frame must equal the bytes before
  // compression.
  EXPECT_EQ(std::memcmp(pixels.data(), raw.data(), raw.size()), 0);
}

// What the disk holds when the process dies after some frames and some idle
// time: the frames of the last flush, which came after flushFrames frames or
// when the interval had passed.
TEST_F(RecorderTest, FlushesEveryFlushFramesAndWhenIdleForTheInterval) {
  options_.flushFrames = 2;
  options_.flushInterval = std::chrono::seconds(5);
  struct Case {
    std::int64_t frames;
    int idleSeconds;
    std::vector<std::int64_t> kept;
  };
  // With a flush after two frames, three frames leave 1 and 2 on disk and five leave 1 to 4. A
  // single frame leaves nothing. Four idle seconds change nothing; five reach the interval, and
  // the Tick writes the odd third frame too.
  const Case cases[] = {{1, 0, {}}, {3, 0, {1, 2}}, {3, 4, {1, 2}}, {3, 5, {1, 2, 3}}, {5, 0, {1, 2, 3, 4}}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames, idle " << c.idleSeconds << " s");
    // A prefix of its own gives each case a file numbered 000001 in the shared directory.
    options_.prefix = fmt::format("case{}", ++i);
    // The recorder has to live in a process that can die without closing its file. The parent does
    // not call recorder() in this test, so each child builds its own from the options as they
    // stand at the fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::int64_t n = 1; n <= c.frames; ++n) {
        // An assertion failing in the child would not reach the parent's test result, so the exit
        // code carries it: 2 for a frame, 3 for the Tick.
        if (!send(header(n), frame(n)).ok()) ::_exit(2);
      }
      // The child then leaves through _exit, which runs no destructors and no exit handlers.
      // Nothing gets a chance to close or flush the file, so it holds what earlier flushes wrote.
      if (!recorder().Tick(now_ + std::chrono::seconds(c.idleSeconds)).ok()) ::_exit(3);
      ::_exit(0);  // as if killed
    }
    int status = 0;
    // The file may be read once the child is gone; before that its content would depend on timing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The file still has its temporary name, as no end arrived, and it is opened for SWMR reading
    // because the writer did not close it.
    testutil::Reader r(path(options_.prefix + "_000001.h5.part"), /*swmr=*/true);
    EXPECT_EQ(r.ints("/entry/data/frame_number"), c.kept);
    // The pixels must have as many rows as the frame numbers: a flush that wrote one dataset and
    // not the other would leave frames that cannot be matched.
    EXPECT_EQ(r.dims("/entry/data/data").front(), c.kept.size());
  }
}

// A frame number at the top of the range, then one below it: no overflow.
TEST_F(RecorderTest, FrameNumbersAtTheTopOfTheRange) {
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  sendOk(header(1), frame(1));
  std::string top = header(2);  // its timestamps would overflow with kTop
  // 16 is the length of "frame_number":2 with its quotes, so just the number is exchanged and the
  // rest of the header stays as built for frame 2.
  top.replace(top.find(R"("frame_number":2)"), 16, fmt::format(R"("frame_number":{})", kTop));
  sendOk(top, frame(2));
  sendOk(header(3), frame(3));
  sendOk(kEnd);
  // The gap ends at the top value minus one, which is fine to compute. The next expected number
  // after the top would not fit in 64 bits, so the comparison for frame 3 has to do without adding
  // one to it.
  EXPECT_THAT(lines(err_),
              ElementsAre("series_000001: frame 9223372036854775807: frames 2..9223372036854775806 missing",
                          "series_000001: frame 3: arrived after frame 9223372036854775807"));
}

TEST_F(RecorderTest, ProblemsAreBoundedInSizeAndNumberOfBytes) {
  sendOk(header(1), frame(1));
  // A value of 1 MiB that is quoted in the problem text: without a cut, one message could fill the
  // report and the file.
  const std::string huge = R"({"frame_number":")" + std::string(1 << 20, 'x') + "\"}";
  const std::string large = R"({"frame_number":")" + std::string(4096, 'x') + "\"}";
  sendOk(huge);
  // Many problems of ordinary size test the other limit, the one on the total. Together they must
  // go beyond kMaxProblemsBytes, or the closing line expected below would not appear.
  for (int i = 0; i < 400; ++i) sendOk(large);
  // One byte over the accepted header length. This too is a problem of the series and not an error
  // for the caller.
  const std::string tooLong(kMaxHeaderBytes + 1, ' ');
  sendOk(tooLong);
  sendOk(kEnd);
  EXPECT_LT(err_.str().size(), kMaxProblemsBytes + 20000);
  // This is the last line although further bad messages and the end of the series came after it:
  // past the limit, problems are counted without being printed.
  EXPECT_EQ(lines(err_).back(), "series_000001: more problems; only their number is kept");
  testutil::Reader r(path("series_000001.incomplete.h5"));
  auto problems = r.texts("/entry/problems");
  std::size_t bytes = 0;
  for (const auto& p : problems) {
    // Allows a little over the limit per problem for the mark that shows a cut.
    EXPECT_LE(p.size(), kMaxProblemBytes + 20) << p;
    bytes += p.size();
  }
  EXPECT_LE(bytes, kMaxProblemsBytes + 100);
  EXPECT_THAT(problems.front(), StartsWith("malformed message after frame 1: frame_number is not an integer: \"xxxx"));
  // The file's list closes with the number of problems that were left out, so their extent is
  // still known.
  EXPECT_THAT(problems.back(), ::testing::MatchesRegex("and [0-9]+ more problems"));
}

// A stream with start messages: the file is made at the start, with the
// series' identity, and its end's counts go into it.
TEST_F(RecorderTest, StartMessageMakesTheFileAndTheEndCountsGoIntoIt) {
  sendOk(start(7, 3, kMetadataOn));
  // No frame has arrived yet; the start message alone gives the shape and encoding needed to
  // create the datasets.
  ASSERT_THAT(names(), ElementsAre("series_000001.h5.part"));
  {
    // Reads while the recorder still has the file open for writing, hence SWMR. The block closes
    // this reader before the frames are sent.
    testutil::Reader r(path("series_000001.h5.part"), /*swmr=*/true);
    // The order is frames, height, width, so a 4x2 image appears as 2 by 4, with no rows yet.
    EXPECT_THAT(r.dims("/entry/data/data"), ElementsAre(0u, 2u, 4u));
    EXPECT_EQ(r.text("/entry/entry_identifier"), "7");
    EXPECT_EQ(r.text("/entry/entry_identifier_uuid"), kUuid);
  }
  for (std::int64_t n = 1; n <= 3; ++n) sendOk(numbered(header(n), 7, 500 + n), frame(n));
  // The end repeats the 3 frames announced by the start and stored by now. A null for the lost
  // frames is legal and causes no problem.
  sendOk(end(7, 3, "null"));
  EXPECT_EQ(err_.str(), "");
  EXPECT_THAT(names(), ElementsAre("series_000001.h5"));
  EXPECT_THAT(lines(out_), ElementsAre(StartsWith("series_000001.h5: 3 frames (1..3), 4x2 Mono16, ")));
  EXPECT_THAT(out_.str(), testing::EndsWith(", ratio 1.00, complete\n"));
  testutil::Reader r(path("series_000001.h5"));
  EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAre(1, 2, 3));
  EXPECT_THAT(r.ints("/entry/instrument/detector/timestamp_frame"), ElementsAre(501, 502, 503));
  EXPECT_THAT(r.ints("/entry/instrument/detector/timestamp_clock"), ElementsAre(10, 20, 30));
  EXPECT_THAT(r.ints("/entry/instrument/detector/frames_sent"), ElementsAre(3));
  EXPECT_FALSE(r.exists("/entry/instrument/detector/frames_lost"));  // null: the camera cannot count
  EXPECT_THAT(r.ints("/entry/instrument/detector/frames_refused"), ElementsAre(0));
  // The start sent PixelEncoding first. It comes back in alphabetical order, so the stored text is
  // written anew from the parsed JSON and is not a copy of the bytes received.
  EXPECT_EQ(r.text("/entry/instrument/detector/detector_config"),
            R"({"MetadataEnable":true,"MetadataTimestamp":true,"PixelEncoding":"Mono16"})");
  EXPECT_EQ(r.text("/entry/instrument/detector/receiver_config"), R"({"run":7})");
  EXPECT_EQ(r.text("/entry/instrument/detector/user_image_appendix"), "note");
  EXPECT_EQ(r.text("/entry/end"), "complete");

  // A series without frames has its file too; one of an encoding that
  // cannot be recorded is skipped, as when its first frame tells.
  sendOk(start(8, 0, "", false, "Mono8", 1));
  // Must cause no further report, as the start has already announced that the series is skipped.
  sendOk(numbered(header(1, 4, 2, "Mono8"), 8), frame(1, 8));
  sendOk(end(8, 1));
  sendOk(start(9));
  // Four lost frames do not make the series incomplete: what is compared is the number sent with
  // the number stored, and both are 0 here.
  sendOk(end(9, 0, "4"));
  EXPECT_EQ(err_.str(),
            "series 8: pixel encoding Mono8 cannot be recorded (Mono12, Mono16 or Mono32 only); skipping the series\n");
  EXPECT_THAT(names(), ElementsAre("series_000001.h5", "series_000002.h5"));
  testutil::Reader empty(path("series_000002.h5"));
  EXPECT_THAT(empty.dims("/entry/data/data"), ElementsAre(0u, 2u, 4u));
  EXPECT_EQ(empty.text("/entry/entry_identifier"), "9");
  // The start for series 9 did not switch the frame time stamps on, so the dataset is left out
  // altogether instead of being there empty.
  EXPECT_FALSE(empty.exists("/entry/instrument/detector/timestamp_frame"));
  EXPECT_THAT(empty.ints("/entry/instrument/detector/frames_sent"), ElementsAre(0));
  EXPECT_THAT(empty.ints("/entry/instrument/detector/frames_lost"), ElementsAre(4));
  EXPECT_EQ(empty.text("/entry/end"), "complete");
  // Series 7, 8 and 9 have all ended; the skipped one, 8, is the single incomplete one.
  EXPECT_EQ(recorder().seriesEnded(), 3);
  EXPECT_EQ(recorder().seriesIncomplete(), 1);
}

TEST_F(RecorderTest, SeriesMessageProblemsAreReportedAndRecorded) {
  // Made by taking a good start message apart and removing one member, so that the missing id is
  // its one defect.
  const std::string malformedStart = [] {
    auto doc = base::ParseFirstValue(start(7));
    doc->erase("series_unique_id");
    return doc->dump();
  }();
  // A wrong id of 1 MiB, to show that the text quoted in the report and in the file is cut.
  const std::string hugeUuid = [] {
    auto doc = base::ParseFirstValue(start(7));
    (*doc)["series_unique_id"] = std::string(1 << 20, 'u');
    return doc->dump();
  }();
  struct Case {
    const char* label;
    std::vector<Message> messages;
    std::vector<std::string> reported;  // lines on err, each a prefix
    std::vector<std::int64_t> stored;   // frame numbers in the file
    std::string end;                    // the end record, a prefix
    // One value per stored row, with -1 where a frame brought none. Empty means that the file must
    // have no such dataset.
    std::vector<std::int64_t> frameTimes = {};
  };
  // A defective start has no file yet, so its report lacks the file's name, but the problem still
  // goes into the file that the first frame opens. A defective end closes the series all the same,
  // while the end of another series leaves it open for its own. A frame of another series does not
  // move the expected number: after frame 2 of series 9, frame 2 of series 7 is stored without a
  // report. Unannounced time stamps are reported for the first such frame and not again.
  const Case cases[] = {
      {"fewer frames stored than sent",
       {{start(7)}, {numbered(header(1), 7), frame(1)}, {numbered(header(2), 7), frame(2)}, {end(7, 3)}},
       {"series_000001: the end of the series counts 3 frames sent, 2 stored"},
       {1, 2},
       "incomplete: the end of the series counts 3 frames sent, 2 stored"},
      {"a frame of another series",
       {{start(7)},
        {numbered(header(1), 7), frame(1)},
        {numbered(header(2), 9), frame(2)},
        {numbered(header(2), 7), frame(2)},
        {end(7, 2)}},
       {"series_000001: frame 2 of series 9: not of series 7; not stored"},
       {1, 2},
       "incomplete: frame 2 of series 9: not of series 7; not stored"},
      {"a frame time stamp missing",
       {{start(7, 0, kMetadataOn)},
        {numbered(header(1), 7, 501), frame(1)},
        {numbered(header(2), 7), frame(2)},
        {end(7, 2)}},
       {"series_000001: frame 2: no image_meta.timestamp_frame; stored with timestamp_frame -1"},
       {1, 2},
       "incomplete: frame 2: no image_meta.timestamp_frame",
       {501, -1}},
      {"frame time stamps the start did not announce",
       {{start(7)}, {numbered(header(1), 7, 501), frame(1)}, {numbered(header(2), 7, 502), frame(2)}, {end(7, 2)}},
       {"series_000001: frame 1: image_meta.timestamp_frame not kept: the series began without frame time stamps"},
       {1, 2},
       "incomplete: frame 1: image_meta.timestamp_frame not kept"},
      {"a malformed start message",
       {{malformedStart}, {numbered(header(1), 7), frame(1)}, {numbered(header(2), 7), frame(2)}, {end(7, 2)}},
       {"malformed start message: no series_unique_id; the series is recorded from its first frame"},
       {1, 2},
       "incomplete: malformed start message: no series_unique_id; the series is recorded from its first frame"},
      {"a start message with a huge unique id",
       {{hugeUuid}, {numbered(header(1), 7), frame(1)}, {end(7, 1)}},
       {"malformed start message: series_unique_id is not a UUID: \"uuuu"},
       {1},
       "incomplete: malformed start message: series_unique_id is not a UUID: \"uuuu"},
      {"a malformed end message",
       {{start(7)}, {numbered(header(1), 7), frame(1)}, {end(7, 1, "\"some\"")}},
       {"series_000001: malformed end of series: frames_lost is not an integer: \"some\""},
       {1},
       "incomplete: malformed end of series: frames_lost is not an integer: \"some\""},
      {"the end of another series",
       {{start(7)}, {numbered(header(1), 7), frame(1)}, {end(6, 1)}, {end(7, 1)}},
       {"series_000001: end of series 6: not of series 7; ignored"},
       {1},
       "incomplete: end of series 6: not of series 7; ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    recorder_.reset();
    err_.str("");
    out_.str("");
    for (const Message& m : c.messages) sendOk(m.head, m.data);
    auto reported = lines(err_);
    ASSERT_EQ(reported.size(), c.reported.size()) << err_.str();
    for (std::size_t i = 0; i < reported.size(); ++i) {
      EXPECT_THAT(reported[i], StartsWith(c.reported[i]));
      // The 20 bytes leave room for the file name in front and the mark of a cut; the huge id is
      // the case that comes near this bound.
      EXPECT_LE(reported[i].size(), kMaxProblemBytes + 20);
    }
    EXPECT_THAT(names(), ElementsAre("series_000001.incomplete.h5"));
    EXPECT_EQ(recorder().seriesEnded(), 1);
    EXPECT_EQ(recorder().seriesIncomplete(), 1);
    testutil::Reader r(path("series_000001.incomplete.h5"));
    EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAreArray(c.stored));
    EXPECT_THAT(r.text("/entry/end"), StartsWith(c.end));
    EXPECT_EQ(r.texts("/entry/problems").size(), c.reported.size());
    // Ties the presence of the dataset to the expectation in both directions, so a dataset that
    // should be absent fails as well.
    EXPECT_EQ(r.exists("/entry/instrument/detector/timestamp_frame"), !c.frameTimes.empty());
    if (!c.frameTimes.empty()) {
      EXPECT_THAT(r.ints("/entry/instrument/detector/timestamp_frame"), ElementsAreArray(c.frameTimes));
    }
  }
}

// The start of a new series ends the open one; frames of a series that has
// ended are refused and counted, and leave the series they arrive in
// complete.
TEST_F(RecorderTest, ANewStartEndsTheOpenSeriesAndRefusesItsStrayFrames) {
  sendOk(start(7));
  sendOk(numbered(header(1), 7), frame(1));
  sendOk(numbered(header(2), 7), frame(2));
  sendOk(start(8));
  // The first stray frame of series 7 is reported in full. Frames 4 and 5, sent below, just raise
  // the count to 3.
  sendOk(numbered(header(3), 7), frame(3));
  sendOk(numbered(header(1), 8), frame(1));
  sendOk(numbered(header(4), 7), frame(4));
  // The late end of series 7 must not close series 8, which is open by now. It is reported and
  // otherwise ignored.
  sendOk(end(7, 4));
  sendOk(numbered(header(5), 7), frame(5));
  sendOk(numbered(header(2), 8), frame(2));
  // Two frames sent and two of series 8 stored: the refused ones do not enter this comparison, so
  // the series can be complete.
  sendOk(end(8, 2));
  EXPECT_THAT(lines(err_),
              ElementsAre("series_000001: cut short: a new series started before the end of series 7",
                          "series_000002: frame 3 of series 7, which has ended: refused, not stored; its further "
                          "frames are counted",
                          "series_000002: end of series 7, which has ended: ignored"));
  EXPECT_THAT(names(), ElementsAre("series_000001.incomplete.h5", "series_000002.h5"));
  auto summaries = lines(out_);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_THAT(summaries[1], StartsWith("series_000002.h5: 2 frames (1..2), 4x2 Mono16, "));
  EXPECT_THAT(summaries[1], testing::EndsWith(", 3 frames of other series refused, complete"));
  // Frames 3, 4 and 5 of series 7. The ignored end message is not a frame and does not count.
  EXPECT_EQ(recorder().framesRefused(), 3);
  EXPECT_EQ(recorder().seriesEnded(), 2);
  EXPECT_EQ(recorder().seriesIncomplete(), 1);
  {
    testutil::Reader r(path("series_000001.incomplete.h5"));
    EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAre(1, 2));
    EXPECT_EQ(r.text("/entry/end"), "incomplete: a new series started before the end of series 7");
    // The end with the count came after this file was closed, so the count is absent from it.
    EXPECT_FALSE(r.exists("/entry/instrument/detector/frames_sent"));
  }
  testutil::Reader r(path("series_000002.h5"));
  EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAre(1, 2));
  auto pixels = r.read<std::uint16_t>("/entry/data/data", H5T_NATIVE_UINT16);
  const Bytes first = frame(1), second = frame(2);
  EXPECT_EQ(std::memcmp(pixels.data(), first.data(), 16), 0);
  // Eight 16-bit pixels on is the second row. It must hold the pixels of series 8, not those of a
  // stray frame that arrived in between.
  EXPECT_EQ(std::memcmp(pixels.data() + 8, second.data(), 16), 0);
  EXPECT_EQ(r.text("/entry/entry_identifier"), "8");
  EXPECT_THAT(r.ints("/entry/instrument/detector/frames_refused"), ElementsAre(3));
  EXPECT_THAT(r.ints("/entry/instrument/detector/frames_sent"), ElementsAre(2));
  // Two lines on err name this file, yet neither is listed as a problem, which is why it has its
  // plain name and reads complete.
  EXPECT_TRUE(r.texts("/entry/problems").empty());

  // Between series too: refused, and reported once.
  sendOk(numbered(header(3), 8), frame(3));
  // Series 7 was reported before, while series 8 was open. With no series open it gets one new
  // line, as does series 8: the three earlier lines become five, and the three refused frames
  // likewise five.
  sendOk(numbered(header(3), 7), frame(3));
  EXPECT_EQ(lines(err_).back(),
            "frame 3 of series 7, which has ended: refused, not stored; its further frames are counted");
  EXPECT_EQ(lines(err_).size(), 5u);
  EXPECT_EQ(recorder().framesRefused(), 5);
  EXPECT_FALSE(recorder().seriesOpen());
}

// Frames that give their series_id on a stream without start messages: a
// frame 1 of the same series is no new series, one of another series is.
TEST_F(RecorderTest, NumberedFramesWithoutStartMessages) {
  sendOk(numbered(header(1), 7), frame(1));
  sendOk(numbered(header(2), 7), frame(2));
  // Same id as the open series, so this is a late frame 1: it is stored as a third row and
  // reported. Without an id it would have started a new file.
  sendOk(numbered(header(1), 7), frame(1));
  // The other id starts a new series even though no end arrived, and series 7 is from now on one
  // that has ended.
  sendOk(numbered(header(1), 8), frame(1));
  sendOk(numbered(header(3), 7), frame(3));
  // The file's datasets were fixed by frame 1, which had no time stamp, so this one has nowhere to
  // go. Losing it is a problem, and it makes the series incomplete although the end's count of 2
  // is met.
  sendOk(numbered(header(2), 8, 502), frame(2));
  sendOk(end(8, 2));
  EXPECT_THAT(lines(err_), ElementsAre("series_000001: frame 1: arrived after frame 2",
                                       "series_000001: cut short: series 8 began after frame 1 of series 7",
                                       StartsWith("series_000002: frame 3 of series 7, which has ended: refused"),
                                       StartsWith("series_000002: frame 2: image_meta.timestamp_frame not kept")));
  EXPECT_THAT(names(), ElementsAre("series_000001.incomplete.h5", "series_000002.incomplete.h5"));
  testutil::Reader first(path("series_000001.incomplete.h5"));
  EXPECT_THAT(first.ints("/entry/data/frame_number"), ElementsAre(1, 2, 1));
  EXPECT_EQ(first.text("/entry/entry_identifier"), "7");
  // A unique id comes with a start message alone; frames give just the number.
  EXPECT_FALSE(first.exists("/entry/entry_identifier_uuid"));
  testutil::Reader second(path("series_000002.incomplete.h5"));
  EXPECT_THAT(second.ints("/entry/data/frame_number"), ElementsAre(1, 2));
  EXPECT_EQ(second.text("/entry/entry_identifier"), "8");
  EXPECT_THAT(second.ints("/entry/instrument/detector/frames_refused"), ElementsAre(1));
}

// A start or end message as sent to receiver index of receivers.
std::string placed(std::string head, std::string_view members) {
  // As in numbered(), the text must end with its closing brace, and members must begin with a
  // comma.
  head.insert(head.size() - 1, members);
  return head;
}
// frameCount is the length of the whole series across all receivers, not the share of this one.
std::string startOf(std::int64_t id, std::int64_t frameCount, std::int64_t index, std::int64_t receivers,
                    std::int64_t block) {
  return placed(start(id, frameCount),
                fmt::format(R"(,"receiver_index":{},"receivers":{},"receiver_block":{})", index, receivers, block));
}
// sent counts the frames of the whole series, receiverSent those that went to this receiver. The
// recorder has to compare its stored frames with the second number.
std::string endOf(std::int64_t id, std::int64_t sent, std::int64_t index, std::int64_t receiverSent) {
  return placed(end(id, sent), fmt::format(R"(,"receiver_index":{},"receiver_frames_sent":{})", index, receiverSent));
}

TEST_F(RecorderTest, ReceiverOfSeveralStoresItsFramesByPositionAndRefusesOthers) {
  // Receiver 1 of 2 in blocks of 2, from the options (no start messages):
  // frames 3, 4, 7, 8, 11 are its own. Numbered past its own index's files.
  for (const char* existing : {"series_000003_1.h5", "series_000007_0.h5", "series_000009.h5"}) {
    // Only series_000003_1.h5 has this receiver's index, so the next number is 4. The file of
    // receiver 0 and the one without an index are passed over, even though their numbers are
    // higher.
    std::ofstream(path(existing)) << "keep";
  }
  // Index 1, two receivers, blocks of 2. The receiver of frame n is (n - 1) / 2 modulo 2, in whole
  // numbers: frames 1 and 2 go to receiver 0, 3 and 4 to receiver 1, 5 and 6 to 0 again, and frame
  // 11 gives 5 modulo 2, so 1.
  options_.place = {1, 2, 2};
  sendOk(header(3), frame(3));
  // Created under its final name, with its rows by position; no master.
  EXPECT_TRUE(std::filesystem::exists(path("series_000004_1.h5")));
  sendOk(header(4), frame(4));
  sendOk(header(5), frame(5));  // receiver 0's
  sendOk(header(8), frame(8));  // 7 missing
  sendOk(header(11), frame(11));
  sendOk(kEnd);
  // Frames 1 and 2 are not reported missing before frame 3, nor 9 and 10 before 11, as they belong
  // to the other receiver. Of the numbers skipped, just 7 is one of its own.
  EXPECT_EQ(err_.str(),
            "series_000004: frame 5: receiver 0's (of 2, in blocks of 2), not receiver 1's; not stored\n"
            "series_000004: frame 8: frame 7 missing\n");
  // The file keeps its name although the series is incomplete. There is no .incomplete here as
  // with a single receiver, so the outcome has to be read from the end record.
  EXPECT_THAT(names(),
              ElementsAre("series_000003_1.h5", "series_000004_1.h5", "series_000007_0.h5", "series_000009.h5"));
  EXPECT_THAT(lines(out_), ElementsAre(StartsWith("series_000004_1.h5: 4 frames (3..11), 4x2 Mono16, ")));
  EXPECT_THAT(out_.str(),
              HasSubstr(", receiver 1 of 2 in blocks of 2, incomplete: frame 5: receiver 0's (of 2, in blocks of 2)"));
  testutil::Reader r(path("series_000004_1.h5"));
  // A row is fixed by the frame's place among this receiver's frames 3, 4, 7, 8, 11, so frame 8
  // goes to row 3 and row 2 stays empty for frame 7. The 0 there is filler.
  EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAre(3, 4, 0, 8, 11));
  // Tells a filled row from a gap, which the pixels alone could not: a missing row has no data of
  // its own, but it is there.
  EXPECT_THAT(r.read<std::uint8_t>("/entry/data/present", H5T_NATIVE_UINT8), ElementsAre(1, 1, 0, 1, 1));
  EXPECT_THAT(r.ints("/entry/instrument/detector/timestamp_clock"), ElementsAre(30, 40, 0, 80, 110));
  EXPECT_THAT(r.ints("/entry/receiver_index"), ElementsAre(1));
  EXPECT_THAT(r.dims("/entry/data/data"), ElementsAre(5u, 2u, 4u));
  EXPECT_EQ(r.texts("/entry/problems").size(), 2u);

  // The next series begins at this receiver's first frame, 3.
  sendOk(header(3), frame(3));
  sendOk(header(4), frame(4));
  EXPECT_TRUE(recorder().CutShort("stopped").ok());
  EXPECT_TRUE(std::filesystem::exists(path("series_000005_1.h5")));
}

TEST_F(RecorderTest, ReceiverZeroWritesTheMasterOfTheSeries) {
  // The start message gives the place; the options agree (defaults).
  sendOk(startOf(7, 6, 0, 3, 1));
  // Both files are there as soon as the start message is handled, before a frame arrives: the
  // master, without an index, and this receiver's own.
  EXPECT_THAT(names(), ElementsAre("series_000001.h5", "series_000001_0.h5"));
  sendOk(numbered(header(1), 7), frame(1));
  sendOk(numbered(header(4), 7), frame(4));
  // Six frames in the whole series, two of them for this receiver. Having stored 2, it is
  // complete; measured against the 6 it would not be.
  sendOk(endOf(7, 6, 0, 2));
  EXPECT_EQ(err_.str(), "");
  EXPECT_THAT(out_.str(), HasSubstr(", receiver 0 of 3 in blocks of 1, master series_000001.h5, complete\n"));
  {
    testutil::Reader writer(path("series_000001_0.h5"));
    EXPECT_EQ(writer.text("/entry/end"), "complete");
    EXPECT_THAT(writer.ints("/entry/instrument/detector/frames_sent"), ElementsAre(6));
    EXPECT_THAT(writer.ints("/entry/instrument/detector/receiver_frames_sent"), ElementsAre(2));
    // The master: six positions, this receiver's frames at 1 and 4, the
    // others' files not there (yet): present 0.
    testutil::Reader master(path("series_000001.h5"));
    EXPECT_THAT(master.dims("/entry/data/data"), ElementsAre(6u, 2u, 4u));
    EXPECT_THAT(master.read<std::uint8_t>("/entry/data/present", H5T_NATIVE_UINT8), ElementsAre(1, 0, 0, 1, 0, 0));
    // Receiver 0 of 3 in blocks of 1 has frames 1 and 4, at positions 0 and 3. The other four read
    // as 0 since the files of receivers 1 and 2 do not exist.
    EXPECT_THAT(master.ints("/entry/data/frame_number"), ElementsAre(1, 0, 0, 4, 0, 0));
    const auto pixels = master.read<std::uint8_t>("/entry/data/data", H5T_NATIVE_UINT8);
    EXPECT_EQ(master.text("/entry/entry_identifier"), "7");
    EXPECT_EQ(master.text("/entry/entry_identifier_uuid"), kUuid);
    // Lists the files of all three receivers by bare name, including those that do not exist yet.
    EXPECT_THAT(master.texts("/entry/receiver_files"),
                ElementsAre("series_000001_0.h5", "series_000001_1.h5", "series_000001_2.h5"));
  }

  // A count that differs, a receiver cut short in a Fixed series, and the
  // options differing from the start: the start wins, all are problems.
  options_.place = {2, 3, 1};
  recorder_.reset();
  out_.str("");
  sendOk(startOf(8, 6, 0, 3, 1));
  sendOk(numbered(header(1), 8), frame(1));
  // Claims 2 frames for receiver 0, which got frame 1 and not frame 4.
  sendOk(endOf(8, 6, 0, 2));
  // The first line has no file name, as the contradiction is noticed before the file is made. The
  // other two describe one missing frame in two ways: by the end's count, and by the announced 6
  // frames, of which receiver 0's last would be frame 4.
  EXPECT_THAT(lines(err_), ElementsAre("the start message of series 8 makes this receiver 0 of 3 in blocks of 1, the "
                                       "options 2 of 3 in blocks of 1; recorded as the start message says",
                                       "series_000002: the end of the series counts 2 frames sent to receiver 0, 1 "
                                       "stored",
                                       "series_000002: cut short: the series ended after frame 1 of 6 (receiver 0's "
                                       "last is frame 4)"));
  testutil::Reader r(path("series_000002_0.h5"));
  // The contradiction is listed too, although it was reported before this file existed.
  EXPECT_EQ(r.texts("/entry/problems").size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(path("series_000002.h5")));
}

TEST_F(RecorderTest, ReceiverZeroNeverOverwritesAFileUnderTheMastersName) {
  std::ofstream(path("series_000001.h5")) << "keep";  // of a recording with one receiver
  // Lets a caller find the clash ahead of any recording; the message says what to change.
  auto refused = CheckMasterFree(dir_, "series");
  EXPECT_THAT(refused.message(), HasSubstr("series_000001.h5 exists already"));
  EXPECT_THAT(refused.message(), HasSubstr("use another -prefix or -dir"));
  EXPECT_TRUE(CheckMasterFree(dir_, "other").ok());

  options_.place = {0, 2, 1};
  // The file without an index does not count for the numbering of receiver 0, so this series gets
  // number 1 as well, and its master would have exactly the name that is taken.
  sendOk(header(1), frame(1));
  sendOk(kEnd);
  // Reported as a problem of the series. The recording goes on without a master instead of
  // failing, since the frames cannot be sent again for the file's sake.
  EXPECT_THAT(err_.str(), HasSubstr("series_000001: series_000001.h5 exists already"));
  EXPECT_EQ(std::ifstream(path("series_000001.h5")).rdbuf()->sgetc(), 'k');
  testutil::Reader r(path("series_000001_0.h5"));  // its own frames kept all the same
  EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAre(1));
  EXPECT_THAT(r.text("/entry/end"), HasSubstr("incomplete: series_000001.h5 exists already"));
}

TEST(ProblemTextTest, EscapesAndCuts) {
  // Control characters and bytes that are not valid UTF-8 become visible escapes, so a message
  // cannot steer the terminal or break the file's text. The limit is 200 bytes after escaping: 196
  // letters and a four-byte escape fit exactly, while with 198 letters the escape would reach 202
  // and is dropped whole. The two-byte é after 199 letters goes the same way.
  const std::pair<std::string, std::string> cases[] = {
      {"plain é text", "plain é text"},
      {"a\nb\tc\x1b[2J\x7f", "a\\nb\\tc\\x1b[2J\\x7f"},
      {"bad \xff\xfe utf-8 \xc3", "bad \\xff\\xfe utf-8 \\xc3"},
      {std::string(250, 'a'), std::string(200, 'a') + " \u2026"},
      // Cut at a character boundary, never inside é or an escape.
      {std::string(199, 'a') + "é", std::string(199, 'a') + " \u2026"},
      {std::string(198, 'a') + "\x01", std::string(198, 'a') + " \u2026"},
      {std::string(196, 'a') + "\x01", std::string(196, 'a') + "\\x01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ProblemText(in), want);
}

TEST(ReadDetectorFieldsTest, FromTheConfigurationInForce) {
  auto config =
      base::ParseFirstValue(R"({"PixelWidth":6.5,"PixelHeight":7.25,"ExposureTime":0.01,"FrameRate":20,)"
                            R"("CameraModel":"Simulated sCMOS","SerialNumber":"SIM-0000","BitDepth":"12 Bit"})");
  ASSERT_TRUE(config);
  // The frame time is the inverse of the rate, 1 / 20 = 0.05 s, and the bit depth is the number at
  // the front of "12 Bit".
  const DetectorFields d = ReadDetectorFields(*config);
  EXPECT_EQ(d.xPixelSize, 6.5);
  EXPECT_EQ(d.yPixelSize, 7.25);
  EXPECT_EQ(d.countTime, 0.01);
  EXPECT_EQ(d.frameTime, 0.05);
  EXPECT_EQ(d.description, "Simulated sCMOS");
  EXPECT_EQ(d.serialNumber, "SIM-0000");
  EXPECT_EQ(d.bitDepthReadout, 12);

  // A number in quotes, a rate of 0, which has no inverse, a depth without digits and a number in
  // place of a text. Each has to leave its field unset instead of failing or giving a made-up
  // value.
  auto odd = base::ParseFirstValue(R"({"PixelWidth":"6.5","FrameRate":0,"BitDepth":"many","CameraModel":3})");
  ASSERT_TRUE(odd);
  const DetectorFields none = ReadDetectorFields(*odd);
  EXPECT_FALSE(none.xPixelSize || none.yPixelSize || none.countTime || none.frameTime || none.description ||
               none.serialNumber || none.bitDepthReadout);
}

TEST(ParseHeaderTest, KindsAndWhatIsWrong) {
  // Height and width, the two time stamps and the counts all differ in value, so fields taken from
  // the wrong key would show in the tuple below.
  auto frame = ParseHeader(header(3, 4, 2, "Mono32", true, R"(,"CycleMode":"Fixed","FrameCount":9)"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Header::Kind::kFrame);
  EXPECT_EQ(std::tuple(frame->frameNumber, frame->width, frame->height, frame->compressed, frame->timestampClock,
                       frame->timestampSystem, frame->encoding, frame->fixedFrameCount),
            std::tuple(3, 4, 2, true, 30, 1003, std::string("Mono32"), 9));
  EXPECT_EQ(ParseHeader(kEnd)->kind, Header::Kind::kEndOfSeries);
  EXPECT_EQ(ParseHeader(kHeartbeat)->kind, Header::Kind::kHeartbeat);
  // The same FrameCount of 9 counts for nothing outside the Fixed mode; 0 stands for a series of
  // no announced length.
  EXPECT_EQ(
      ParseHeader(header(1, 4, 2, "Mono16", false, R"(,"CycleMode":"Continuous","FrameCount":9)"))->fixedFrameCount, 0);

  // Most entries pass the checks before the one they are meant for, which pins down their order as
  // well as their texts. From the point where the number is known the message begins with it,
  // "frame 2: ". The sizes show both ends of the range: no rows at all, and 20000x20000, which is
  // too many pixels.
  const std::pair<std::string, std::string> bad[] = {
      {"[1]", "header is not a JSON object: [1]"},
      {R"({"image_meta":null})", "no frame_number"},
      {R"({"frame_number":"1"})", R"(frame_number is not an integer: "1")"},
      {R"({"frame_number":-2})", "frame_number is negative: -2"},
      {R"({"frame_number":2,"image_meta":null})", "frame 2: no image_meta object"},
      {R"({"frame_number":2,"image_meta":{"height":2,"width":2.5}})",
       "frame 2: image_meta.width is not an integer: 2.5"},
      {R"({"frame_number":2,"image_meta":{"height":0,"width":2}})", "frame 2: image_meta gives 2x0 pixels"},
      {R"({"frame_number":2,"image_meta":{"height":20000,"width":20000}})",
       "frame 2: image_meta gives 20000x20000 pixels"},
      {R"({"frame_number":2,"image_meta":{"height":1,"width":2}})",
       "frame 2: image_meta.lz4_compression is not true or false"},
      {R"({"frame_number":2,"image_meta":{"height":1,"width":2,"lz4_compression":false,"timestamp_clock":1,)"
       R"("timestamp_system":2},"detector_config":{}})",
       "frame 2: no detector_config.PixelEncoding text"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    auto h = ParseHeader(text);
    // A bad frame header yields an error and no header at all, whereas a bad start message yields
    // a header with its flaw set.
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), message);
  }
  EXPECT_THAT(ParseHeader("").error().message(), StartsWith("header is not JSON: "));

  // Frames of a stream with start messages.
  auto numberedFrame = ParseHeader(numbered(header(3), 7, 123));
  ASSERT_TRUE(numberedFrame);
  EXPECT_EQ(numberedFrame->seriesId, 7);
  EXPECT_EQ(numberedFrame->timestampFrame, 123);
  EXPECT_EQ(ParseHeader(header(3))->seriesId, std::nullopt);
  std::string quotedId = numbered(header(3), 7);
  // Searches from the end, where numbered() put the id. One character is replaced, so the brace
  // behind it stays.
  quotedId.replace(quotedId.rfind("7}"), 1, "\"7\"");
  EXPECT_EQ(ParseHeader(quotedId).error().message(), R"(frame 3: series_id is not an integer: "7")");
  std::string oddTime = numbered(header(3), 7, 0);
  // 19 is the length of "timestamp_frame":0 with its quotes, so the fraction takes the place of
  // the zero and the comma after it remains.
  oddTime.replace(oddTime.find(R"("timestamp_frame":0)"), 19, R"("timestamp_frame":1.5)");
  EXPECT_EQ(ParseHeader(oddTime).error().message(), "frame 3: image_meta.timestamp_frame is not an integer: 1.5");
}

TEST(ParseHeaderTest, StartAndEndMessages) {
  // Gives the matching size 4 for Mono32; with the default of 2 the header would come back with a
  // flaw.
  auto good = ParseHeader(start(7, 100, kMetadataOn, true, "Mono32", 4));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->kind, Header::Kind::kStart);
  EXPECT_EQ(good->flaw, "");
  EXPECT_EQ(std::tuple(*good->seriesId, good->seriesUniqueId, good->fixedFrameCount, good->width, good->height,
                       good->encoding, good->compressed, good->frameTimestamps),
            std::tuple(7, std::string(kUuid), 100, 4, 2, std::string("Mono32"), true, true));
  EXPECT_FALSE(ParseHeader(start(7, 0, R"(,"MetadataEnable":true,"MetadataTimestamp":false)"))->frameTimestamps);
  // MetadataTimestamp counts as on when it is missing; it takes an explicit false, or metadata
  // that are not enabled, to have no frame time stamps.
  EXPECT_TRUE(ParseHeader(start(7, 0, R"(,"MetadataEnable":true)"))->frameTimestamps);
  EXPECT_FALSE(ParseHeader(start(7))->frameTimestamps);
  // An encoding that cannot be recorded is a start all the same.
  EXPECT_EQ(ParseHeader(start(7, 0, "", false, "Mono12Packed", 3))->flaw, "");

  // Each change to a good start, and what is wrong then.
  const std::pair<std::function<void(base::Json&)>, std::string> bad[] = {
      {[](base::Json& d) { d.erase("series_id"); }, "no series_id"},
      {[](base::Json& d) { d["series_id"] = "7"; }, R"(series_id is not an integer: "7")"},
      {[](base::Json& d) { d["series_unique_id"] = 12; }, "series_unique_id is not a UUID: 12"},
      {[](base::Json& d) { d["series_unique_id"] = "3f1c2a4e-9b7d-4c1e-8f00-0123456789a"; },
       R"(series_unique_id is not a UUID: "3f1c2a4e-9b7d-4c1e-8f00-0123456789a")"},
      {[](base::Json& d) { d["series_unique_id"] = "3f1c2a4e+9b7d-4c1e-8f00-0123456789ab"; },
       R"(series_unique_id is not a UUID: "3f1c2a4e+9b7d-4c1e-8f00-0123456789ab")"},
      {[](base::Json& d) { d.erase("frame_count"); }, "no frame_count"},
      {[](base::Json& d) { d["frame_count"] = -1; }, "frame_count is negative: -1"},
      {[](base::Json& d) { d["image_meta"] = nullptr; }, "no image_meta object"},
      {[](base::Json& d) { d["image_meta"]["width"] = 0; }, "image_meta gives 0x2 pixels"},
      {[](base::Json& d) { d["image_meta"].erase("lz4_compression"); },
       "image_meta.lz4_compression is not true or false"},
      {[](base::Json& d) { d["image_meta"]["encoding"] = 16; }, "no image_meta.encoding text"},
      {[](base::Json& d) { d["image_meta"]["element_size"] = 2.0; }, "image_meta.element_size is not an integer: 2.0"},
      {[](base::Json& d) { d["image_meta"]["element_size"] = 4; },
       "image_meta.element_size is 4, Mono16 pixels have 2 bytes"},
      {[](base::Json& d) { d["detector_config"] = "{}"; }, "no detector_config object"},
      {[](base::Json& d) { d["user_image_appendix"] = 5; }, "user_image_appendix is not a text: 5"},
      // A place: all three members or none.
      {[](base::Json& d) { d["receivers"] = 2; }, "no receiver_index"},
      {[](base::Json& d) {
         // One above the largest number allowed. The index and the block are valid, so the count
         // of receivers is what gets reported.
         d.update({{"receiver_index", 0}, {"receivers", 65}, {"receiver_block", 1}});
       },
       "receivers is 65, not 1 to 64"},
      {[](base::Json& d) {
         // The index counts from 0, so with two receivers 2 is the first value out of range.
         d.update({{"receiver_index", 2}, {"receivers", 2}, {"receiver_block", 1}});
       },
       "receiver_index is 2, not 0 to 1"},
      {[](base::Json& d) {
         // A block of 0 frames would leave the division that assigns frames to receivers without a
         // divisor.
         d.update({{"receiver_index", 1}, {"receivers", 2}, {"receiver_block", 0}});
       },
       "receiver_block is 0, not 1 or more"},
  };
  for (const auto& [change, flaw] : bad) {
    SCOPED_TRACE(flaw);
    // A new good message for each entry, so that one change cannot hide or cause the flaw of the
    // next.
    auto doc = base::ParseFirstValue(start(7));
    ASSERT_TRUE(doc);
    change(*doc);
    auto h = ParseHeader(doc->dump());
    // Parsing succeeds and the kind is still known, which lets the recorder say that a start
    // message was malformed and go on from the first frame.
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, Header::Kind::kStart);
    EXPECT_EQ(h->flaw, flaw);
  }
  // receiver_config may be anything, user_image_appendix missing.
  auto doc = base::ParseFirstValue(start(7));
  (*doc)["receiver_config"] = nullptr;
  doc->erase("user_image_appendix");
  EXPECT_EQ(ParseHeader(doc->dump())->flaw, "");

  EXPECT_EQ(ParseHeader(start(7))->place, std::nullopt);
  // The order is index, number of receivers, block, the same as in startOf() after the frame
  // count.
  EXPECT_EQ(ParseHeader(startOf(7, 0, 2, 3, 4))->place, (ReceiverPlace{2, 3, 4}));
  auto placedEnd = ParseHeader(endOf(7, 100, 2, 33));
  EXPECT_EQ(std::tuple(placedEnd->framesSent, placedEnd->receiverIndex, placedEnd->receiverFramesSent, placedEnd->flaw),
            std::tuple(100, 2, 33, std::string()));

  auto counted = ParseHeader(end(7, 100, "2"));
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->kind, Header::Kind::kEndOfSeries);
  EXPECT_EQ(std::tuple(counted->seriesId, counted->framesSent, counted->framesLost, counted->flaw),
            std::tuple(7, 100, 2, std::string()));
  // Null reads the same as a missing count: there is no number, and it is no flaw.
  EXPECT_EQ(ParseHeader(end(7, 100, "null"))->framesLost, std::nullopt);
  EXPECT_EQ(ParseHeader(kEnd)->framesSent, std::nullopt);
  // The flaw costs just the bad member: the count of sent frames before it is kept, so the
  // recorder can still use it.
  auto negative = ParseHeader(end(7, 100, "-1"));
  EXPECT_EQ(std::tuple(negative->framesSent, negative->framesLost, negative->flaw),
            std::tuple(100, std::nullopt, std::string("frames_lost is negative: -1")));
}

}  // namespace
}  // namespace lumrake::record
