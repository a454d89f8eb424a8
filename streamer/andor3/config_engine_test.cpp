// The configuration engine against the simulated camera, without a controller.
#include "streamer/andor3/config_engine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/json.hpp"
#include "simcam/simcam.hpp"
#include "streamer/andor3/andor3sdk/atcore.hpp"
#include "streamer/andor3/andor3sdk/errors.hpp"
#include "testsupport/camera_errors.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/status.hpp"

namespace lumrake::andor3 {
namespace {

using base::Json;

using testsupport::Comm;

// Keeps the order and repeated names of the list, both of which matter to UpdateConfiguration. The
// list is taken by value so that the JSON values can be moved out of it.
types::DetectorConfig Request(std::vector<std::pair<std::string, Json>> features) {
  types::DetectorConfig config;
  for (auto& [name, value] : features) config.Features.push_back({name, std::move(value)});
  return config;
}

// An open camera on a small simulated sensor; tests may reopen it with other
// simulator options.
class ConfigEngineTest : public ::testing::Test {
 protected:
  // The simulator has to be in place as the vendor library before OpenWith, whose calls to
  // initialise the library and open the camera depend on it.
  void SetUp() override {
    auto sim = simcam::Load();
    ASSERT_OK(sim);
    andor3sdk::SetVendorForTest(*sim);
    OpenWith("");
  }
  void TearDown() override {
    // Closes the camera and finalises the library while the simulator is still the vendor; only
    // then is the vendor taken away.
    CloseCamera();
    andor3sdk::SetVendorForTest(nullptr);
  }

  // Starts a new simulator, library and camera, closing those in use first, so settings made
  // earlier in a test do not carry over. The options follow the sensor size after a comma:
  // "fault=X" gives "width=64,height=32,fault=X", and an empty string adds nothing.
  void OpenWith(const std::string& options) {
    CloseCamera();
    ASSERT_OK(simcam::ResetForTest(std::string(kSim) + (options.empty() ? "" : ",") + options));
    ASSERT_OK(andor3sdk::InitialiseLibrary());
    auto opened = andor3sdk::Open(0);
    ASSERT_OK(opened.err);
    camera_ = opened.camera;
  }

  // The value the camera reads back for feature.
  Json Feature(const std::string& name) {
    FeatureRead got = ReadMultipleFeatures(*camera_, {name});
    EXPECT_OK(got.err);
    // A feature that the camera does not implement is skipped by the read and comes out as null
    // here, without a failed expectation.
    return got.config.Get(name).value_or(Json());
  }

  static constexpr const char* kSim = "width=64,height=32";
  std::shared_ptr<andor3sdk::Andor3SDK> camera_;
  testsupport::LogCapture log_;

 private:
  // Does nothing when no camera is open, as on the first OpenWith or after a failed one. Otherwise
  // the camera goes before the library that serves it.
  void CloseCamera() {
    if (!camera_) return;
    EXPECT_OK(camera_->Close());
    camera_.reset();
    EXPECT_OK(andor3sdk::FinaliseLibrary());
  }
};

TEST_F(ConfigEngineTest, AppliesConvertsAndVerifies) {
  // The values cover each conversion: 100.9 is cut to 100, the integer 20 becomes 20.0 and 32.0
  // becomes 32. AOIWidth comes before AOILeft because a full width of 64 would leave no room to
  // move the left edge to 3. AOILeft is given twice, and both readbacks return 5, so the request
  // passes only if its last value is the one compared.
  auto request = Request({{"ExposureTime", Json(0.0123)},
                          {"FrameCount", Json(100.9)},
                          {"FrameRate", Json(std::int64_t{20})},
                          {"AOIWidth", Json(32.0)},
                          {"AOILeft", Json(3.0)},
                          {"AOILeft", Json(5.0)},
                          {"SensorCooling", Json(true)},
                          {"TriggerMode", Json("Software")}});
  ASSERT_OK(UpdateConfiguration(*camera_, request));
  // The lines show the values before conversion, 100.9 for FrameCount, and both AOILeft entries,
  // since every entry is logged and set in turn.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "setting feature ExposureTime to value 0.0123",
                              "setting feature FrameCount to value 100.9",
                              "setting feature FrameRate to value 20",
                              "setting feature AOIWidth to value 32",
                              "setting feature AOILeft to value 3",
                              "setting feature AOILeft to value 5",
                              "setting feature SensorCooling to value true",
                              "setting feature TriggerMode to value Software",
                          }));
  // The request now holds what was set: Int features as integers, Float
  // features as doubles.
  const auto& set = request.Features;
  // The kind is tested apart from the value because JSON equality treats 100 and 100.0 as equal,
  // so the value check alone would not notice a missing conversion.
  EXPECT_TRUE(set[1].Value.is_number_integer());
  EXPECT_EQ(set[1].Value, 100);
  EXPECT_TRUE(set[2].Value.is_number_float());
  EXPECT_TRUE(set[3].Value.is_number_integer());

  // The camera rounds the exposure to whole row read times; it is not compared.
  const Json exposure = Feature("ExposureTime");
  ASSERT_TRUE(exposure.is_number_float());
  // Makes sure that rounding really took place; with an exact readback the test would not show
  // that ExposureTime is left out of the comparison.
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

