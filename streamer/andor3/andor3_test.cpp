// The controller's states and acquisition loop against the simulated camera.
#include "streamer/andor3/andor3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "bitshuffle/lz4.hpp"
#include "streamer/andor3/andor3sdk/errors.hpp"
#include "streamer/andor3/controller_test_util.hpp"
#include "testsupport/camera_errors.hpp"

namespace lumrake::andor3 {
namespace {

using namespace controller_test;
using base::Json;

using testsupport::Comm;

class ControllerTest : public ControllerFixture {};

// The prefix of a frame header up to the camera clock, which varies.
std::string headerStart(int frameNumber, bool lz4) {
  return fmt::format(R"({{"frame_number":{},"image_meta":{{"height":32,"lz4_compression":{},"timestamp_clock":)",
                     frameNumber, lz4);
}

TEST_F(ControllerTest, FixedSeriesDeliversFramesThenEndOfSeries) {
  OpenWith(kSim);
  ConfigureSeries(3);
  ASSERT_OK(controller->SetUserImageAppendix("run <7> & more"));
  const auto messages = ArmAndCollect();
  EXPECT_EQ(StateError(), "");
  ASSERT_EQ(messages.size(), 4u);
  std::uint32_t lastCameraFrame = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    const auto& m = messages[i];
    EXPECT_TRUE(m.header.starts_with(headerStart(i + 1, false))) << m.header;
    EXPECT_TRUE(m.header.ends_with(R"(,"user_image_appendix":"run \u003c7\u003e \u0026 more"})")) << m.header;
    const Json header = Json::parse(m.header);
    std::vector<std::string> keys;
    for (const auto& [k, v] : header.items()) keys.push_back(k);
    EXPECT_EQ(header["image_meta"]["width"], 64);
    EXPECT_TRUE(header["receiver_config"].is_null());
    EXPECT_EQ(header["detector_config"]["FrameCount"], 3);
    EXPECT_EQ(header["detector_config"]["AOIStride"], 144);
    // The padding is gone: 64 pixels of 2 bytes per row, rows back to back.
    ASSERT_EQ(m.data.size(), 64u * 32u * 2u);
    const std::uint32_t n = MatchFrame(m.data, kWidth, kHeight, lastCameraFrame + 1, 2);
    EXPECT_NE(n, 0u) << "data is not a simulator frame";
    lastCameraFrame = n;
  }
  // The configuration's JSON is written once, not for every frame.
  EXPECT_NE(messages[0].detectorPiece, nullptr);
  EXPECT_EQ(messages[1].detectorPiece, messages[0].detectorPiece);
  EXPECT_EQ(messages[2].detectorPiece, messages[0].detectorPiece);
  EXPECT_EQ(messages[2].receiverPiece, messages[0].receiverPiece);
  EXPECT_EQ(messages[3].header, R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}})");
  EXPECT_TRUE(messages[3].data.empty());

  const int running = log.IndexOf("state transition: IDLE -> RUNNING");
  const int reached = log.IndexOf("frame count (3) reached, stopping");
  const int idle = log.IndexOf("state transition: RUNNING -> IDLE");
  EXPECT_GE(running, 0);
  EXPECT_GT(reached, running);
  EXPECT_GT(idle, reached);
}

TEST_F(ControllerTest, HeaderCarriesTheReceiverObjectOfTheConfiguration) {
  OpenWith(kSim);
  types::Config config;
  config.receiverConfig = Json::parse(R"({"path":"/data/<run>","b":1})");
  config.detectorConfig =
      Features({{"ExposureTime", Json(0.0001)}, {"FrameRate", Json(2000.0)}, {"FrameCount", Json(1.0)}});
  ASSERT_OK(controller->Configure(config));
  const auto messages = ArmAndCollect();
  ASSERT_EQ(messages.size(), 2u);
  const std::string& h = messages[0].header;
  // Members in order; no appendix member when the appendix is empty.
  const auto receiver =
      h.find(R"(,"width":64},"receiver_config":{"b":1,"path":"/data/\u003crun\u003e"},"detector_config":{)");
  EXPECT_NE(receiver, std::string::npos) << h;
  EXPECT_EQ(h.find("user_image_appendix"), std::string::npos);
  EXPECT_TRUE(h.ends_with("}}")) << h;
}

TEST_F(ControllerTest, ConfigurationWhileRunningRefreshesTheHeaders) {
  OpenWith(kSim);
  ConfigureSeries(0, false, {{"CycleMode", Json("Continuous")}, {"TriggerMode", Json("Software")}});
  ASSERT_OK(controller->Arm());
  ASSERT_OK(controller->RunCommands({"SoftwareTrigger"}));
  ASSERT_TRUE(Eventually([&] { return sender->Count() == 1; }));
  // The camera clock moves on, so every fresh snapshot differs.
  auto fresh = controller->Configuration();
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_OK(controller->RunCommands({"SoftwareTrigger"}));
  ASSERT_TRUE(Eventually([&] { return sender->Count() == 2; }));
  ASSERT_OK(controller->Stop());

  const auto messages = sender->Messages();
  const Json first = Json::parse(messages[0].header)["detector_config"];
  const Json second = Json::parse(messages[1].header)["detector_config"];
  EXPECT_NE(first["TimestampClock"], second["TimestampClock"]);
  EXPECT_EQ(second["TimestampClock"], *fresh->detectorConfig.Get("TimestampClock"));
}

// A frame's data are its rows and nothing else: not the row padding, not the
// metadata blocks a camera appends after the rows.
TEST_F(ControllerTest, FrameIsExactlyItsRows) {
  struct Case {
    const char* label;
    std::string options;
    bool metadata;
  };
  const Case cases[] = {
      {"unpadded", "width=64,height=32", false},
      {"unpadded with metadata", "width=64,height=32", true},
      {"padded with metadata", kSim, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    controller = std::make_shared<Controller>(sender);
    sender->Clear();
    OpenWith(c.options);
    ConfigureSeries(2, false, {{"MetadataEnable", Json(c.metadata)}});
    const auto messages = ArmAndCollect();
    ASSERT_EQ(messages.size(), 3u);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(messages[i].data.size(), std::size_t{kWidth * kHeight * 2});
    EXPECT_FRAMES_IN_ORDER(messages, 2);
  }
}

TEST_F(ControllerTest, CompressedFramesDecodeToThePixels) {
  struct Case {
    const char* encoding;
    int bytesPerPixel;
  };
  for (const Case c : {Case{"Mono16", 2}, Case{"Mono32", 4}, Case{"Mono12", 2}}) {
    SCOPED_TRACE(c.encoding);
    sender->Clear();
    OpenWith(kSim);
    ConfigureSeries(2, /*lz4=*/true, {{"PixelEncoding", Json(c.encoding)}});
    const auto messages = ArmAndCollect();
    ASSERT_EQ(messages.size(), 3u);
    std::uint32_t n = 0;
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(messages[i].header.starts_with(headerStart(i + 1, true))) << messages[i].header;
      auto raw = bitshuffle::DecompressLZ4(messages[i].data, c.bytesPerPixel, kWidth * kHeight);
      ASSERT_TRUE(raw) << raw.error().message();
      n = MatchFrame(*raw, kWidth, kHeight, n + 1, c.bytesPerPixel);
      EXPECT_NE(n, 0u);
    }
    EXPECT_TRUE(log.Contains(fmt::format(
        "Raw: {}, Compressed: {}, Rate: {:.2f}%", kWidth * kHeight * c.bytesPerPixel, messages[1].data.size(),
        (1.0 - static_cast<double>(messages[1].data.size()) / double(kWidth * kHeight * c.bytesPerPixel)) * 100)));
  }
}

