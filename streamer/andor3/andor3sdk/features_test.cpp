#include "streamer/andor3/andor3sdk/features.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace lumrake::andor3sdk {
namespace {

std::set<Feature> asSet(const std::vector<Feature>& features) { return {features.begin(), features.end()}; }

TEST(FeaturesTest, CatalogueCountsByType) {
  std::map<FeatureType, int> counts;
  for (const auto& [feature, type] : Features()) ++counts[type];
  std::map<FeatureType, int> want{{"Int", 29},    {"Float", 13}, {"Bool", 19},
                                  {"String", 6},  {"Enum", 19},  {"Command", 4}};
  EXPECT_EQ(counts, want);
  EXPECT_EQ(Features().size(), 90u);
}

TEST(FeaturesTest, LookupIsExactAndCaseSensitive) {
  struct Row {
    const char* name;
    std::optional<FeatureType> type;
  };
  // The names whose type is easy to get wrong, and misspellings.
  const Row rows[] = {
      {"ExposureTime", "Float"},   {"exposuretime", std::nullopt}, {"BitDepth", "Enum"},
      {"BytesPerPixel", "Float"},  {"PixelHeight", "Float"},       {"PixelWidth", "Float"},
      {"AOIBinning", "Enum"},      {"AOIHBin", "Int"},             {"AOIVBin", "Int"},
      {"MultitrackSelector", "Int"}, {"RowNExposureEndEvent", "Int"}, {"BufferOverflowEvent", "Int"},
      {"DeviceCount", "Int"},      {"AuxOutSourceTwo", "Enum"},    {"ControllerID", "String"},
      {"TimestampClockReset", "Command"}, {"SensorCooling", "Bool"}, {"", std::nullopt},
      {"ExposureTime ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LookupFeature(row.name), row.type);
  }
}

TEST(FeaturesTest, AllFeaturesMatching) {
  EXPECT_EQ(asSet(AllFeaturesMatching({"Command"})),
            (std::set<Feature>{"AcquisitionStart", "AcquisitionStop", "SoftwareTrigger", "TimestampClockReset"}));

  auto nonCommands = AllFeaturesMatching({"Int", "Float", "Bool", "String", "Enum"});
  EXPECT_EQ(nonCommands.size(), 86u);
  EXPECT_EQ(asSet(nonCommands).size(), 86u);
  EXPECT_EQ(asSet(nonCommands).count("AcquisitionStart"), 0u);

  auto ints = AllFeaturesMatching({"Int", "Int"});
  EXPECT_EQ(ints.size(), 29u);
  EXPECT_EQ(asSet(ints).size(), 29u);
  for (const Feature& f : ints) EXPECT_EQ(LookupFeature(f), "Int") << f;

  EXPECT_TRUE(AllFeaturesMatching({}).empty());
  EXPECT_TRUE(AllFeaturesMatching({"int"}).empty());
  EXPECT_TRUE(AllFeaturesMatching({"Double", ""}).empty());
}

}  // namespace
}  // namespace lumrake::andor3sdk