TEST_F(ConfigEngineTest, RefusedEntriesStopTheRequest) {
  const std::string readOnly = andor3sdk::ErrReadonly.message();
  const std::string outOfRange = andor3sdk::ErrOutOfRange.message();
  // Read before the table is built because the frame rate limit in one expected message depends on
  // it. The exposure entries in the table are refused, so the limit holds for all cases.
  const Json exposure = Feature("ExposureTime");
  ASSERT_TRUE(exposure.is_number_float());
  // The camera's limit: one frame per exposure.
  const std::string maxRate = base::FormatFloat(1 / exposure.get<double>());
  struct Case {
    std::pair<std::string, Json> entry;
    std::string want;
  };
  // The first cases fail in the engine's own type and range checks or name lookup and carry no
  // camera status; from SensorWidth on, the camera refuses. 9223372036854775808 is INT64_MAX + 1,
  // the first unsigned value that does not fit. A read-only or unimplemented feature gets no
  // allowed range, as its value was not what was refused.
  const Case cases[] = {
      {{"FrameCount", Json("100")}, "feature FrameCount value 100 must be int"},
      {{"FrameCount", Json(true)}, "feature FrameCount value true must be int"},
      {{"FrameCount", Json()}, "feature FrameCount value <nil> must be int"},
      {{"FrameCount", Json(1e300)}, "feature FrameCount value 1e+300 is out of range for int"},
      {{"FrameCount", Json(std::uint64_t{9223372036854775808u})},
       "feature FrameCount value 9223372036854775808 is out of range for int"},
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
       "could not configure feature (enum) PixelEncoding: " + andor3sdk::checkError(19).message() +
           R"( (allowed "Mono12", "Mono12Packed", "Mono16", "Mono32"))"},
      {{"FrameRate", Json(1e9)},
       "could not configure feature FrameRate: " + outOfRange + " (allowed 0.01 … " + maxRate + ")"},
      {{"ExposureTime", Json(100)},
       "could not configure feature ExposureTime: " + outOfRange + " (allowed 9.24e-06 … 30)"},
      {{"AOIWidth", Json(65.0)}, "could not configure feature AOIWidth: " + outOfRange + " (allowed 1 … 64)"},
      {{"FrameCount", Json(-1)}, "could not configure feature FrameCount: " + outOfRange + " (allowed 0 … 2147483647)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto reset = Request({{"FrameCount", Json(1.0)}});
    // Puts FrameCount back to 1, so that the 42 found at the end must come from this case and not
    // from the one before.
    ASSERT_OK(UpdateConfiguration(*camera_, reset));
    // The entry before the refused one stays set: there is no rollback.
    auto request = Request({{"FrameCount", Json(42.0)}, c.entry, {"FrameCount", Json(43.0)}});
    EXPECT_ERROR(UpdateConfiguration(*camera_, request), c.want);
    // 42 shows two things: the entry before the refused one was kept, and the 43 after it was
    // never set.
    EXPECT_EQ(Feature("FrameCount"), 42);
  }
}