TEST_F(ControllerTest, StatisticsLineFromTheSecondFrame) {
  // A buffer for every frame: however late the loop runs, the camera loses
  // none of them, and each of the three reaches the statistics.
  controller = std::make_shared<Controller>(sender, ControllerOptions{.cameraBuffers = 3});
  OpenWith(kSim);
  ConfigureSeries(3);
  ArmAndCollect();
  std::vector<std::string> stats;
  for (const auto& l : log.Lines()) {
    if (l.find(". frame    last") != std::string::npos) stats.push_back(l);
  }
  ASSERT_EQ(stats.size(), 2u);
  const std::regex line(
      R"(    ([12])\. frame    last        1 min        1, ave        1, max        1 \| times    last *(\d+) min *(\d+), ave *(\d+), max *(\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stats[0], m, line)) << stats[0];
  EXPECT_EQ(m[1], "1");
  // One difference so far: every column shows it.
  EXPECT_EQ(m[2], m[3]);
  EXPECT_EQ(m[2], m[4]);
  EXPECT_EQ(m[2], m[5]);
  ASSERT_TRUE(std::regex_match(stats[1], m, line)) << stats[1];
  EXPECT_EQ(m[1], "2");

  // A second acquisition restarts the counter. The state follows the
  // end-of-series message.
  ASSERT_TRUE(WaitState("IDLE"));
  log.Clear();
  ASSERT_OK(controller->Arm());
  ASSERT_TRUE(sender->WaitEndOfSeries(2));
  int counterOne = 0;
  for (const auto& l : log.Lines()) counterOne += l.starts_with("    1. frame ");
  EXPECT_EQ(counterOne, 1);
}

TEST_F(ControllerTest, StateTable) {
  OpenWith(kSim);
  // Software triggering: an acquisition that runs until it is stopped.
  ConfigureSeries(0, false, {{"TriggerMode", Json("Software")}});
  log.Clear();

  EXPECT_OK(controller->Stop());
  EXPECT_OK(controller->Reset());
  EXPECT_TRUE(log.Lines().empty()) << "IDLE Stop and Reset log nothing";

  ASSERT_OK(controller->Arm());
  EXPECT_EQ(controller->State(), std::make_pair(std::string("RUNNING"), std::string()));
  EXPECT_ERROR(controller->Arm(), "already running");
  EXPECT_ERROR(controller->Reset(), "cannot Reset a non-existing error");
  EXPECT_ERROR(controller->Configure({}), "cannot configure while running");
  // Commands and the appendix work in every state.
  EXPECT_OK(controller->RunCommands({"SoftwareTrigger"}));
  EXPECT_OK(controller->SetUserImageAppendix("x"));

  log.Clear();
  ASSERT_OK(controller->Stop());
  EXPECT_EQ(StateName(), "IDLE");
  const int writing = log.IndexOf("-- writing to stop chan");
  const int trying = log.IndexOf("-- trying to read from done chan");
  const int stopped = log.IndexOf("stopped by stopChan");
  const int successful = log.IndexOf("-- reading from done chan successful");
  const int idle = log.IndexOf("state transition: RUNNING -> IDLE");
  EXPECT_GE(writing, 0);
  EXPECT_GT(trying, writing);
  EXPECT_GT(stopped, writing);
  EXPECT_GT(successful, trying);
  EXPECT_GT(idle, stopped);
  // Stop answers once the loop has ended: after the state is IDLE again.
  EXPECT_GT(successful, idle);
  ASSERT_TRUE(sender->WaitEndOfSeries(1));
  EXPECT_EQ(sender->EndOfSeriesCount(), 1);
  EXPECT_OK(controller->Stop());  // a second Stop finds IDLE

  // Into ERROR: the receiver leaves while no frames come.
  auto summaries = [&] {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.starts_with("acquisition ended: ");
    return n;
  };
  const int summariesBefore = summaries();
  ASSERT_OK(controller->Arm());
  sender->SetNotReady(base::Error::New("0 receiver connected, must be 1 and only 1"));
  ASSERT_TRUE(WaitState("ERROR"));
  EXPECT_EQ(StateError(), "0 receiver connected, must be 1 and only 1");
  EXPECT_TRUE(log.Contains("receiver disconnected: 0 receiver connected, must be 1 and only 1"));
  EXPECT_TRUE(log.Contains("state transition: RUNNING -> ERROR (0 receiver connected, must be 1 and only 1)"));
  sender->SetNotReady({});

  EXPECT_ERROR(controller->Arm(), "state is in error");
  EXPECT_ERROR(controller->Stop(), "in error state, must call Reset");
  EXPECT_ERROR(controller->Configure({}), "cannot configure while in error");
  EXPECT_EQ(StateName(), "ERROR");

  // ERROR shows before the failed acquisition's clean-up ends; let it end,
  // so that the lines below are the Reset's alone.
  ASSERT_TRUE(Eventually([&] { return summaries() == summariesBefore + 1; }));
  log.Clear();
  ASSERT_OK(controller->Reset());
  EXPECT_EQ(controller->State(), std::make_pair(std::string("IDLE"), std::string()));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"state transition: ERROR -> IDLE"});
  EXPECT_OK(controller->Configure({}));  // configurable again
}

TEST_F(ControllerTest, UnopenedControllerRefusesCameraOperations) {
  EXPECT_ERROR(controller->Configuration(), "andor3 not opened");
  EXPECT_ERROR(controller->Configure({}), "andor3 not opened");
  EXPECT_ERROR(controller->RunCommands({"SoftwareTrigger"}), "andor3 not opened");
  EXPECT_ERROR(controller->Arm(), "andor3 not opened");
  EXPECT_EQ(controller->State(), std::make_pair(std::string("IDLE"), std::string()));
  EXPECT_OK(controller->Stop());
  EXPECT_OK(controller->Reset());
}

