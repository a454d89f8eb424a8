// The recorder fed message by message: file names, the checks on what
// arrives, and what the user is told.
#include "record/recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

std::string header(std::int64_t n, std::int64_t width = 4, std::int64_t height = 2, std::string encoding = "Mono16",
                   bool lz4 = false, std::string detectorExtra = "") {
  return fmt::format(
      R"({{"frame_number":{},"image_meta":{{"height":{},"lz4_compression":{},"timestamp_clock":{},)"
      R"("timestamp_system":{},"width":{}}},"receiver_config":{{"run":7}},"detector_config":{{"PixelEncoding":"{}"{}}},)"
      R"("user_image_appendix":"note"}})",
      n, height, lz4, n * 10, 1000 + n, width, encoding, detectorExtra);
}

const std::string kEnd = R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}})";
const std::string kHeartbeat = R"({"time":1,"type":"heartbeat","version":1})";

Bytes frame(std::int64_t n, std::size_t bytes = 16) {
  Bytes b(bytes);
  for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(n * 16 + i);
  return b;
}

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumrake-recorder-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    options_.dir = dir_;
  }
  ~RecorderTest() override { std::filesystem::remove_all(dir_); }

  Recorder& recorder() {
    if (!recorder_) recorder_ = std::make_unique<Recorder>(options_, out_, err_);
    return *recorder_;
  }

  base::Error send(const std::string& head, const Bytes& data = {}) {
    const std::span<const std::uint8_t> parts[2] = {{reinterpret_cast<const std::uint8_t*>(head.data()), head.size()},
                                                    data};
    return recorder().Handle(parts, now_);
  }
  void sendOk(const std::string& head, const Bytes& data = {}) { ASSERT_TRUE(send(head, data).ok()); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }
  std::vector<std::string> lines(const std::ostringstream& s) const {
    std::vector<std::string> out;
    std::istringstream in(s.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string dir_;
  RecorderOptions options_;
  std::ostringstream out_, err_;
  Clock::time_point now_ = Clock::now();
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(RecorderTest, OneFilePerSeriesNumberedPastEveryExistingFile) {
  for (const char* existing : {"series_000004.incomplete.h5", "series_7x.h5", "other_000009.h5", "series_.h5"}) {
    std::ofstream(path(existing)) << "keep";
  }
  for (int series = 0; series < 2; ++series) {
    for (int n = 1; n <= 3; ++n) sendOk(header(n), frame(n + series));
    // Under the temporary name until the end arrives.
    EXPECT_TRUE(std::filesystem::exists(path(fmt::format("series_00000{}.h5.part", 5 + series))));
    sendOk(kEnd);
  }
  EXPECT_THAT(names(), ElementsAre("other_000009.h5", "series_.h5", "series_000004.incomplete.h5", "series_000005.h5",
                                   "series_000006.h5", "series_7x.h5"));
  EXPECT_EQ(std::ifstream(path("series_000004.incomplete.h5")).rdbuf()->sgetc(), 'k');
  EXPECT_EQ(recorder().seriesEnded(), 2);
  EXPECT_EQ(recorder().seriesIncomplete(), 0);
  EXPECT_EQ(err_.str(), "");
  auto summaries = lines(out_);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_THAT(summaries[0], StartsWith("series_000005.h5: 3 frames (1..3), 4x2 Mono16, 0.0 MB at "));
  EXPECT_THAT(summaries[0], testing::EndsWith(", ratio 1.00, complete"));

  testutil::Reader r(path("series_000006.h5"));
  EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAre(1, 2, 3));
  EXPECT_THAT(r.ints("/entry/instrument/detector/timestamp_clock"), ElementsAre(10, 20, 30));
  EXPECT_THAT(r.ints("/entry/instrument/detector/timestamp_system"), ElementsAre(1001, 1002, 1003));
  auto pixels = r.read<std::uint16_t>("/entry/data/data", H5T_NATIVE_UINT16);
  Bytes third = frame(4);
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
  bool onePart = false;
};

TEST_F(RecorderTest, ProblemsAreReportedAndRecorded) {
  const std::string fixed5 = R"(,"CycleMode":"Fixed","FrameCount":5)";
  struct Case {
    const char* label;
    std::vector<Message> messages;
    std::vector<std::string> reported;  // lines on err, each a prefix
    std::vector<std::int64_t> stored;   // frame numbers in the file
    std::string end;                    // the end record
  };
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
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    recorder_.reset();
    err_.str("");
    out_.str("");
    for (const Message& m : c.messages) {
      if (m.onePart) {
        const std::span<const std::uint8_t> part[1] = {
            {reinterpret_cast<const std::uint8_t*>(m.head.data()), m.head.size()}};
        ASSERT_TRUE(recorder().Handle(part, now_).ok());
      } else {
        sendOk(m.head, m.data);
      }
    }
    auto reported = lines(err_);
    ASSERT_EQ(reported.size(), c.reported.size()) << err_.str();
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_THAT(reported[i], StartsWith(c.reported[i]));
    EXPECT_THAT(names(), ElementsAre("series_000001.incomplete.h5"));
    EXPECT_EQ(recorder().seriesIncomplete(), 1);
    testutil::Reader r(path("series_000001.incomplete.h5"));
    EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAreArray(c.stored));
    EXPECT_THAT(r.text("/entry/end"), StartsWith(c.end));
    EXPECT_EQ(r.texts("/entry/problems").size(), c.reported.size());
    auto summary = lines(out_);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_THAT(summary[0], StartsWith(fmt::format("series_000001.incomplete.h5: {} frames", c.stored.size())));
    EXPECT_THAT(summary[0], HasSubstr(", incomplete: "));
  }
}

