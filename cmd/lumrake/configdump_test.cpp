// configdump and devices against a recording vendor table: what they print,
// and that every way out closes the camera before finalising the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/lumrake/commands.hpp"
#include "streamer/andor3/andor3sdk/testdata/fake_atcore.hpp"

namespace lumrake::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test sets the answers of the fake vendor table, runs a command through run(), then checks
// the returned error, the printed text or the order of the vendor calls.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // Runs action with standard output captured into printed.
  template <typename Action>
  base::Error run(Action action) {
    ::testing::internal::CaptureStdout();
    // The error is kept until the capture has ended; returning it directly would leave standard
    // output captured, and a second run in the same test could not start its own capture.
    base::Error err = action();
    printed = ::testing::internal::GetCapturedStdout();
    return err;
  }

  // The count is limited to what was recorded: with 1 call and n = 2 it returns that one call, so
  // a comparison with two expected calls fails instead of reading before the start.
  std::vector<std::string> lastCalls(std::size_t n) const {
    return {fake.calls.end() - static_cast<std::ptrdiff_t>(std::min(n, fake.calls.size())), fake.calls.end()};
  }

  andor3sdk::testutil::FakeAtcore fake;
  // Declared after fake, so it is built after and destroyed before the object it refers to.
  andor3sdk::testutil::ScopedFakeAtcore installed{fake};
  std::string printed;
};

TEST_F(DiagnosticsTest, ConfigdumpReadsEveryFeatureBeforePrinting) {
  fake.intOut = 1;  // every feature implemented, every flag set, enums at index 1 of 1 option
  fake.intValue = 42;
  fake.text = {U'x'};
  ASSERT_TRUE(run([] { return configdump(0, false, false); }).ok());

  // Command features trigger something in the camera and have no value to read, so the dump must
  // not touch them, not even to ask whether they are implemented.
  for (const std::string& call : fake.calls) {
    for (const char* command : {"AcquisitionStart", "AcquisitionStop", "SoftwareTrigger", "TimestampClockReset"}) {
      EXPECT_THAT(call, ::testing::Not(HasSubstr(command)));
    }
  }
  // Each feature: implemented, the three flags, then the value.
  auto at = std::find(fake.calls.begin(), fake.calls.end(), "IsImplemented(7, PixelEncoding)");
  ASSERT_LE(at + 9, fake.calls.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 9),
            (std::vector<std::string>{
                "IsImplemented(7, PixelEncoding)", "IsReadable(7, PixelEncoding)", "IsWritable(7, PixelEncoding)",
                "IsReadOnly(7, PixelEncoding)", "GetEnumIndex(7, PixelEncoding)", "GetEnumCount(7, PixelEncoding)",
                "GetEnumStringByIndex(7, PixelEncoding, 0, 128)", "IsEnumIndexAvailable(7, PixelEncoding, 0)",
                "IsEnumIndexImplemented(7, PixelEncoding, 0)"}));
  EXPECT_THAT(lastCalls(2), ElementsAre("Close(7)", "FinaliseLibrary()"));

  // 86 features, sorted; the enums have one option line each.
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = printed.substr(start, end - start);
    // The option lines of an enum start with a space; only lines that start with a feature name
    // are collected.
    if (line[0] != ' ') names.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(names.size(), 86u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(printed, HasSubstr("\nAOIWidth                       Int        Readable: Yes   Writable: Yes   "
                                 "ReadOnly: Yes   42 \n"));
  // The fake answers 1 both for the current index and for the option count. The loop in readEnum
  // then covers only option 0, which does not equal index 1, so the row gets no value and prints
  // nil.
  EXPECT_THAT(printed, HasSubstr("\nPixelEncoding                  Enum       Readable: Yes   Writable: Yes   "
                                 "ReadOnly: Yes   <nil> \n" +
                                 std::string(89, ' ') + " 0: x                              IsAvailable: Yes    \n"));
}