TEST_F(ConfigEngineTest, RefusalsWithTheAllowedValuesKeepTheCamerasStatus) {
  auto rate = Request({{"FrameRate", Json(1e9)}});
  const base::Error rateErr = UpdateConfiguration(*camera_, rate);
  // The closing bracket shows that the allowed range was added, so the next check looks for the
  // status through an annotated error and not a bare one.
  EXPECT_TRUE(rateErr.message().ends_with(")")) << rateErr.message();
  EXPECT_TRUE(base::Is(rateErr, andor3sdk::ErrOutOfRange));
  auto encoding = Request({{"PixelEncoding", Json("Mono99")}});
  EXPECT_TRUE(base::Is(UpdateConfiguration(*camera_, encoding), andor3sdk::ErrStringNotImplemented));

  // An option the camera knows but does not offer now.
  OpenWith("fault=SetEnumString:PixelEncoding@1=18");
  // Only the set call is made to fail. The camera still reports Mono32 as available, which is why
  // the expected message lists the very option it refuses.
  auto unavailable = Request({{"PixelEncoding", Json("Mono32")}});
  const base::Error err = UpdateConfiguration(*camera_, unavailable);
  EXPECT_ERROR(err, "could not configure feature (enum) PixelEncoding: " + andor3sdk::ErrStringNotAvailable.message() +
                        R"( (allowed "Mono12", "Mono12Packed", "Mono16", "Mono32"))");
  EXPECT_TRUE(base::Is(err, andor3sdk::ErrStringNotAvailable));
}

