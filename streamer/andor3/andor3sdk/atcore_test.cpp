#include "streamer/andor3/andor3sdk/atcore.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "streamer/andor3/andor3sdk/andor3sdk.hpp"

namespace lumrake::andor3sdk {
namespace {

constexpr const char* kRemedy = " (set LUMRAKE_ATCORE=sim to use the simulated camera)";

TEST(LoadAtcoreTest, MissingLibraryNamesItAndTheRemedy) {
  auto table = LoadAtcore("/nonexistent/libatcore.so");
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().message(),
            std::string("could not load camera library /nonexistent/libatcore.so: /nonexistent/libatcore.so: "
                        "cannot open shared object file: No such file or directory") +
                kRemedy);

  auto vendor = LoadAtcore("");
  if (vendor.has_value()) GTEST_SKIP() << "the vendor library is installed here";
  EXPECT_EQ(vendor.error().message(),
            std::string("could not load camera library libatcore.so.3: libatcore.so.3: cannot open shared object "
                        "file: No such file or directory") +
                kRemedy);
}

TEST(LoadAtcoreTest, LibraryLackingAFunctionNamesIt) {
  auto table = LoadAtcore(PARTIAL_ATCORE_PATH);
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().message(), fmt::format("could not load camera library {0}: {0}: undefined symbol: AT_Open{1}",
                                                 PARTIAL_ATCORE_PATH, kRemedy));
}

// The only test that lets the process choose its library from the
// environment; the others install a table of their own.
TEST(LoadAtcoreTest, EveryCallReportsTheLoadFailure) {
  SetVendorForTest(nullptr);
  ASSERT_EQ(setenv("LUMRAKE_ATCORE", "/nonexistent/libatcore.so", 1), 0);
  const std::string want = std::string(
                               "could not load camera library /nonexistent/libatcore.so: /nonexistent/libatcore.so: "
                               "cannot open shared object file: No such file or directory") +
                           kRemedy;
  EXPECT_EQ(InitialiseLibrary().message(), want);
  EXPECT_EQ(DeviceCount().error().message(), want);
  OpenResult opened = Open(0);
  EXPECT_EQ(opened.err.message(), want);
  ASSERT_NE(opened.camera, nullptr);
  EXPECT_FALSE(opened.camera->IsOpen());
  EXPECT_EQ(FinaliseLibrary().message(), want);
}

}  // namespace
}  // namespace lumrake::andor3sdk
