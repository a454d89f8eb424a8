// Configure, Configuration and the feature engine against the simulated camera.
#include <cmath>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "streamer/andor3/andor3.hpp"
#include "streamer/andor3/andor3sdk/errors.hpp"
#include "streamer/andor3/controller_test_util.hpp"

namespace lumrake::andor3 {
namespace {

using namespace testing;
using base::Json;

// Not a global: the named errors are initialised in another translation unit.
std::string Comm() { return andor3sdk::ErrComm.message(); }  // "ANDOR3 SDK ERROR (17): COMM"

class ConfigureTest : public ControllerFixture {
 protected:
  Json Feature(const std::string& name) {
    auto config = controller->Configuration();
    EXPECT_TRUE(config) << config.error().message();
    return config ? config->detectorConfig.Get(name).value_or(Json()) : Json();
  }
  base::Error ConfigureFeatures(std::vector<std::pair<std::string, Json>> features) {
    types::Config config;
    config.detectorConfig = Features(std::move(features));
    return controller->Configure(config);
  }
};

TEST_F(ConfigureTest, AppliesConvertsAndVerifies) {
  OpenWith(kSim);
  log.Clear();
  ASSERT_OK(ConfigureFeatures({{"ExposureTime", Json(0.0123)},
                                  {"FrameCount", Json(100.9)},
                                  {"FrameRate", Json(std::int64_t{20})},
                                  {"AOIWidth", Json(32.0)},
                                  {"AOILeft", Json(3.0)},
                                  {"AOILeft", Json(5.0)},
                                  {"SensorCooling", Json(true)},
                                  {"TriggerMode", Json("Software")}}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "setting feature ExposureTime to value 0.0123",
                             "setting feature FrameCount to value 100.9",
                             "setting feature FrameRate to value 20",
                             "setting feature AOIWidth to value 32",
                             "setting feature AOILeft to value 3",
                             "setting feature AOILeft to value 5",
                             "setting feature SensorCooling to value true",
                             "setting feature TriggerMode to value Software",
                         }));
  // The camera rounds the exposure to whole row read times; it is not compared.
  const Json exposure = Feature("ExposureTime");
  ASSERT_TRUE(exposure.is_number_float());
  EXPECT_NE(exposure.get<double>(), 0.0123);
  EXPECT_NEAR(exposure.get<double>(), 0.0123, 9.24e-6);
  const Json count = Feature("FrameCount");
  EXPECT_TRUE(count.is_number_integer());
  EXPECT_EQ(count, 100);
  EXPECT_EQ(Feature("FrameRate"), 20.0);
  EXPECT_EQ(Feature("AOILeft"), 5);
  EXPECT_EQ(Feature("SensorCooling"), true);
  EXPECT_EQ(Feature("TriggerMode"), "Software");
}

TEST_F(ConfigureTest, EmptyRequestSetsNothing) {
  OpenWith(kSim);
  log.Clear();
  EXPECT_OK(controller->Configure({}));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConfigureTest, RefusedEntriesStopTheRequest) {
  const std::string readOnly = andor3sdk::ErrReadonly.message();
  struct Case {
    std::pair<std::string, Json> entry;
    std::string want;
  };
  const Case cases[] = {
      {{"FrameCount", Json("100")}, "feature FrameCount value 100 must be int"},
      {{"FrameCount", Json(true)}, "feature FrameCount value true must be int"},
      {{"FrameCount", Json()}, "feature FrameCount value <nil> must be int"},
      {{"FrameCount", Json(1e300)}, "feature FrameCount value 1e+300 is out of range for int"},
      {{"ExposureTime", Json("0.01")}, "feature ExposureTime must be float"},
      {{"SpuriousNoiseFilter", Json(1.0)}, "feature SpuriousNoiseFilter must be bool"},
      {{"CameraName", Json(5.0)}, "feature CameraName must be string"},
      {{"PixelEncoding", Json(2.0)}, "feature (enum) PixelEncoding must be a string"},
      {{"SoftwareTrigger", Json(true)}, "feature SoftwareTrigger is a 'command' and cannot be configured"},
      {{"Bogus", Json(1.0)}, "invalid configuration - unknown feature: Bogus"},
      {{"SensorWidth", Json(10.0)}, "could not configure feature SensorWidth: " + readOnly},
      {{"AccumulateCount", Json(2.0)},
       "could not configure feature AccumulateCount: " + andor3sdk::ErrNotImplemented.message()},
      {{"PixelEncoding", Json("Mono99")},
       "could not configure feature (enum) PixelEncoding: " + andor3sdk::checkError(19).message()},
      {{"FrameRate", Json(1e9)}, "could not configure feature FrameRate: " + andor3sdk::ErrOutOfRange.message()},
  };
  OpenWith(kSim);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_OK(ConfigureFeatures({{"FrameCount", Json(1.0)}}));
    // The entry before the refused one stays set: there is no rollback.
    EXPECT_EQ(ConfigureFeatures({{"FrameCount", Json(42.0)}, c.entry, {"FrameCount", Json(43.0)}}).message(),
              "could not apply configuration: " + c.want);
    EXPECT_EQ(Feature("FrameCount"), 42);
  }
}