TEST_F(RecorderTest, SeriesCutShortKeepWhatArrived) {
  options_.timeout = std::chrono::seconds(60);
  sendOk(header(1), frame(1));
  EXPECT_TRUE(recorder().Tick(now_ + std::chrono::seconds(59)).ok());
  // A heartbeat counts as a message.
  now_ += std::chrono::seconds(50);
  sendOk(kHeartbeat);
  EXPECT_TRUE(recorder().Tick(now_ + std::chrono::seconds(59)).ok());
  EXPECT_TRUE(recorder().seriesOpen());
  EXPECT_TRUE(recorder().Tick(now_ + std::chrono::seconds(60)).ok());
  EXPECT_FALSE(recorder().seriesOpen());
  EXPECT_EQ(err_.str(), "series_000001: cut short: no message for 60 s\n");

  // A first frame while a series is open starts the next file.
  sendOk(header(1), frame(1));
  sendOk(header(2), frame(2));
  sendOk(header(1), frame(1));
  EXPECT_THAT(lines(err_), ElementsAre("series_000001: cut short: no message for 60 s",
                                       "series_000002: cut short: a new series began after frame 2"));
  // As the command does on SIGINT.
  ASSERT_TRUE(recorder().CutShort("stopped by SIGINT").ok());
  EXPECT_THAT(names(),
              ElementsAre("series_000001.incomplete.h5", "series_000002.incomplete.h5", "series_000003.incomplete.h5"));
  testutil::Reader r(path("series_000003.incomplete.h5"));
  EXPECT_EQ(r.text("/entry/end"), "incomplete: stopped by SIGINT");
  EXPECT_THAT(r.ints("/entry/data/frame_number"), ElementsAre(1));
  EXPECT_EQ(recorder().seriesEnded(), 3);
  EXPECT_EQ(recorder().seriesIncomplete(), 3);
}

