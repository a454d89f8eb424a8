// Configure and Configuration of the controller against the simulated camera;
// the feature engine itself is tested in config_engine_test.cpp.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "streamer/andor3/andor3.hpp"
#include "streamer/andor3/andor3sdk/errors.hpp"
#include "streamer/andor3/controller_test_util.hpp"
#include "testsupport/camera_errors.hpp"

namespace lumrake::andor3 {
namespace {

using namespace controller_test;
using base::Json;

using testsupport::Comm;

// Runs Configure on an opened controller and judges it by the error text, by what Configuration
// returns afterwards, and by the captured log lines. The fixture's controller and log are shared
// by the steps of a test, so a test that counts log lines clears the log after opening. Faults
// written into the simulator's options make a chosen camera call fail, which shows how each layer
// wraps the camera's error. The last test runs two requests at once and reads from the log whether
// either was split.
class ConfigureTest : public ControllerFixture {
 protected:
  base::Error ConfigureFeatures(std::vector<std::pair<std::string, Json>> features) {
    types::Config config;
    config.detectorConfig = Features(std::move(features));
    return controller->Configure(config);
  }
};

TEST_F(ConfigureTest, EmptyRequestSetsNothing) {
  OpenWith(kSim);
  log.Clear();
  EXPECT_OK(controller->Configure({}));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConfigureTest, FailedConfigurationKeepsSwitchAndReceiver) {
  OpenWith(kSim);
  types::Config config;
  config.streamerConfig.LZ4Compression = true;
  config.receiverConfig = Json::parse(R"({"dest":"x"})");
  // The unknown feature makes the request fail, yet the compression switch and receiver object
  // sent with it are expected to be stored.
  config.detectorConfig = Features({{"Bogus", Json(1.0)}});
  EXPECT_EQ(controller->Configure(config).message(),
            "could not apply configuration: invalid configuration - unknown feature: Bogus");
  auto got = controller->Configuration();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->streamerConfig.LZ4Compression);
  EXPECT_EQ(got->receiverConfig, Json::parse(R"({"dest":"x"})"));

  // An absent receiver object replaces the stored one.
  ASSERT_OK(controller->Configure({}));
  got = controller->Configuration();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->streamerConfig.LZ4Compression);
  EXPECT_FALSE(got->receiverConfig.has_value());
}

TEST_F(ConfigureTest, ReadFailures) {
  struct Case {
    // GetInt:FrameCount@2=17 makes the second GetInt of FrameCount return code 17. With FrameCount
    // in the request, read 2 is the read-back after setting and read 3 the metadata; an empty
    // request has no read-back, so read 2 is already the metadata.
    std::string fault;
    std::vector<std::pair<std::string, Json>> request;
    std::string want;
  };
  // Open reads every feature once: the second read is the one under test.
  const Case cases[] = {
      {"fault=GetInt:FrameCount@2=17",
       {{"FrameCount", Json(5.0)}},
       "could not apply configuration: could not read updated configuration: could not read feature FrameCount: " +
           Comm()},
      {"fault=IsImplemented:FrameCount@2=17",
       {{"FrameCount", Json(5.0)}},
       "could not apply configuration: could not read updated configuration: " + Comm()},
      {"fault=GetInt:FrameCount@3=17",
       {{"FrameCount", Json(5.0)}},
       "could not read metadata: could not read feature FrameCount: " + Comm()},
      {"fault=GetFloat:ExposureTime@2=17",
       {},
       "could not read metadata: could not read feature ExposureTime: " + Comm()},
      {"fault=GetBool:SensorCooling@2=17",
       {},
       "could not read metadata: could not read feature SensorCooling: " + Comm()},
      {"fault=GetString:SerialNumber@2=17",
       {},
       "could not read metadata: could not read feature SerialNumber: " + Comm()},
      {"fault=GetEnumIndex:PixelEncoding@2=17",
       {},
       "could not read metadata: could not read feature: PixelEncoding: " + Comm()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    OpenWith(std::string(kSim) + "," + c.fault);
    EXPECT_EQ(ConfigureFeatures(c.request).message(), c.want);
  }
}

TEST_F(ConfigureTest, ConcurrentConfigurationsDoNotInterleave) {
  OpenWith(kSim);
  // Bases 10 and 20 give the values 11, 12, 13 and 21, 22, 23: within a request only the last
  // digit changes, between requests the tens digit does.
  auto request = [](int base) {
    types::Config config;
    config.detectorConfig = Features(
        {{"FrameCount", Json(base + 1.0)}, {"FrameCount", Json(base + 2.0)}, {"FrameCount", Json(base + 3.0)}});
    return config;
  };
  log.Clear();
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    // Releases both threads together so that their calls overlap; a latch cannot be reset, hence a
    // new one each round.
    std::latch start(2);
    auto configure = [&](int base) {
      start.arrive_and_wait();
      EXPECT_OK(controller->Configure(request(base)));
    };
    std::thread a(configure, 10);
    std::thread b(configure, 20);
    a.join();
    b.join();
  }
  const auto lines = log.Lines();
  // Two requests of three settings log 6 lines a round, 300 in all. A fatal check, because the
  // loop below indexes up to i + 2.
  ASSERT_EQ(lines.size(), 6u * kRounds);
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    SCOPED_TRACE(i);
    // Each request's three lines come together.
    EXPECT_EQ(lines[i].substr(0, lines[i].size() - 1), lines[i + 1].substr(0, lines[i + 1].size() - 1));
    EXPECT_EQ(lines[i].substr(0, lines[i].size() - 1), lines[i + 2].substr(0, lines[i + 2].size() - 1));
  }
}

}  // namespace
}  // namespace lumrake::andor3