TEST_F(ControllerTest, OpenFailures) {
  struct Case {
    const char* options;
    std::string want;
  };
  const Case cases[] = {
      {"cameras=0", "no device present (device count: 0)"},
      {"fault=Open@1=38", "could not open handle to Andor SDK: " + andor3sdk::ErrDeviceInUse.message()},
      {"fault=GetString:CameraModel@1=17", "could not get model of camera: " + Comm()},
      {"fault=GetInt:FrameCount@1=17", "could not read metadata: could not read feature FrameCount: " + Comm()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto fresh = std::make_shared<Controller>(sender);
    ASSERT_OK(simcam::ResetForTest(c.options));
    EXPECT_EQ(fresh->Open().message(), c.want);
  }
}

TEST_F(ControllerTest, ArmRefusals) {
  struct Case {
    const char* label;
    std::string options;
    std::vector<std::pair<std::string, Json>> features;
    std::string notReady;
    std::string want;
  };
  const Case cases[] = {
      {"no receiver",
       kSim,
       {},
       "0 receiver connected, must be 1 and only 1",
       "could not arm: 0 receiver connected, must be 1 and only 1"},
      {"packed pixels",
       kSim,
       {{"PixelEncoding", Json("Mono12Packed")}},
       "",
       "pixel encoding 'Mono12Packed' is not allowed (not tested and verified)"},
      {"encoding unreadable",
       std::string(kSim) + ",fault=GetEnumIndex:PixelEncoding@3=17",
       {},
       "",
       "could not get PixelEncoding: " + Comm()},
      // Open and Configure read AOIStride once each; the third read is Arm's.
      {"geometry unreadable",
       std::string(kSim) + ",fault=GetInt:AOIStride@3=17",
       {},
       "",
       "could not get AOIStride: " + Comm()},
      {"bytes per pixel unreadable",
       std::string(kSim) + ",fault=GetFloat:BytesPerPixel@3=17",
       {},
       "",
       "could not get BytesPerPixel: " + Comm()},
      {"area of interest narrower",
       kSim,
       {{"AOIWidth", Json(32.0)}},
       "",
       "area of interest 32x32 differs from the sensor 64x32; only full-sensor frames can be streamed"},
      {"binned",
       kSim,
       {{"AOIBinning", Json("2x2")}},
       "",
       "area of interest 32x16 differs from the sensor 64x32; only full-sensor frames can be streamed"},
      {"start refused",
       std::string(kSim) + ",fault=Command:AcquisitionStart@1=17",
       {},
       "",
       "could not command detector to start acquisition: " + Comm()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    controller = std::make_shared<Controller>(sender);
    sender->Clear();
    OpenWith(c.options);
    ConfigureSeries(3, false, c.features);
    sender->SetNotReady(c.notReady.empty() ? base::Error() : base::Error::New(c.notReady));
    log.Clear();
    EXPECT_EQ(controller->Arm().message(), c.want);
    sender->SetNotReady({});
    EXPECT_EQ(StateName(), "IDLE");
    EXPECT_FALSE(log.Contains("state transition: IDLE -> RUNNING"));
    EXPECT_TRUE(sender->Messages().empty());
  }
}

// Failures inside the loop end the acquisition in ERROR with the failure as
// the state's error, after the clean-up sent the end-of-series message.
TEST_F(ControllerTest, LoopFailuresEndInError) {
  struct Case {
    const char* label;
    std::string options;
    int failSend;  // the fake sender fails from this send on (0: never)
    std::string want;
    std::string logged;
    int framesBefore;  // frame messages delivered before the failure
  };
  const Case cases[] = {
      {"camera wait fails", std::string(kSim) + ",fault=WaitBuffer@2=17", 0, Comm(),
       "unexpected error when waiting for data: " + Comm(), 1},
      // Arm lends every buffer; the next queue call gives the first frame's
      // back once the stream has let go of it, after the frame went out.
      {"buffer not re-queued", std::string(kSim) + fmt::format(",fault=QueueBuffer@{}=17", DefaultLent() + 1), 0,
       Comm(), "unexpected error when waiting for data: " + Comm(), 1},
      // Open and Configure read the frequency once each; every frame's read fails.
      {"camera clock unreadable", std::string(kSim) + ",fault=GetInt:TimestampClockFrequency@3+=2", 0,
       "could not send message: " + andor3sdk::ErrNotImplemented.message(),
       "error when sending message: could not send message: " + andor3sdk::ErrNotImplemented.message(), 0},
      {"send fails", kSim, 2, "sender could not send frame message: connection lost",
       "error when sending message: sender could not send frame message: connection lost", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // No wait times out before its frame arrives, however late the camera
    // runs: the n-th wait is the one that returns the n-th frame.
    controller = std::make_shared<Controller>(sender, ControllerOptions{.timeout = std::chrono::seconds(30)});
    sender->Clear();
    sender->FailFrom(0, {});
    OpenWith(c.options);
    ConfigureSeries(3);
    if (c.failSend) sender->FailFrom(c.failSend, base::Error::New("connection lost"));
    log.Clear();
    ASSERT_OK(controller->Arm());
    ASSERT_TRUE(WaitState("ERROR"));
    EXPECT_EQ(StateError(), c.want);
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_TRUE(log.Contains("state transition: RUNNING -> ERROR (" + c.want + ")"));
    // The clean-up sends the end-of-series message, unless sending is what failed.
    if (c.failSend) {
      EXPECT_TRUE(Eventually([&] {
        return log.Contains("could not send close message: sender could not send close message: connection lost");
      }));
      sender->FailFrom(0, {});
    } else {
      EXPECT_TRUE(sender->WaitEndOfSeries(1));
    }
    const auto messages = sender->Messages();
    int frames = 0;
    for (const auto& m : messages) frames += !m.endOfSeries();
    EXPECT_EQ(frames, c.framesBefore);

    ASSERT_OK(controller->Reset());
    EXPECT_EQ(controller->State(), std::make_pair(std::string("IDLE"), std::string()));
  }
}

// A second acquisition after a failed start gets its frames from its own
// buffers: the failed Arm withdrew the ones it had lent.
TEST_F(ControllerTest, FailedStartWithdrawsItsBuffers) {
  struct Case {
    const char* label;
    const char* faults;
    std::string want;
  };
  const Case cases[] = {
      {"start refused", "fault=Command:AcquisitionStart@1=17",
       "could not command detector to start acquisition: " + Comm()},
      {"first buffer refused", "fault=QueueBuffer@1=16",
       "could not queue frame buffer: " + andor3sdk::ErrInvalidAlignment.message()},
      {"second buffer refused", "fault=QueueBuffer@2=15",
       "could not queue frame buffer: " + andor3sdk::ErrInvalidSize.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    controller = std::make_shared<Controller>(sender);
    sender->Clear();
    OpenWith(std::string(kSim) + "," + c.faults);
    ConfigureSeries(3);
    log.Clear();
    ASSERT_EQ(controller->Arm().message(), c.want);
    EXPECT_EQ(StateName(), "IDLE");
    EXPECT_TRUE(sender->Messages().empty());
    for (const auto& l : log.Lines()) EXPECT_FALSE(l.starts_with("could not flush")) << l;

    const auto messages = ArmAndCollect();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_FRAMES_IN_ORDER(messages, 3);
  }
}

// The clean-up makes sure the camera stopped. A stop that fails once is
// retried; one that keeps failing ends in ERROR, and after a Reset the next
// Arm stops the camera before it starts again.
TEST_F(ControllerTest, FailedCameraStopIsRetriedThenReported) {
  struct Case {
    const char* label;
    const char* faults;  // of "AcquisitionStop", counted from the first clean-up
    std::string want;    // the state's error after Stop; empty: IDLE
  };
  const Case cases[] = {
      {"fails once", "fault=Command:AcquisitionStop@1=17", ""},
      {"fails three times",
       "fault=Command:AcquisitionStop@1=17,fault=Command:AcquisitionStop@2=17,fault=Command:AcquisitionStop@3=17",
       "camera still acquiring after 3 attempts to stop it: " + Comm()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    controller = std::make_shared<Controller>(sender);
    sender->Clear();
    OpenWith(std::string(kSim) + "," + c.faults);
    ConfigureSeries(0, false, {{"CycleMode", Json("Continuous")}});
    log.Clear();
    ASSERT_OK(controller->Arm());
    ASSERT_TRUE(Eventually([&] { return sender->Count() >= 2; }));
    ASSERT_OK(controller->Stop());
    EXPECT_TRUE(log.Contains("attempt 1 of 3 to stop the camera failed: " + Comm()));
    EXPECT_EQ(sender->EndOfSeriesCount(), 1);
    if (c.want.empty()) {
      EXPECT_EQ(StateName(), "IDLE");
      continue;
    }
    EXPECT_EQ(controller->State(), std::make_pair(std::string("ERROR"), c.want));
    EXPECT_TRUE(log.Contains("could not stop the camera: " + c.want));

    ASSERT_OK(controller->Reset());
    sender->Clear();
    ASSERT_OK(controller->Arm());
    EXPECT_TRUE(log.Contains("camera still acquiring from an earlier acquisition, stopping it"));
    ASSERT_TRUE(Eventually([&] { return sender->Count() >= 3; }));
    ASSERT_OK(controller->Stop());
    EXPECT_EQ(StateName(), "IDLE");
    EXPECT_FRAMES_IN_ORDER(sender->Messages(), 2);
  }
}

// A stop request reaches a loop whose send is waiting for the receiver: the
// send is given up, the frame is not delivered, and the acquisition ends as
// stopped.
TEST_F(ControllerTest, StopTakesASendThatWaits) {
  OpenWith(kSim);
  ConfigureSeries(0, false, {{"CycleMode", Json("Continuous")}});
  sender->Hold();
  ASSERT_OK(controller->Arm());
  ASSERT_TRUE(sender->WaitEntered(1));
  std::thread stop([&] { EXPECT_OK(controller->Stop()); });
  ASSERT_TRUE(sender->WaitAbandoned(1));
  // The end-of-series message has no stop to honour: it waits for the release.
  sender->Release();
  stop.join();
  EXPECT_EQ(StateName(), "IDLE");
  EXPECT_TRUE(log.Contains("stopped by stopChan"));
  const auto messages = sender->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].endOfSeries());
}

// Buffers whose withdrawal failed stay alive until a later flush succeeds.
TEST_F(ControllerTest, BuffersKeptWhileTheCameraMayWriteThem) {
  struct Case {
    const char* label;
    const char* faults;
    bool firstArmFails;
    int kept;  // buffers with the camera when the flush fails
  };
  const Case cases[] = {
      // Frame 1's buffer went back to the camera before frame 2's wait;
      // frame 2's was the stream's, which let go of it.
      {"clean-up flush fails", "fault=Flush@1=17", false, 1},
      {"start and its flush fail", "fault=Command:AcquisitionStart@1=17,fault=Flush@1=17", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // 2 buffers of 144 × 32 bytes.
    controller = std::make_shared<Controller>(sender, ControllerOptions{.sendQueueBytes = 1});
    sender->Clear();
    OpenWith(std::string(kSim) + "," + c.faults);
    ConfigureSeries(2);
    log.Clear();
    const std::int64_t keptBytes = c.kept * kImageSize;
    const std::string kept = "could not flush the camera's buffer queue (" + Comm() + "); keeping " +
                             std::to_string(keptBytes) + " bytes of frame buffers alive";
    if (c.firstArmFails) {
      EXPECT_TRUE(controller->Arm());
    } else {
      ArmAndCollect();
    }
    EXPECT_TRUE(log.Contains(kept));

    // The next Arm flushes them away and streams correct frames.
    sender->Clear();
    log.Clear();
    const auto messages = ArmAndCollect();
    EXPECT_TRUE(log.Contains("camera's buffer queue flushed; released " + std::to_string(keptBytes) +
                             " bytes of frame buffers kept after failed flushes"));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_FRAMES_IN_ORDER(messages, 2);
  }
}

// A failed acquisition publishes ERROR before its clean-up has stopped the
// camera and sent the end-of-series message. A Reset, and a configuration
// right after it, wait for that clean-up instead of meeting a camera that
// still acquires (and refuses settings).
TEST_F(ControllerTest, ResetAndConfigureWaitForTheCleanUpOfAFailure) {
  // The loop's first wait fails; the clean-up's first stop fails too, so the
  // camera keeps acquiring for the pause before the second attempt.
  OpenWith(std::string(kSim) + ",fault=WaitBuffer@1=17,fault=Command:AcquisitionStop@1=17");
  ConfigureSeries(0, false, {{"CycleMode", Json("Continuous")}});
  ASSERT_OK(controller->Arm());
  ASSERT_TRUE(WaitState("ERROR"));
  ASSERT_OK(controller->Reset());
  // The Reset returns once the end-of-series message is out: a receiver
  // that connects afterwards never gets the failed acquisition's end.
  EXPECT_EQ(sender->Messages().size(), 1u);
  ConfigureSeries(2);
  EXPECT_TRUE(log.Contains("attempt 1 of 3 to stop the camera failed: " + Comm()));
  ASSERT_TRUE(sender->WaitEndOfSeries(1));

  sender->Clear();
  ASSERT_EQ(ArmAndCollect().size(), 3u) << "2 frames and the end of the series";
  EXPECT_FRAMES_IN_ORDER(sender->Messages(), 2);
}

// A camera that ends its series with frames lost on the way can never make
// the loop reach the frame count: the acquisition ends in ERROR saying so,
// instead of waiting for frames that will not come.
TEST_F(ControllerTest, SeriesCutShortByLostFramesEndsInError) {
  // Three buffers, whatever the budget.
  controller = std::make_shared<Controller>(sender, ControllerOptions{.cameraBuffers = 3, .sendQueueBytes = 1});
  OpenWith(kSim);
  ConfigureSeries(4, false, {{"TriggerMode", Json("Software")}});
  sender->Hold();
  ASSERT_OK(controller->Arm());
  // Frame 1 is taken and its send held (its buffer with it); frames 2 and 3
  // fill the two others and frame 4 finds none, which ends the camera's
  // series of 4.
  ASSERT_OK(controller->RunCommands({"SoftwareTrigger"}));
  ASSERT_TRUE(sender->WaitEntered(1));
  for (int i = 0; i < 3; ++i) ASSERT_OK(controller->RunCommands({"SoftwareTrigger"}));
  sender->Release();

  // The camera's buffer-overflow event counted the lost frame.
  const std::string want =
      "camera stopped acquiring after 3 of 4 frames; the others were lost: 1 frames lost at the camera";
  ASSERT_TRUE(WaitState("ERROR"));
  EXPECT_EQ(StateError(), want);
  EXPECT_TRUE(log.Contains("frames lost: " + want));
  ASSERT_TRUE(sender->WaitEndOfSeries(1));
  const Statistics stats = controller->Statistics();
  EXPECT_FALSE(stats.running);
  EXPECT_EQ(stats.framesSent, 3);
  EXPECT_EQ(stats.framesLost, 1);
  EXPECT_EQ(stats.bytesSent, 3 * kWidth * kHeight * 2);
  EXPECT_FALSE(stats.compressionRatio);
  int lossLines = 0;
  for (const auto& l : log.Lines()) lossLines += l.starts_with("frames lost at the camera (no free buffer): 1 so far");
  EXPECT_EQ(lossLines, 1);
  const std::string summary = fmt::format("acquisition ended: 3 frames sent, 1 frames lost at the camera, {} bytes in ",
                                          3 * kWidth * kHeight * 2);
  // Logged after the end-of-series message.
  EXPECT_TRUE(Eventually(
      [&] { return std::ranges::any_of(log.Lines(), [&](const std::string& l) { return l.starts_with(summary); }); }));
  const auto messages = sender->Messages();
  ASSERT_EQ(messages.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(messages[i].header.starts_with(headerStart(i + 1, false)));
  // Frame 4 was the lost one: the third message holds the camera's frame 3.
  EXPECT_EQ(messages[2].data, ExpectedFrame(kWidth, kHeight, 3, 2));
  EXPECT_TRUE(messages[3].endOfSeries());
}

TEST_F(ControllerTest, StopDuringAContinuousRun) {
  OpenWith(kSim);
  ConfigureSeries(0, false, {{"CycleMode", Json("Continuous")}, {"FrameRate", Json(500.0)}});
  ASSERT_OK(controller->Arm());
  // Frame count 0 never ends the loop by itself.
  ASSERT_TRUE(Eventually([&] { return sender->Messages().size() >= 5; }));
  ASSERT_OK(controller->Stop());
  EXPECT_EQ(StateName(), "IDLE");
  ASSERT_TRUE(sender->WaitEndOfSeries(1));
  const auto messages = sender->Messages();
  EXPECT_TRUE(messages.back().endOfSeries());
  EXPECT_EQ(sender->EndOfSeriesCount(), 1);
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_TRUE(messages[i].header.starts_with(headerStart(static_cast<int>(i) + 1, false)));
  }
}

// Whether a logged message starts with prefix.
bool LoggedIn(const LogCapture& log, std::string_view prefix) {
  return std::ranges::any_of(log.Lines(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// The members of a JSON object in the order the header has them.
std::vector<std::string> KeysInOrder(const std::string& header) {
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(header);
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

// The camera frame numbers of the frame messages (Mono16, the fixture's
// sensor) and the frames missing between them, first frame included.
struct CameraFrames {
  std::vector<std::uint32_t> numbers;
  std::int64_t gaps = 0;
};
CameraFrames CameraNumbers(const std::vector<FakeSender::Message>& frames, int width, int height) {
  CameraFrames out;
  std::uint32_t last = 0;
  for (const auto& m : frames) {
    const std::uint32_t n = MatchFrame(m.data, width, height, last + 1, 2, 500);
    EXPECT_NE(n, 0u) << "frame " << out.numbers.size() + 1 << " is not a simulator frame";
    out.gaps += n - last - 1;
    out.numbers.push_back(n);
    last = n;
  }
  return out;
}

// With series messages every acquisition is framed: a start message with
// the series' geometry, format and frame count, the series' id as the last
// member of every frame header, and an end message with the series' counts.
TEST_F(ControllerTest, SeriesMessagesFrameEveryAcquisition) {
  struct Case {
    const char* label;
    bool lz4;
    std::vector<std::pair<std::string, Json>> features;
    int frames;               // frames to wait for
    bool stop;                // ended by Stop after that many (triggered one at a time)
    std::int64_t frameCount;  // the start message's
    const char* encoding;
    std::int64_t elementSize;
    std::string appendix;
  };
  const Case cases[] = {
      {"fixed", false, {}, 3, false, 3, "Mono16", 2, "run <7>"},
      {"compressed Mono32", true, {{"PixelEncoding", Json("Mono32")}}, 2, false, 2, "Mono32", 4, ""},
      {"continuous, stopped",
       false,
       {{"CycleMode", Json("Continuous")}, {"TriggerMode", Json("Software")}},
       2,
       true,
       0,
       "Mono16",
       2,
       ""},
  };
  std::int64_t previousId = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    controller = std::make_shared<Controller>(sender, ControllerOptions{.seriesMessages = true});
    sender->Clear();
    OpenWith(kSim);
    ConfigureSeries(c.stop ? 0 : c.frames, c.lz4, c.features);
    ASSERT_OK(controller->SetUserImageAppendix(c.appendix));
    EXPECT_TRUE(controller->Statistics().seriesMessages);
    EXPECT_FALSE(controller->Statistics().series) << "no series before the first arm";
    std::vector<FakeSender::Message> messages;
    if (c.stop) {
      ASSERT_OK(controller->Arm());
      for (int i = 1; i <= c.frames; ++i) {
        ASSERT_OK(controller->RunCommands({"SoftwareTrigger"}));
        ASSERT_TRUE(Eventually([&] { return sender->Count() == static_cast<std::size_t>(i) + 1; }));
      }
      ASSERT_OK(controller->Stop());
      messages = sender->Messages();
    } else {
      messages = ArmAndCollect();
    }
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(c.frames) + 2) << "start, frames, end";

    const FakeSender::Message& start = messages.front();
    std::vector<std::string> keys = {"type",       "series_id",       "series_unique_id", "frame_count",
                                     "image_meta", "detector_config", "receiver_config"};
    if (!c.appendix.empty()) keys.push_back("user_image_appendix");
    EXPECT_EQ(KeysInOrder(start.header), keys) << start.header;
    EXPECT_TRUE(start.data.empty());
    const Json head = Json::parse(start.header);
    EXPECT_EQ(head["type"], "start");
    const std::int64_t id = head["series_id"].get<std::int64_t>();
    EXPECT_GT(id, previousId);
    previousId = id;
    const std::string uuid = head["series_unique_id"].get<std::string>();
    EXPECT_TRUE(
        std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << uuid;
    EXPECT_EQ(head["frame_count"], c.frameCount);
    EXPECT_EQ(start.header.substr(start.header.find(R"("image_meta":)")),
              fmt::format(R"("image_meta":{{"width":64,"height":32,"encoding":"{}","element_size":{},)"
                          R"("lz4_compression":{}}},)",
                          c.encoding, c.elementSize, c.lz4) +
                  start.header.substr(start.header.find(R"("detector_config":)")));
    EXPECT_EQ(head["detector_config"]["PixelEncoding"], c.encoding);
    EXPECT_EQ(start.detectorPiece, messages[1].detectorPiece) << "the start carries the configuration of the frames";
    EXPECT_TRUE(head["receiver_config"].is_null());
    if (!c.appendix.empty()) {
      EXPECT_EQ(head["user_image_appendix"], c.appendix);
    }

    const std::string idMember = fmt::format(R"(,"series_id":{}}})", id);
    for (int i = 1; i <= c.frames; ++i) {
      const std::string& h = messages[static_cast<std::size_t>(i)].header;
      EXPECT_TRUE(h.starts_with(headerStart(i, c.lz4))) << h;
      EXPECT_TRUE(h.ends_with(idMember)) << h;
      EXPECT_EQ(h.find("timestamp_frame"), std::string::npos) << "no metadata, no frame time";
    }
    const Statistics stats = controller->Statistics();
    EXPECT_EQ(messages.back().header,
              fmt::format(R"({{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{{}},)"
                          R"("series_id":{},"frames_sent":{},"frames_lost":0}})",
                          id, c.frames));
    EXPECT_EQ(stats.framesSent, c.frames);
    ASSERT_TRUE(stats.series);
    EXPECT_EQ(stats.series->id, id);
    EXPECT_EQ(stats.series->uniqueId, uuid);
  }
}

// Every accepted Arm takes the next id; an Arm that fails takes none, and
// the statistics keep naming the last series.
TEST_F(ControllerTest, SeriesIdsRiseByOneAtEveryAcceptedArm) {
  controller = std::make_shared<Controller>(sender, ControllerOptions{.seriesMessages = true});
  OpenWith(std::string(kSim) + ",fault=Command:AcquisitionStart@2=17");
  ConfigureSeries(1);
  auto startOf = [&](std::size_t at) { return Json::parse(sender->Messages().at(at).header); };
  ArmAndCollect();
  const Json first = startOf(0);
  EXPECT_ERROR(controller->Arm(), "could not command detector to start acquisition: " + Comm());
  EXPECT_EQ(controller->Statistics().series->id, first["series_id"]);
  ArmAndCollect();
  const Json second = startOf(3);
  ASSERT_EQ(second["type"], "start");
  EXPECT_EQ(second["series_id"], first["series_id"].get<std::int64_t>() + 1);
  EXPECT_NE(second["series_unique_id"], first["series_unique_id"]);
  EXPECT_EQ(controller->Statistics().series->id, second["series_id"]);

  // Without series messages the statistics name no series.
  auto plain = std::make_shared<Controller>(sender);
  EXPECT_FALSE(plain->Statistics().seriesMessages);
  EXPECT_FALSE(plain->Statistics().series);
}

// A start message that cannot be sent fails the acquisition as a failed
// first frame does; a stop while it waits for the receiver ends the
// acquisition as stopped. Nothing waits for ever.
TEST_F(ControllerTest, StartMessageThatCannotGoOut) {
  controller = std::make_shared<Controller>(sender, ControllerOptions{.seriesMessages = true});
  OpenWith(kSim);
  ConfigureSeries(3);
  sender->FailFrom(1, base::Error::New("connection lost"));
  ASSERT_OK(controller->Arm());
  ASSERT_TRUE(WaitState("ERROR"));
  EXPECT_EQ(StateError(), "sender could not send start message: connection lost");
  EXPECT_TRUE(log.Contains("error when sending message: sender could not send start message: connection lost"));
  EXPECT_TRUE(Eventually([&] {
    return log.Contains("could not send close message: sender could not send close message: connection lost");
  }));
  EXPECT_TRUE(sender->Messages().empty()) << "no frame follows a start that did not go out";
  sender->FailFrom(0, {});
  ASSERT_OK(controller->Reset());

  sender->Hold();
  ASSERT_OK(controller->Arm());
  ASSERT_TRUE(sender->WaitEntered(1));
  std::thread stop([&] { EXPECT_OK(controller->Stop()); });
  ASSERT_TRUE(sender->WaitAbandoned(1));
  sender->Release();
  stop.join();
  EXPECT_EQ(StateName(), "IDLE");
  const auto messages = sender->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].header.ends_with(R"(,"frames_sent":0,"frames_lost":0})")) << messages[0].header;
}

// With the frames' metadata carrying time stamps, every header's image_meta
// has the frame's own camera time, between the two other clocks; at 20
// frames/s the simulated camera stamps its frames exactly 50000 µs apart. It
// does not need series messages, and the data stay exactly the rows.
TEST_F(ControllerTest, FrameTimesFromTheMetadata) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, Json>> features;
    bool seriesMessages;
    bool frameTimes;
  };
  const Case cases[] = {
      {"metadata with time stamps", {{"MetadataEnable", Json(true)}}, false, true},
      {"metadata with time stamps, series messages", {{"MetadataEnable", Json(true)}}, true, true},
      {"metadata without time stamps",
       {{"MetadataEnable", Json(true)}, {"MetadataTimestamp", Json(false)}},
       false,
       false},
      {"no metadata", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A buffer for every frame: the camera loses none however late the loop.
    controller = std::make_shared<Controller>(
        sender, ControllerOptions{.cameraBuffers = 4, .sendQueueBytes = 1, .seriesMessages = c.seriesMessages});
    sender->Clear();
    OpenWith(kSim);
    ConfigureSeries(4, false, c.features);
    log.Clear();
    auto messages = ArmAndCollect();
    if (c.seriesMessages) messages.erase(messages.begin());
    ASSERT_EQ(messages.size(), 5u);
    messages.pop_back();
    const CameraFrames camera = CameraNumbers(messages, kWidth, kHeight);
    std::optional<std::int64_t> lastTime;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::string& h = messages[i].header;
      SCOPED_TRACE(h);
      EXPECT_EQ(messages[i].data.size(), std::size_t{kWidth * kHeight * 2});
      const Json meta = Json::parse(h)["image_meta"];
      EXPECT_EQ(meta.contains("timestamp_frame"), c.frameTimes);
      EXPECT_EQ(h.find("series_id") != std::string::npos, c.seriesMessages);
      if (!c.frameTimes) continue;
      const auto clock = h.find(R"("timestamp_clock":)");
      const auto frame = h.find(R"("timestamp_frame":)");
      const auto system = h.find(R"("timestamp_system":)");
      EXPECT_LT(clock, frame);
      EXPECT_LT(frame, system);
      const std::int64_t t = meta["timestamp_frame"].get<std::int64_t>();
      if (lastTime) {
        const std::int64_t want = (camera.numbers[i] - camera.numbers[i - 1]) * 50'000;
        EXPECT_LE(std::abs(t - *lastTime - want), 1) << t - *lastTime;
      }
      lastTime = t;
    }
    EXPECT_EQ(controller->Statistics().framesLost, camera.gaps);
    EXPECT_FALSE(log.Contains("has no time stamp in its metadata"));
  }
}

// Frames lost at the camera are counted by its buffer-overflow event and,
// with time stamps, by the gaps between them; either alone is what the
// statistics and the end message report, and the two agree. The camera
// loses frames while the sender holds the start message.
TEST_F(ControllerTest, LossDetectorsCountTheGapsAReceiverSees) {
  struct Case {
    const char* label;
    const char* faults;
    bool metadata;
    bool counted;  // by either detector
  };
  const Case cases[] = {
      {"buffer-overflow event and time stamps", "", true, true},
      {"time stamps only", ",fault=RegisterFeatureCallback@1+=17", true, true},
      {"buffer-overflow event only", "", false, true},
      {"neither", ",fault=RegisterFeatureCallback@1+=17", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    controller = std::make_shared<Controller>(
        sender, ControllerOptions{.cameraBuffers = 3, .sendQueueBytes = 1, .seriesMessages = true});
    sender->Clear();
    OpenWith(std::string(kSim) + c.faults);
    // The three buffers fill, then frames are lost.
    ASSERT_NO_FATAL_FAILURE(ArmHeldUntilLost(3, c.metadata));
    sender->Release();
    ASSERT_TRUE(Eventually([&] { return sender->Count() >= 8; }));
    ASSERT_OK(controller->Stop());

    auto messages = sender->Messages();
    ASSERT_GE(messages.size(), 9u);
    const std::string end = messages.back().header;
    messages.erase(messages.begin());
    messages.pop_back();
    const CameraFrames camera = CameraNumbers(messages, kWidth, kHeight);
    EXPECT_GE(camera.gaps, 3);
    const Statistics stats = controller->Statistics();
    EXPECT_EQ(stats.framesSent, static_cast<std::int64_t>(messages.size()));
    const Json counts = Json::parse(end);
    EXPECT_EQ(counts["frames_sent"], messages.size());
    if (c.counted) {
      EXPECT_EQ(stats.framesLost, camera.gaps);
      EXPECT_EQ(counts["frames_lost"], camera.gaps);
      EXPECT_TRUE(LoggedIn(log, fmt::format("acquisition ended: {} frames sent, {} frames lost at the camera, ",
                                            messages.size(), camera.gaps)));
    } else {
      EXPECT_EQ(stats.framesLost, 0);
      EXPECT_TRUE(counts["frames_lost"].is_null()) << end;
      EXPECT_TRUE(LoggedIn(
          log, fmt::format("acquisition ended: {} frames sent, unknown frames lost at the camera, ", messages.size())));
    }
    EXPECT_FALSE(LoggedIn(log, "frames lost at the camera before the last frame taken"));
  }
}

// A stopped acquisition counts only the losses a receiver can see: frames
// the camera lost after the last frame sent are no gap, also when the loop
// took the frames before them only after the losses, and when it took a
// frame after them that it never sent. Two buffers: the start message is
// held while frames 1 and 2 fill them and the camera loses the next ones;
// then frames 1 and 2 go, and frame 3 (after the gap) waits to be sent when
// the stop comes.
TEST_F(ControllerTest, AStopCountsNoLossAfterTheLastFrameSent) {
  struct Case {
    const char* label;
    const char* faults;
    bool metadata;
  };
  const Case cases[] = {
      {"buffer-overflow event and time stamps", "", true},
      {"time stamps only", ",fault=RegisterFeatureCallback@1+=17", true},
      {"buffer-overflow event only", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    controller = std::make_shared<Controller>(
        sender, ControllerOptions{.cameraBuffers = 2, .sendQueueBytes = 1, .seriesMessages = true});
    sender->Clear();
    OpenWith(std::string(kSim) + c.faults);
    ASSERT_NO_FATAL_FAILURE(ArmHeldUntilLost(2, c.metadata));
    sender->HoldOnly(4);
    ASSERT_TRUE(sender->WaitEntered(4));
    ASSERT_OK(controller->Stop());

    auto messages = sender->Messages();
    ASSERT_EQ(messages.size(), 4u);
    const Json counts = Json::parse(messages.back().header);
    const std::vector<FakeSender::Message> frames(messages.begin() + 1, messages.end() - 1);
    ASSERT_EQ(CameraNumbers(frames, kWidth, kHeight).gaps, 0);
    EXPECT_EQ(controller->Statistics().framesLost, 0);
    EXPECT_EQ(counts["frames_sent"], 2);
    EXPECT_EQ(counts["frames_lost"], 0);
    EXPECT_TRUE(LoggedIn(log, "acquisition ended: 2 frames sent, 0 frames lost at the camera, "));
  }
}

// Compressed frames hold their camera buffers until they are sent: with as
// few buffers as frames compressing at once, the stream must still flow
// (the loop sends what is compressed rather than wait for a buffer only it
// can give back).
TEST_F(ControllerTest, CompressedFramesFlowWithFewCameraBuffers) {
  for (int buffers : {1, 2}) {
    SCOPED_TRACE(buffers);
    controller = std::make_shared<Controller>(sender, ControllerOptions{.cameraBuffers = buffers, .sendQueueBytes = 1});
    sender->Clear();
    OpenWith(kSim);
    ConfigureSeries(0, true, {{"CycleMode", Json("Continuous")}, {"FrameRate", Json(500.0)}});
    ASSERT_OK(controller->Arm());
    EXPECT_TRUE(Eventually([&] { return sender->Count() >= 50; })) << sender->Count() << " frames sent";
    ASSERT_OK(controller->Stop());
  }
}

TEST_F(ControllerTest, CloseEndsTheCameraThenTheLibrary) {
  struct Case {
    const char* faults;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {",fault=Close@1=17", "could not close camera: " + Comm()},
      {",fault=FinaliseLibrary@1=17", "could not finalise Andor SDK: " + Comm()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    controller = std::make_shared<Controller>(sender);
    OpenWith(std::string(kSim) + c.faults);
    ConfigureSeries(0, false, {{"CycleMode", Json("Continuous")}});
    ASSERT_OK(controller->Arm());
    EXPECT_ERROR(controller->Close(), "cannot close while running");
    ASSERT_OK(controller->Stop());
    EXPECT_EQ(controller->Close().message(), c.want);
    EXPECT_ERROR(controller->Configuration(), "andor3 not opened");
    // The library is finalised even when the camera would not close.
    if (std::string(c.faults).find("FinaliseLibrary") == std::string::npos) {
      EXPECT_TRUE(base::Is(andor3sdk::DeviceCount().error(), andor3sdk::ErrNotInitialised));
    }
  }
}

TEST_F(ControllerTest, UserImageAppendixLimit) {
  std::string max(102400, 'a');
  EXPECT_OK(controller->SetUserImageAppendix(max));
  EXPECT_EQ(controller->GetUserImageAppendix(), max);
  EXPECT_EQ(controller->SetUserImageAppendix(max + "b").message(),
            "user image appendix size too big, max size allowed is 102400 bytes");
  EXPECT_EQ(controller->GetUserImageAppendix(), max);
  EXPECT_OK(controller->SetUserImageAppendix(""));
  EXPECT_EQ(controller->GetUserImageAppendix(), "");
}

TEST_F(ControllerTest, RunCommands) {
  OpenWith(kSim);
  struct Case {
    std::vector<std::string> commands;
    std::string want;
    std::vector<std::string> executed;
  };
  const Case cases[] = {
      {{}, "no commands to run", {}},
      {{"AcquisitionStart"}, "'AcquisitionStart' is an internal command only", {}},
      {{"TimestampClockReset", "AcquisitionStop"},
       "'AcquisitionStop' is an internal command only",
       {"TimestampClockReset"}},
      {{"TimestampClockReset", "Bogus"}, "invalid configuration - unknown feature: Bogus", {"TimestampClockReset"}},
      {{"ExposureTime"}, "'ExposureTime' is not a feature of type 'Command'", {}},
      {{"TimestampClockReset", "TimestampClockReset"}, "", {"TimestampClockReset", "TimestampClockReset"}},
      // The camera takes software triggers only while acquiring.
      {{"SoftwareTrigger"},
       "could not successfully execue command: " + andor3sdk::ErrNotWritable.message(),
       {"SoftwareTrigger"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    log.Clear();
    EXPECT_EQ(controller->RunCommands(c.commands).message(), c.want);
    std::vector<std::string> executed;
    for (const auto& l : log.Lines()) {
      if (l.starts_with("executing command '")) executed.push_back(l.substr(19, l.size() - 20));
    }
    EXPECT_EQ(executed, c.executed);
  }

  OpenWith(std::string(kSim) + ",fault=Command:TimestampClockReset@1=17");
  EXPECT_EQ(controller->RunCommands({"TimestampClockReset"}).message(),
            "could not successfully execue command: " + Comm());
}

// A camera whose features say things the simulator never does.
struct Liar {
  static inline const andor3sdk::AtcoreTable* sim = nullptr;
  static inline andor3sdk::AtcoreTable table;
  static inline std::string mode;

  static bool is(const andor3sdk::AT_WC* feature, const wchar_t* name) { return std::wcscmp(feature, name) == 0; }

  static int GetEnumStringByIndex(andor3sdk::AT_H h, const andor3sdk::AT_WC* f, int i, andor3sdk::AT_WC* text,
                                  int len) {
    const int rc = sim->GetEnumStringByIndex(h, f, i, text, len);
    if (rc == 0 && mode == "encoding" && is(f, L"PixelEncoding") && std::wcscmp(text, L"Mono16") == 0) {
      std::wcsncpy(text, L"Mono10", len);
    }
    return rc;
  }
  static int IsImplemented(andor3sdk::AT_H h, const andor3sdk::AT_WC* f, andor3sdk::AT_BOOL* out) {
    const int rc = sim->IsImplemented(h, f, out);
    if (rc == 0 && mode == "no encoding" && is(f, L"PixelEncoding")) *out = 0;
    if (rc == 0 && mode == "tall" && is(f, L"AOIHeight")) *out = 0;
    return rc;
  }
  static int GetFloat(andor3sdk::AT_H h, const andor3sdk::AT_WC* f, double* out) {
    const int rc = sim->GetFloat(h, f, out);
    if (rc == 0 && mode == "nan" && is(f, L"TargetSensorTemperature")) *out = std::numeric_limits<double>::quiet_NaN();
    return rc;
  }
  static int GetInt(andor3sdk::AT_H h, const andor3sdk::AT_WC* f, andor3sdk::AT_64* out) {
    const int rc = sim->GetInt(h, f, out);
    if (rc == 0 && mode == "tall" && is(f, L"SensorHeight")) *out += 1;
    if (rc == 0 && mode == "huge" && is(f, L"ImageSizeBytes")) *out = 1LL << 31;
    return rc;
  }

  // The frames' metadata: "no stamp" breaks the time stamp block of the
  // second and third frames (a length of 0); "late stamp" stamps the second
  // frame two periods of 20 frames/s late.
  // Every mode keeps each filled buffer's time stamp (its ticks) in order.
  static inline int filled = 0;
  static inline std::vector<std::uint64_t> stamps;
  static int WaitBuffer(andor3sdk::AT_H h, andor3sdk::AT_U8** ptr, int* size, unsigned int timeout) {
    const int rc = sim->WaitBuffer(h, ptr, size, timeout);
    if (rc != 0) return rc;
    ++filled;
    andor3sdk::AT_U8* end = *ptr + *size;
    std::uint64_t stamp = 0;
    for (int i = 7; i >= 0; --i) stamp = (stamp << 8) | end[-16 + i];
    stamps.push_back(stamp);
    if (mode == "no stamp" && (filled == 2 || filled == 3)) std::fill(end - 4, end, 0);
    if (mode == "late stamp" && filled == 2) {
      std::uint64_t ticks = 0;
      for (int i = 7; i >= 0; --i) ticks = (ticks << 8) | end[-16 + i];
      ticks += 2 * 5'000'000;  // at 100 MHz
      for (int i = 0; i < 8; ++i) end[-16 + i] = static_cast<andor3sdk::AT_U8>(ticks >> (8 * i));
    }
    return rc;
  }

  static void Install(const std::string& m) {
    mode = m;
    filled = 0;
    stamps.clear();
    sim = *simcam::Load();
    table = *sim;
    table.WaitBuffer = WaitBuffer;
    table.GetEnumStringByIndex = GetEnumStringByIndex;
    table.IsImplemented = IsImplemented;
    table.GetFloat = GetFloat;
    table.GetInt = GetInt;
    andor3sdk::SetVendorForTest(&table);
  }
};

TEST_F(ControllerTest, CameraReportingTheUnexpected) {
  struct Case {
    const char* mode;
    bool lz4;
    std::string armError;    // Arm refuses with this
    std::string stateError;  // else the first frame fails with this
    std::string logged;
  };
  const Case cases[] = {
      {"encoding", true, "", "unknown PixelEncoding: Mono10",
       "error when compressing data: unknown PixelEncoding: Mono10"},
      {"no encoding", true, "", "no value for key PixelEncoding in detector config",
       "error when compressing data: no value for key PixelEncoding in detector config"},
      {"tall", false, "", "frame buffer too short: need 4736 bytes, got 4608",
       "error when removing row padding: frame buffer too short: need 4736 bytes, got 4608"},
      {"nan", false, "", "", ""},  // filled in below: the writer's own text
      {"huge", false, "image size of 2147483648 bytes cannot be handed to the camera (must be 1 to 2147483647 bytes)",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    controller = std::make_shared<Controller>(sender);
    sender->Clear();
    ASSERT_OK(simcam::ResetForTest(kSim));
    Liar::Install(c.mode);
    ASSERT_OK(controller->Open());
    ConfigureSeries(3, c.lz4);
    log.Clear();
    if (!c.armError.empty()) {
      EXPECT_ERROR(controller->Arm(), c.armError);
      EXPECT_EQ(StateName(), "IDLE");
      continue;
    }
    ASSERT_OK(controller->Arm());
    ASSERT_TRUE(WaitState("ERROR"));
    std::string want = c.stateError;
    std::string logged = c.logged;
    if (std::string(c.mode) == "nan") {
      base::JsonWriter w;
      w.Double(std::numeric_limits<double>::quiet_NaN());
      const std::string writer = w.Finish().error().message();
      want = "sender could not send frame message: could not build Orvane message: " + writer;
      logged = "error when sending message: " + want;
    }
    EXPECT_EQ(StateError(), want);
    EXPECT_TRUE(log.Contains(logged));
    ASSERT_TRUE(sender->WaitEndOfSeries(1));
    EXPECT_EQ(sender->Messages().size(), 1u) << "no frame message before the end of the series";
  }
}

// Frames whose metadata hold no usable time stamp go without timestamp_frame
// (said once in the log) and hide the gaps next to them; a time stamp that
// tells a loss the buffer-overflow event did not count is logged once at the
// end, and the event's count is the one reported.
TEST_F(ControllerTest, FrameTimesACameraGetsWrong) {
  struct Case {
    const char* mode;
    std::vector<bool> frameTime;  // per frame
    std::string logged;
  };
  const Case cases[] = {
      {"no stamp",
       {true, false, false, true},
       "frame 2 has no time stamp in its metadata (metadata block ending at byte 4632: length 0 is shorter than its "
       "id); such frames of this acquisition are sent without timestamp_frame"},
      {"late stamp",
       {true, true, true, true},
       "frames lost at the camera before the last frame taken: the buffer-overflow event counted 0, the frames' time "
       "stamps 2; the event's count is the one reported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    controller = std::make_shared<Controller>(
        sender, ControllerOptions{.cameraBuffers = 4, .sendQueueBytes = 1, .seriesMessages = true});
    sender->Clear();
    ASSERT_OK(simcam::ResetForTest(kSim));
    Liar::Install(c.mode);
    ASSERT_OK(controller->Open());
    ConfigureSeries(4, false, {{"MetadataEnable", Json(true)}});
    log.Clear();
    auto messages = ArmAndCollect();
    ASSERT_EQ(messages.size(), 6u);
    const std::vector<FakeSender::Message> frames(messages.begin() + 1, messages.end() - 1);
    ASSERT_EQ(CameraNumbers(frames, kWidth, kHeight).gaps, 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(Json::parse(frames[i].header)["image_meta"].contains("timestamp_frame"), c.frameTime[i]) << i + 1;
    }
    int lines = 0;
    for (const auto& l : log.Lines()) lines += l == c.logged;
    EXPECT_EQ(lines, 1) << c.logged;
    EXPECT_EQ(controller->Statistics().framesLost, 0);
    EXPECT_TRUE(messages.back().header.ends_with(R"(,"frames_sent":4,"frames_lost":0})")) << messages.back().header;
  }
}

// Each frame carries its own time, also when frames wait for their turn:
// filled while the start message is held, all are there before the first
// is taken, and compressed ones are sent only once their compression is
// done, after later frames have been read.
TEST_F(ControllerTest, FrameTimesTravelWithTheirFrames) {
  constexpr int kFrames = 8;
  for (const bool lz4 : {false, true}) {
    SCOPED_TRACE(lz4 ? "compressed" : "uncompressed");
    controller =
        std::make_shared<Controller>(sender, ControllerOptions{.cameraBuffers = kFrames, .seriesMessages = true});
    sender->Clear();
    ASSERT_OK(simcam::ResetForTest(kSim));
    Liar::Install("");
    ASSERT_OK(controller->Open());
    ConfigureSeries(kFrames, lz4, {{"TriggerMode", Json("Software")}, {"MetadataEnable", Json(true)}});
    sender->Hold();
    ASSERT_OK(controller->Arm());
    ASSERT_TRUE(sender->WaitEntered(1));
    for (int i = 0; i < kFrames; ++i) ASSERT_OK(controller->RunCommands({"SoftwareTrigger"}));
    sender->Release();
    ASSERT_TRUE(sender->WaitEndOfSeries(1));
    ASSERT_TRUE(WaitState("IDLE"));
    const auto messages = sender->Messages();
    ASSERT_EQ(messages.size(), std::size_t{kFrames} + 2);
    ASSERT_EQ(Liar::stamps.size(), std::size_t{kFrames});
    for (std::size_t i = 0; i < std::size_t{kFrames}; ++i) {
      const Json meta = Json::parse(messages[i + 1].header)["image_meta"];
      // The simulated clock counts 100 000 000 ticks a second.
      EXPECT_EQ(meta["timestamp_frame"], static_cast<std::int64_t>(Liar::stamps[i] / 100)) << "frame " << i + 1;
    }
  }
}

}  // namespace
}  // namespace lumrake::andor3