TEST_F(ConfigureTest, FailedConfigurationKeepsSwitchAndReceiver) {
  OpenWith(kSim);
  types::Config config;
  config.streamerConfig.LZ4Compression = true;
  config.receiverConfig = Json::parse(R"({"dest":"x"})");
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

TEST_F(ConfigureTest, ReadBackMismatch) {
  OpenWith(kSim);
  // A longer exposure lowers the frame rate the camera can deliver.
  const auto err = ConfigureFeatures({{"FrameRate", Json(50.0)}, {"ExposureTime", Json(0.05)}});
  const Json rate = Feature("FrameRate");
  ASSERT_TRUE(rate.is_number_float());
  ASSERT_NE(rate.get<double>(), 50.0);
  EXPECT_EQ(err.message(), "could not apply configuration: configuration readback failed: feature FrameRate expected 50 but got " +
                               base::FormatFloat(rate.get<double>()));
}

TEST_F(ConfigureTest, ReadFailures) {
  struct Case {
    std::string fault;
    std::vector<std::pair<std::string, Json>> request;
    std::string want;
  };
  // Open reads every feature once: the second read is the one under test.
  const Case cases[] = {
      {"fault=GetInt:FrameCount@2=17", {{"FrameCount", Json(5.0)}},
       "could not apply configuration: could not read updated configuration: could not read feature FrameCount: " + Comm()},
      {"fault=IsImplemented:FrameCount@2=17", {{"FrameCount", Json(5.0)}},
       "could not apply configuration: could not read updated configuration: " + Comm()},
      {"fault=GetInt:FrameCount@3=17", {{"FrameCount", Json(5.0)}},
       "could not read metadata: could not read feature FrameCount: " + Comm()},
      {"fault=GetFloat:ExposureTime@2=17", {}, "could not read metadata: could not read feature ExposureTime: " + Comm()},
      {"fault=GetBool:SensorCooling@2=17", {}, "could not read metadata: could not read feature SensorCooling: " + Comm()},
      {"fault=GetString:SerialNumber@2=17", {}, "could not read metadata: could not read feature SerialNumber: " + Comm()},
      {"fault=GetEnumIndex:PixelEncoding@2=17", {},
       "could not read metadata: could not read feature: PixelEncoding: " + Comm()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    OpenWith(std::string(kSim) + "," + c.fault);
    EXPECT_EQ(ConfigureFeatures(c.request).message(), c.want);
  }
}

TEST_F(ConfigureTest, ConfigurationSkipsUnimplementedFeatures) {
  OpenWith(kSim);
  auto got = controller->Configuration();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->detectorConfig.Get("AccumulateCount").has_value());
  EXPECT_FALSE(got->detectorConfig.Get("SoftwareTrigger").has_value());
  EXPECT_EQ(got->detectorConfig.Get("SensorWidth"), Json(64));
  EXPECT_EQ(got->detectorConfig.Get("CameraModel"), Json("Simulated sCMOS"));
}

TEST_F(ConfigureTest, ConcurrentConfigurationsDoNotInterleave) {
  OpenWith(kSim);
  auto request = [](int base) {
    types::Config config;
    config.detectorConfig =
        Features({{"FrameCount", Json(base + 1.0)}, {"FrameCount", Json(base + 2.0)}, {"FrameCount", Json(base + 3.0)}});
    return config;
  };
  log.Clear();
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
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