TEST_F(RecorderTest, UnrecordableEncodingSkipsTheSeries) {
  sendOk(header(1, 4, 2, "Mono12Packed"), frame(1, 12));
  sendOk(header(2, 4, 2, "Mono12Packed"), frame(2, 12));
  sendOk(kEnd);
  EXPECT_EQ(err_.str(),
            "frame 1: pixel encoding Mono12Packed cannot be recorded (Mono12, Mono16 or Mono32 only); skipping the "
            "series\n");
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(recorder().seriesEnded(), 1);
  EXPECT_EQ(recorder().seriesIncomplete(), 1);
  // An end without frames is a series too, with no file.
  sendOk(kEnd);
  EXPECT_EQ(out_.str(), "a series ended without frames; no file written\n");
  EXPECT_EQ(recorder().seriesEnded(), 2);
  sendOk(header(1, 4, 2, "Mono12"), frame(1));
  sendOk(kEnd);
  EXPECT_THAT(names(), ElementsAre("series_000001.h5"));
}

TEST_F(RecorderTest, AFileThatCannotBeCreatedEndsRecording) {
  options_.dir = path("gone");
  base::Error err = send(header(1), frame(1));
  EXPECT_THAT(err.message(), StartsWith("could not list " + path("gone") + ": "));
  EXPECT_FALSE(recorder().seriesOpen());

  // A folder where nobody, not even root, can create a file.
  recorder_.reset();
  options_.dir = "/proc";
  err = send(header(1), frame(1));
  EXPECT_THAT(err.message(), StartsWith("could not create /proc/series_000001.h5.part: "));
  EXPECT_FALSE(recorder().seriesOpen());
}

TEST_F(RecorderTest, CompressedFramesAndProgressLine) {
  options_.progress = true;
  options_.summaries = false;
  const std::int64_t width = 64, height = 32;
  Bytes raw(width * height * 4);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i % 7);
  auto packed = bitshuffle::CompressLZ4(raw, 4, 0);
  ASSERT_TRUE(packed);
  sendOk(header(1, width, height, "Mono32", true), *packed);
  EXPECT_EQ(err_.str(), "\r\x1b[K" + path("series_000001.h5.part") + ": 1 frames, 0.0 MB/s, ratio " +
                            fmt::format("{:.2f}", double(raw.size()) / double(packed->size() + 12)));
  sendOk(kEnd);
  // The line is cleared before the next output; no summary with summaries off.
  EXPECT_THAT(err_.str(), testing::EndsWith("\r\x1b[K"));
  EXPECT_EQ(out_.str(), "");
  testutil::Reader r(path("series_000001.h5"));
  auto pixels = r.read<std::uint32_t>("/entry/data/data", H5T_NATIVE_UINT32);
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
  const Case cases[] = {{1, 0, {}}, {3, 0, {1, 2}}, {3, 4, {1, 2}}, {3, 5, {1, 2, 3}}, {5, 0, {1, 2, 3, 4}}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames, idle " << c.idleSeconds << " s");
    options_.prefix = fmt::format("case{}", ++i);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::int64_t n = 1; n <= c.frames; ++n) {
        if (!send(header(n), frame(n)).ok()) ::_exit(2);
      }
      if (!recorder().Tick(now_ + std::chrono::seconds(c.idleSeconds)).ok()) ::_exit(3);
      ::_exit(0);  // as if killed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    testutil::Reader r(path(options_.prefix + "_000001.h5.part"), /*swmr=*/true);
    EXPECT_EQ(r.ints("/entry/data/frame_number"), c.kept);
    EXPECT_EQ(r.dims("/entry/data/data").front(), c.kept.size());
  }
}

// A frame number at the top of the range, then one below it: no overflow.
TEST_F(RecorderTest, FrameNumbersAtTheTopOfTheRange) {
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  sendOk(header(1), frame(1));
  std::string top = header(2);  // its timestamps would overflow with kTop
  top.replace(top.find(R"("frame_number":2)"), 16, fmt::format(R"("frame_number":{})", kTop));
  sendOk(top, frame(2));
  sendOk(header(3), frame(3));
  sendOk(kEnd);
  EXPECT_THAT(lines(err_),
              ElementsAre("series_000001: frame 9223372036854775807: frames 2..9223372036854775806 missing",
                          "series_000001: frame 3: arrived after frame 9223372036854775807"));
}

