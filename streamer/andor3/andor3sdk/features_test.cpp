/*
 * Pins the feature catalogue by its counts per type, by sample lookups and by filtering. Since the
 * catalogue has no fixed order, results are compared as sets, and sizes are checked on the vectors
 * as well because a set would hide duplicates.
 */
#include "streamer/andor3/andor3sdk/features.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace lumrake::andor3sdk {
namespace {

using enum FeatureType;

std::set<Feature> asSet(const std::vector<Feature>& features) { return {features.begin(), features.end()}; }

TEST(FeaturesTest, CatalogueCountsByType) {
  std::map<FeatureType, int> counts;
  for (const auto& [feature, type] : Features()) ++counts[type];
  // The whole map is compared, so a feature moved from one type to another fails even though the
  // total stays at 90.
  std::map<FeatureType, int> want{{kInt, 29}, {kFloat, 13}, {kBool, 19}, {kString, 6}, {kEnum, 19}, {kCommand, 4}};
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
      {"ExposureTime", kFloat},
      {"exposuretime", std::nullopt},
      {"BitDepth", kEnum},
      {"BytesPerPixel", kFloat},
      {"PixelHeight", kFloat},
      {"PixelWidth", kFloat},
      {"AOIBinning", kEnum},
      {"AOIHBin", kInt},
      {"AOIVBin", kInt},
      {"MultitrackSelector", kInt},
      {"RowNExposureEndEvent", kInt},
      {"BufferOverflowEvent", kInt},
      {"DeviceCount", kInt},
      {"AuxOutSourceTwo", kEnum},
      {"ControllerID", kString},
      {"TimestampClockReset", kCommand},
      {"SensorCooling", kBool},
      {"", std::nullopt},
      {"ExposureTime ", std::nullopt},
  };
  // Lookup neither trims nor folds case: "ExposureTime " with a trailing space and "exposuretime"
  // are both absent, as is the empty name.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LookupFeature(row.name), row.type);
  }
}

TEST(FeaturesTest, AllFeaturesMatching) {
  EXPECT_EQ(asSet(AllFeaturesMatching({kCommand})),
            (std::set<Feature>{"AcquisitionStart", "AcquisitionStop", "SoftwareTrigger", "TimestampClockReset"}));

  // Leaving out the 4 commands gives 90 - 4 = 86. Equal vector and set sizes show that no name
  // came back twice.
  auto nonCommands = AllFeaturesMatching({kInt, kFloat, kBool, kString, kEnum});
  EXPECT_EQ(nonCommands.size(), 86u);
  EXPECT_EQ(asSet(nonCommands).size(), 86u);
  EXPECT_EQ(asSet(nonCommands).count("AcquisitionStart"), 0u);

  // Asking for the same type twice must still list each integer feature once.
  auto ints = AllFeaturesMatching({kInt, kInt});
  EXPECT_EQ(ints.size(), 29u);
  EXPECT_EQ(asSet(ints).size(), 29u);
  for (const Feature& f : ints) EXPECT_EQ(LookupFeature(f), kInt) << f;

  EXPECT_TRUE(AllFeaturesMatching({}).empty());
}

// The names the program writes out for each type.
TEST(FeaturesTest, TypeTexts) {
  const std::pair<FeatureType, const char*> rows[] = {
      {kInt, "Int"}, {kFloat, "Float"}, {kBool, "Bool"}, {kString, "String"}, {kEnum, "Enum"}, {kCommand, "Command"},
  };
  // The comparison is by content, since FeatureTypeText returns a string_view.
  for (const auto& [type, text] : rows) EXPECT_EQ(FeatureTypeText(type), text);
}

}  // namespace
}  // namespace lumrake::andor3sdk