TEST_F(DiagnosticsTest, ConfigdumpCleansUpOnEveryFailure) {
  struct Row {
    const char* label;
    std::map<std::string, int> status;
    std::string error;
    std::vector<std::string> last;
  };
  // The rows fail in turn at the library's start, the opening, the implemented query, a flag, a
  // value and an enum option. A status key names either a function, as Open does, or one exact
  // call with its arguments. Handle 12 is what opening index 5 yields.
  const Row rows[] = {
      {"library does not start",
       {{"InitialiseLibrary", 1}},
       "ANDOR3 SDK ERROR (1): NOTINITIALISED",
       {"InitialiseLibrary()"}},
      {"camera does not open", {{"Open", 6}}, "ANDOR3 SDK ERROR (6): OUTOFRANGE", {"Open(5)", "FinaliseLibrary()"}},
      {"implemented query",
       {{"IsImplemented(12, SensorWidth)", 2}},
       "ANDOR3 SDK ERROR (2): NOTIMPLEMENTED",
       {"IsImplemented(12, SensorWidth)", "Close(12)", "FinaliseLibrary()"}},
      {"flag query", {{"IsReadOnly", 40}}, "UNKNOWN ERROR (40)", {"Close(12)", "FinaliseLibrary()"}},
      {"value read",
       {{"GetInt(12, SensorWidth)", 17}},
       "ANDOR3 SDK ERROR (17): COMM",
       {"GetInt(12, SensorWidth)", "Close(12)", "FinaliseLibrary()"}},
      {"enum option read",
       {{"IsEnumIndexImplemented", 8}},
       "ANDOR3 SDK ERROR (8): INDEXNOTIMPLEMENTED",
       {"Close(12)", "FinaliseLibrary()"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The rows share one fake, so the calls of the row before have to go, or the FinaliseLibrary
    // count below would include them.
    fake.calls.clear();
    fake.status = row.status;
    fake.intOut = 1;
    base::Error err = run([] { return configdump(5, true, true); });
    EXPECT_EQ(err.message(), row.error);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(lastCalls(row.last.size()), row.last);
    // Only a library that started is finalised: configdump creates its guard after
    // InitialiseLibrary succeeded, so the first row expects 0 calls and the others exactly 1.
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "FinaliseLibrary()"),
              row.last.front() == "InitialiseLibrary()" ? 0 : 1);
  }
}

TEST_F(DiagnosticsTest, ConfigdumpJsonFailurePrintsNothing) {
  fake.intOut = 1;
  // JSON has no number for infinity, so the conversion fails after all features were read, and
  // both guards still run on that way out.
  fake.floatValue = std::numeric_limits<double>::infinity();
  EXPECT_EQ(run([] { return configdump(0, true, false); }).message(), "json: unsupported value: +Inf");
  EXPECT_EQ(printed, "");
  EXPECT_THAT(lastCalls(2), ElementsAre("Close(7)", "FinaliseLibrary()"));

  // The text form writes it.
  ASSERT_TRUE(run([] { return configdump(0, false, false); }).ok());
  EXPECT_THAT(printed, HasSubstr("\nFrameRate                      Float      Readable: Yes   Writable: Yes   "
                                 "ReadOnly: Yes   +Inf \n"));
}

TEST_F(DiagnosticsTest, DevicesListsEveryCamera) {
  // The integer answer serves as the device count here, so cameras 0 and 1 are opened, each closed
  // before the next.
  fake.intValue = 2;
  fake.text = {U'S', U'i', U'm'};
  ASSERT_TRUE(run([] { return devices(); }).ok());
  EXPECT_EQ(printed, "0: Sim\n1: Sim\n");
  EXPECT_THAT(fake.calls,
              ElementsAre("InitialiseLibrary()", "GetInt(1, DeviceCount)", "Open(0)", "GetString(7, CameraModel, 128)",
                          "Close(7)", "Open(1)", "GetString(8, CameraModel, 128)", "Close(8)", "FinaliseLibrary()"));
}

TEST_F(DiagnosticsTest, DevicesFailures) {
  struct Row {
    const char* label;
    std::int64_t count;
    std::map<std::string, int> status;
    std::string error;
    // Unlike configdump, devices prints as it goes: the line of camera 0 stays when camera 1
    // fails.
    std::string printed;
    std::vector<std::string> last;
  };
  const Row rows[] = {
      // The library's own start failure is not examined; the count reports it.
      {"library does not start",
       1,
       {{"InitialiseLibrary", 1}, {"GetInt", 1}},
       "ANDOR3 SDK ERROR (1): NOTINITIALISED",
       "",
       {"GetInt(1, DeviceCount)", "FinaliseLibrary()"}},
      {"no camera", 0, {}, "no devices present (count: 0)", "", {"GetInt(1, DeviceCount)", "FinaliseLibrary()"}},
      {"second camera does not open",
       2,
       {{"Open(1)", 38}},
       "ANDOR3 SDK ERROR (38): DEVICEINUSE",
       "0: Sim\n",
       {"Close(7)", "Open(1)", "FinaliseLibrary()"}},
      {"second model unreadable",
       2,
       {{"GetString(8, CameraModel, 128)", 10}},
       "ANDOR3 SDK ERROR (10): CONNECTION",
       "0: Sim\n",
       {"GetString(8, CameraModel, 128)", "Close(8)", "FinaliseLibrary()"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fake.calls.clear();
    fake.intValue = row.count;
    fake.status = row.status;
    fake.text = {U'S', U'i', U'm'};
    EXPECT_EQ(run([] { return devices(); }).message(), row.error);
    EXPECT_EQ(printed, row.printed);
    // When Open(1) fails, FinaliseLibrary follows it directly, since there is no second handle to
    // close.
    EXPECT_EQ(lastCalls(row.last.size()), row.last);
  }
}

}  // namespace
}  // namespace lumrake::cmd