TEST_F(RecorderTest, ProblemsAreBoundedInSizeAndNumberOfBytes) {
  sendOk(header(1), frame(1));
  const std::string huge = R"({"frame_number":")" + std::string(1 << 20, 'x') + "\"}";
  const std::string large = R"({"frame_number":")" + std::string(4096, 'x') + "\"}";
  sendOk(huge);
  for (int i = 0; i < 400; ++i) sendOk(large);
  const std::string tooLong(kMaxHeaderBytes + 1, ' ');
  sendOk(tooLong);
  sendOk(kEnd);
  EXPECT_LT(err_.str().size(), kMaxProblemsBytes + 20000);
  EXPECT_EQ(lines(err_).back(), "series_000001: more problems; only their number is kept");
  testutil::Reader r(path("series_000001.incomplete.h5"));
  auto problems = r.texts("/entry/problems");
  std::size_t bytes = 0;
  for (const auto& p : problems) {
    EXPECT_LE(p.size(), kMaxProblemBytes + 20) << p;
    bytes += p.size();
  }
  EXPECT_LE(bytes, kMaxProblemsBytes + 100);
  EXPECT_THAT(problems.front(), StartsWith("malformed message after frame 1: frame_number is not an integer: \"xxxx"));
  EXPECT_THAT(problems.back(), ::testing::MatchesRegex("and [0-9]+ more problems"));
}

TEST(ProblemTextTest, EscapesAndCuts) {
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
  const DetectorFields d = ReadDetectorFields(*config);
  EXPECT_EQ(d.xPixelSize, 6.5);
  EXPECT_EQ(d.yPixelSize, 7.25);
  EXPECT_EQ(d.countTime, 0.01);
  EXPECT_EQ(d.frameTime, 0.05);
  EXPECT_EQ(d.description, "Simulated sCMOS");
  EXPECT_EQ(d.serialNumber, "SIM-0000");
  EXPECT_EQ(d.bitDepthReadout, 12);

  auto odd = base::ParseFirstValue(R"({"PixelWidth":"6.5","FrameRate":0,"BitDepth":"many","CameraModel":3})");
  ASSERT_TRUE(odd);
  const DetectorFields none = ReadDetectorFields(*odd);
  EXPECT_FALSE(none.xPixelSize || none.yPixelSize || none.countTime || none.frameTime || none.description ||
               none.serialNumber || none.bitDepthReadout);
}

TEST(ParseHeaderTest, KindsAndWhatIsWrong) {
  auto frame = ParseHeader(header(3, 4, 2, "Mono32", true, R"(,"CycleMode":"Fixed","FrameCount":9)"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Header::Kind::kFrame);
  EXPECT_EQ(std::tuple(frame->frameNumber, frame->width, frame->height, frame->compressed, frame->timestampClock,
                       frame->timestampSystem, frame->encoding, frame->fixedFrameCount),
            std::tuple(3, 4, 2, true, 30, 1003, std::string("Mono32"), 9));
  EXPECT_EQ(ParseHeader(kEnd)->kind, Header::Kind::kEndOfSeries);
  EXPECT_EQ(ParseHeader(kHeartbeat)->kind, Header::Kind::kHeartbeat);
  EXPECT_EQ(
      ParseHeader(header(1, 4, 2, "Mono16", false, R"(,"CycleMode":"Continuous","FrameCount":9)"))->fixedFrameCount, 0);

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
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), message);
  }
  EXPECT_THAT(ParseHeader("").error().message(), StartsWith("header is not JSON: "));
}

}  // namespace
}  // namespace lumrake::record
