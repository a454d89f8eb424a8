/*
 * Pins the exact bytes of the feature dump in both forms, text table and JSON. Two builders make
 * the rows: implemented gives a readable, read-only feature, and pixelEncoding extends it to a
 * writable enum with three options. The tests then compare whole strings, so a changed width,
 * blank or key order fails them.
 */
#include "cmd/lumrake/feature_value.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "testsupport/status.hpp"

namespace lumrake::cmd {
namespace {

using enum andor3sdk::FeatureType;

// The value's type must be spelled out by callers, as in std::int64_t{2560}, to select the
// intended alternative; {} leaves it absent.
FeatureValue implemented(std::string feature, andor3sdk::FeatureType type, FeatureData value) {
  FeatureValue row;
  row.Feature = std::move(feature);
  row.FeatureType = type;
  row.IsImplemented = true;
  row.IsReadable = true;
  row.IsReadOnly = true;
  row.Value = std::move(value);
  return row;
}

// The options' flags differ so that swapped cells would show: Mono16 is implemented but
// unavailable, Mono32 the reverse.
FeatureValue pixelEncoding(bool showAll) {
  FeatureValue row = implemented("PixelEncoding", kEnum, {});
  row.IsReadOnly = false;
  row.IsWritable = true;
  row.EnumIndex = 1;
  row.EnumValues = {
      {0, "Mono12", true, true, showAll}, {1, "Mono16", true, false, showAll}, {2, "Mono32", false, true, showAll}};
  // Copies the option with its ShowAll, so the value cell and the option lines use the same form.
  // The list has to be filled first.
  row.Value = row.EnumValues[1];
  return row;
}

TEST(FeatureValueTest, TableRowColumns) {
  // Each cell is 13 characters padded to 15, and the separator adds one more, which makes the
  // three blanks after "Yes" and "No".
  const std::string cells = "Readable: Yes   Writable:  No   ReadOnly: Yes   ";
  struct Row {
    const char* label;
    FeatureValue row;
    std::string want;
  };
  // Keeps the default flags and an absent value; its line stops after the type, with no cells and
  // no blank before the line break.
  FeatureValue notImplemented;
  notImplemented.Feature = "LUTIndex";
  notImplemented.FeatureType = kInt;
  // The float rows cover plain, exponent, whole and NaN output. The long name exceeds its
  // 30-character column and shifts the rest of the line to the right instead of being cut.
  const Row rows[] = {
      {"int", implemented("SensorWidth", kInt, std::int64_t{2560}),
       "SensorWidth                    Int        " + cells + "2560 \n"},
      {"negative int", implemented("AOILeft", kInt, std::int64_t{-3}),
       "AOILeft                        Int        " + cells + "-3 \n"},
      {"plain float", implemented("ExposureTime", kFloat, 0.0100056),
       "ExposureTime                   Float      " + cells + "0.0100056 \n"},
      {"large float", implemented("FrameRate", kFloat, 1e6),
       "FrameRate                      Float      " + cells + "1e+06 \n"},
      {"small float", implemented("RowReadTime", kFloat, 9.24e-06),
       "RowReadTime                    Float      " + cells + "9.24e-06 \n"},
      {"whole float", implemented("BytesPerPixel", kFloat, 2.0),
       "BytesPerPixel                  Float      " + cells + "2 \n"},
      {"nan", implemented("SensorTemperature", kFloat, std::nan("")),
       "SensorTemperature              Float      " + cells + "NaN \n"},
      {"bool", implemented("SensorCooling", kBool, false),
       "SensorCooling                  Bool       " + cells + "false \n"},
      {"string", implemented("SerialNumber", kString, std::string("SIM-0000")),
       "SerialNumber                   String     " + cells + "SIM-0000 \n"},
      {"empty string", implemented("ControllerID", kString, std::string()),
       "ControllerID                   String     " + cells + " \n"},
      {"enum without options", implemented("AOILayout", kEnum, {}),
       "AOILayout                      Enum       " + cells + "<nil> \n"},
      {"long name", implemented("AVeryLongFeatureNameOfThirtyFiveCh", kInt, std::int64_t{1}),
       "AVeryLongFeatureNameOfThirtyFiveCh Int        " + cells + "1 \n"},
      {"not implemented", notImplemented, "LUTIndex                       Int        Not Implemented\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.row.TableRow(), row.want);
  }
}

TEST(FeatureValueTest, EnumRowsListOptionsUnderTheValue) {
  // One blank short of the value's offset, because each expected option line below starts with the
  // separating blank.
  const std::string pad(89, ' ');
  const std::string head = "PixelEncoding                  Enum       Readable: Yes   Writable: Yes   ReadOnly:  No   ";
  // "IsAvailable:  No" is 16 characters padded to 20, so an option line ends in four blanks; the
  // value line has a fifth from the row format.
  EXPECT_EQ(pixelEncoding(false).TableRow(), head + "1: Mono16                         IsAvailable:  No     \n" + pad +
                                                 " 0: Mono12                         IsAvailable: Yes    \n" + pad +
                                                 " 1: Mono16                         IsAvailable:  No    \n" + pad +
                                                 " 2: Mono32                         IsAvailable: Yes    \n");
  // Only this form reveals that Mono32 is not implemented.
  EXPECT_EQ(pixelEncoding(true).TableRow(),
            head + "1: Mono16                         IsImplemented: Yes   IsAvailable:  No     \n" + pad +
                " 0: Mono12                         IsImplemented: Yes   IsAvailable: Yes    \n" + pad +
                " 1: Mono16                         IsImplemented: Yes   IsAvailable:  No    \n" + pad +
                " 2: Mono32                         IsImplemented:  No   IsAvailable: Yes    \n");
  // The options start in column 91, under the value; the value line alone
  // ends with a blank before its line break.
  EXPECT_EQ(pixelEncoding(false).TableRow().find("1: Mono16"), 90u);
}

TEST(FeatureValueTest, Json) {
  FeatureValue notImplemented;
  notImplemented.Feature = "AccumulateCount";
  notImplemented.FeatureType = kInt;
  // An enum with neither value nor options: "value" is null and "enum_values" is missing rather
  // than an empty array.
  FeatureValue noOptions = implemented("AOILayout", kEnum, {});
  // ShowAll is set here, yet the expected JSON has no trace of it: both flags of an option are
  // written either way.
  auto json =
      FeatureValuesJson({notImplemented, noOptions, pixelEncoding(true), implemented("ExposureTime", kFloat, 1e-7)});
  ASSERT_OK(json);
  // The raw string holds the line breaks and two-blank indentation literally, so reindenting it
  // breaks the comparison. The small double reads 1e-7 here, while the table pads exponents to two
  // digits, as in 9.24e-06.
  EXPECT_EQ(*json, R"([
  {
    "feature": "AccumulateCount",
    "feature_type": "Int",
    "is_implemented": false,
    "is_readable": false,
    "is_writable": false,
    "is_read_only": false,
    "value": null
  },
  {
    "feature": "AOILayout",
    "feature_type": "Enum",
    "is_implemented": true,
    "is_readable": true,
    "is_writable": false,
    "is_read_only": true,
    "value": null
  },
  {
    "feature": "PixelEncoding",
    "feature_type": "Enum",
    "is_implemented": true,
    "is_readable": true,
    "is_writable": true,
    "is_read_only": false,
    "value": {
      "index": 1,
      "name": "Mono16",
      "is_implemented": true,
      "is_available": false
    },
    "enum_values": [
      {
        "index": 0,
        "name": "Mono12",
        "is_implemented": true,
        "is_available": true
      },
      {
        "index": 1,
        "name": "Mono16",
        "is_implemented": true,
        "is_available": false
      },
      {
        "index": 2,
        "name": "Mono32",
        "is_implemented": false,
        "is_available": true
      }
    ]
  },
  {
    "feature": "ExposureTime",
    "feature_type": "Float",
    "is_implemented": true,
    "is_readable": true,
    "is_writable": false,
    "is_read_only": true,
    "value": 1e-7
  }
])");
  // Without rows the array closes on the same line, despite the indented mode.
  EXPECT_EQ(FeatureValuesJson({}), "[]");

  // Infinity has no JSON form, so one such value fails the whole array; the table, by contrast,
  // prints even NaN.
  auto infinite = FeatureValuesJson({implemented("FrameRate", kFloat, INFINITY)});
  // ASSERT rather than EXPECT, since the next line reads an error that exists only when the call
  // failed.
  ASSERT_FALSE(infinite.has_value());
  EXPECT_EQ(infinite.error().message(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace lumrake::cmd