TEST_F(ConfigEngineTest, RefusalStaysTheCamerasAloneWhenTheAllowedValuesCannotBeRead) {
  struct Case {
    std::string fault;
    std::pair<std::string, Json> entry;
    base::Error status;  // the camera's refusal
    std::string want;
  };
  const base::Error outOfRange = andor3sdk::ErrOutOfRange;
  // Each fault breaks one of the reads behind the hint: the minimum, the maximum or an option's
  // text. The expected message has no bracketed part, and none of the options already read may
  // show up in it.
  const Case cases[] = {
      {"fault=GetFloatMin:FrameRate@1=17",
       {"FrameRate", Json(1e9)},
       outOfRange,
       "could not configure feature FrameRate: " + outOfRange.message()},
      {"fault=GetFloatMax:FrameRate@1=17",
       {"FrameRate", Json(1e9)},
       outOfRange,
       "could not configure feature FrameRate: " + outOfRange.message()},
      {"fault=GetIntMax:AOIWidth@1=17",
       {"AOIWidth", Json(65)},
       outOfRange,
       "could not configure feature AOIWidth: " + outOfRange.message()},
      {"fault=GetEnumStringByIndex:PixelEncoding@2=17",
       {"PixelEncoding", Json("Mono99")},
       andor3sdk::ErrStringNotImplemented,
       "could not configure feature (enum) PixelEncoding: " + andor3sdk::ErrStringNotImplemented.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh simulator for each case, so that a fault from the case before cannot act on this
    // one.
    OpenWith(c.fault);
    auto request = Request({c.entry});
    const base::Error err = UpdateConfiguration(*camera_, request);
    EXPECT_ERROR(err, c.want);
    // The status must be that of the refused set, not that of the read that failed while the hint
    // was being put together.
    EXPECT_TRUE(base::Is(err, c.status));
  }
}

TEST_F(ConfigEngineTest, DescribesWhatTheCameraAcceptsNow) {
  using andor3sdk::FeatureType;
  // Width before left edge again, as the full width would leave the edge no room. The exposure is
  // set to move the upper limit of the frame rate.
  auto request = Request({{"AOIWidth", Json(32.0)}, {"AOILeft", Json(5.0)}, {"ExposureTime", Json(0.05)}});
  ASSERT_OK(UpdateConfiguration(*camera_, request));
  // Read when asked: the ranges follow the area and the exposure just set.
  const Json exposure = Feature("ExposureTime");
  // The exposure read back is used below in place of 0.05, because the camera rounds it and the
  // rate limit follows the rounded value.
  ASSERT_TRUE(exposure.is_number_float());
  struct Case {
    std::string feature;
    FeatureType type;
    std::optional<std::string> want;
  };
  // The area limits follow from the 64-pixel sensor with positions counted from 1: a left edge at
  // 5 leaves 64 - 5 + 1 = 60 columns, and a width of 32 lets the edge go up to 64 - 32 + 1 = 33.
  // Bool, string and command features have no description.
  const Case cases[] = {
      {"AOIWidth", FeatureType::kInt, "(allowed 1 … 60)"},
      {"AOILeft", FeatureType::kInt, "(allowed 1 … 33)"},
      {"FrameCount", FeatureType::kInt, "(allowed 0 … 2147483647)"},
      {"ExposureTime", FeatureType::kFloat, "(allowed 9.24e-06 … 30)"},
      {"FrameRate", FeatureType::kFloat, "(allowed 0.01 … " + base::FormatFloat(1 / exposure.get<double>()) + ")"},
      {"PixelEncoding", FeatureType::kEnum, R"((allowed "Mono12", "Mono12Packed", "Mono16", "Mono32"))"},
      {"TriggerMode", FeatureType::kEnum,
       R"((allowed "Internal", "Software", "External", "External Start", "External Exposure"))"},
      {"SensorCooling", FeatureType::kBool, std::nullopt},
      {"CameraName", FeatureType::kString, std::nullopt},
      {"SoftwareTrigger", FeatureType::kCommand, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature);
    EXPECT_EQ(DescribeAllowed(*camera_, c.feature, c.type), c.want);
  }
}

TEST_F(ConfigEngineTest, DescribesNothingWhenAReadFails) {
  using andor3sdk::FeatureType;
  struct Case {
    std::string fault;
    std::string feature;
    FeatureType type;
  };
  // Covers each camera call that DescribeAllowed makes. An enum read can fail after some options
  // have been collected; the answer must then be nothing, not a shortened list.
  const Case cases[] = {
      {"fault=GetIntMin:AOIWidth@1=17", "AOIWidth", FeatureType::kInt},
      {"fault=GetIntMax:AOIWidth@1=17", "AOIWidth", FeatureType::kInt},
      {"fault=GetFloatMin:FrameRate@1=17", "FrameRate", FeatureType::kFloat},
      {"fault=GetFloatMax:FrameRate@1=17", "FrameRate", FeatureType::kFloat},
      {"fault=GetEnumCount:PixelEncoding@1=17", "PixelEncoding", FeatureType::kEnum},
      {"fault=IsEnumIndexAvailable:PixelEncoding@3=17", "PixelEncoding", FeatureType::kEnum},
      {"fault=GetEnumStringByIndex:PixelEncoding@4=17", "PixelEncoding", FeatureType::kEnum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    OpenWith(c.fault);
    EXPECT_EQ(DescribeAllowed(*camera_, c.feature, c.type), std::nullopt);
  }
}

TEST_F(ConfigEngineTest, ReadBackMismatch) {
  // A longer exposure lowers the frame rate the camera can deliver.
  auto request = Request({{"FrameRate", Json(50.0)}, {"ExposureTime", Json(0.05)}});
  // The camera accepts 50 at first, then the 0.05 s exposure limits it to about 1 / 0.05 = 20.
  // Neither set call fails, so only the readback after the last entry can reveal the change.
  const base::Error err = UpdateConfiguration(*camera_, request);
  const Json rate = Feature("FrameRate");
  ASSERT_TRUE(rate.is_number_float());
  // Guards the test itself: if the rate had stayed at 50 there would be no mismatch to report.
  ASSERT_NE(rate.get<double>(), 50.0);
  EXPECT_ERROR(err, "configuration readback failed: feature FrameRate expected 50 but got " +
                        base::FormatFloat(rate.get<double>()));
}

TEST_F(ConfigEngineTest, ReadsInOrderSkippingUnimplemented) {
  FeatureRead got = ReadMultipleFeatures(
      *camera_, {"SensorWidth", "AccumulateCount", "CameraModel", "CycleMode", "SensorCooling", "ExposureTime"});
  ASSERT_OK(got.err);
  std::vector<std::string> names;
  for (const auto& f : got.config.Features) names.push_back(f.FeatureName);
  // AccumulateCount is gone without an error and the rest keep the order asked for, not that of
  // the catalogue.
  EXPECT_EQ(names,
            (std::vector<std::string>{"SensorWidth", "CameraModel", "CycleMode", "SensorCooling", "ExposureTime"}));
  EXPECT_EQ(got.config.Get("SensorWidth"), Json(64));
  EXPECT_EQ(got.config.Get("CameraModel"), Json("Simulated sCMOS"));
  EXPECT_EQ(got.config.Get("CycleMode"), Json("Fixed"));
  EXPECT_EQ(got.config.Get("SensorCooling"), Json(false));
  ASSERT_TRUE(got.config.Get("ExposureTime").has_value());
  EXPECT_TRUE(got.config.Get("ExposureTime")->is_number_float());
}

TEST_F(ConfigEngineTest, ReadStopsAtTheFirstFailureKeepingWhatWasRead) {
  struct Case {
    std::string fault;  // simulator option; "" for none
    std::string feature;
    std::string want;
  };
  // One case for each way a read can end early. A failed IsImplemented passes the camera's error
  // on without naming the feature, and the enum case has its extra colon after "feature".
  const Case cases[] = {
      {"", "Bogus", "unknown feature: Bogus"},
      {"", "SoftwareTrigger", "feature SoftwareTrigger is a 'command' and cannot be read"},
      {"fault=IsImplemented:FrameCount@1=17", "FrameCount", Comm()},
      {"fault=GetInt:FrameCount@1=17", "FrameCount", "could not read feature FrameCount: " + Comm()},
      {"fault=GetFloat:ExposureTime@1=17", "ExposureTime", "could not read feature ExposureTime: " + Comm()},
      {"fault=GetBool:SensorCooling@1=17", "SensorCooling", "could not read feature SensorCooling: " + Comm()},
      {"fault=GetString:SerialNumber@1=17", "SerialNumber", "could not read feature SerialNumber: " + Comm()},
      {"fault=GetEnumIndex:PixelEncoding@1=17", "PixelEncoding", "could not read feature: PixelEncoding: " + Comm()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature + " " + c.fault);
    OpenWith(c.fault);
    // The failing feature sits between two good ones: SensorWidth has to survive in the result,
    // and SensorHeight must not be read after the failure.
    FeatureRead got = ReadMultipleFeatures(*camera_, {"SensorWidth", c.feature, "SensorHeight"});
    EXPECT_ERROR(got.err, c.want);
    ASSERT_EQ(got.config.Features.size(), 1u);
    EXPECT_EQ(got.config.Features[0].FeatureName, "SensorWidth");
  }
}

TEST_F(ConfigEngineTest, ConfigurationHoldsEveryReadableImplementedFeature) {
  FeatureRead got = ReadConfiguration(*camera_);
  // Also shows that no command is asked for, since one that the camera implements would have ended
  // the read with an error.
  ASSERT_OK(got.err);
  EXPECT_FALSE(got.config.Get("AccumulateCount").has_value());  // not implemented
  EXPECT_FALSE(got.config.Get("SoftwareTrigger").has_value());  // a command
  EXPECT_EQ(got.config.Get("SensorWidth"), Json(64));
  EXPECT_EQ(got.config.Get("CameraModel"), Json("Simulated sCMOS"));
  EXPECT_EQ(got.config.Get("PixelEncoding"), Json("Mono16"));
  // 86 readable catalogue features, of which the simulator lacks 17.
  EXPECT_EQ(got.config.Features.size(), 69u);
}

}  // namespace
}  // namespace lumrake::andor3
