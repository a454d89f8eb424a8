/*
 * Checks how a choice of camera library turns into a function table or an error message. Most
 * tests call LoadAtcore() directly with a path, an empty choice or a registered name, which leaves
 * the process-wide resolution untouched. The last one goes through the binding's own functions and
 * so uses up that single resolution. The expected messages include the dynamic loader's own
 * wording.
 */
#include "streamer/andor3/andor3sdk/atcore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "streamer/andor3/andor3sdk/andor3sdk.hpp"

namespace lumrake::andor3sdk {
namespace {

constexpr const char* kRemedy = " (set LUMRAKE_ATCORE=sim to use the simulated camera)";

// The path appears twice in the message: once from this code and once from the dynamic loader's
// reason.
TEST(LoadAtcoreTest, MissingLibraryNamesItAndTheRemedy) {
  auto table = LoadAtcore("/nonexistent/libatcore.so");
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().message(),
            std::string("could not load camera library /nonexistent/libatcore.so: /nonexistent/libatcore.so: "
                        "cannot open shared object file: No such file or directory") +
                kRemedy);

  auto vendor = LoadAtcore("");
  // Where the default library loads there is no failure to compare, so the rest is skipped; the
  // checks above have already run by then.
  if (vendor.has_value()) GTEST_SKIP() << "the vendor library is installed here";
  EXPECT_EQ(vendor.error().message(),
            std::string("could not load camera library libatcore.so.3: libatcore.so.3: cannot open shared object "
                        "file: No such file or directory") +
                kRemedy);
}

TEST(LoadAtcoreTest, LibraryLackingAFunctionNamesIt) {
  auto table = LoadAtcore(PARTIAL_ATCORE_PATH);
  ASSERT_FALSE(table.has_value());
  // The loader stops at the first required function it cannot find, here AT_Open, so one name is
  // reported however many are lacking.
  EXPECT_EQ(table.error().message(), fmt::format("could not load camera library {0}: {0}: undefined symbol: AT_Open{1}",
                                                 PARTIAL_ATCORE_PATH, kRemedy));
}

TEST(LoadAtcoreTest, FeatureCallbackFunctionsAreOptional) {
  struct Case {
    const char* library;
    bool callbacks;
  };
  for (const Case& c : {Case{REQUIRED_ATCORE_PATH, false}, Case{SIMCAM_ATCORE_PATH, true}}) {
    SCOPED_TRACE(c.library);
    auto table = LoadAtcore(c.library);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    // Flush stands for the required functions, which must be present in both libraries. The two
    // callback functions may be null, so a caller has to test them before use.
    EXPECT_NE((*table)->Flush, nullptr);
    EXPECT_EQ((*table)->RegisterFeatureCallback != nullptr, c.callbacks);
    EXPECT_EQ((*table)->UnregisterFeatureCallback != nullptr, c.callbacks);
  }
}

TEST(LoadAtcoreTest, BuiltInTablesAreChosenByTheirRegisteredName) {
  // Static, so the address stays valid after the test and the lambda can use it without a capture;
  // a capturing lambda would not convert to the loader's function pointer type. Its functions are
  // null, and only its address is compared.
  static const AtcoreTable kBuiltIn{};
  RegisterBuiltIn("builtin-ok", "the first table", [] { return base::Result<const AtcoreTable*>(&kBuiltIn); });
  RegisterBuiltIn("builtin-failing", "the second table",
                  [] { return base::Result<const AtcoreTable*>(base::Fail(base::Error::New("bad option"))); });
  // A later registration under the same name replaces the earlier one.
  RegisterBuiltIn("builtin-failing", "the replaced table",
                  [] { return base::Result<const AtcoreTable*>(base::Fail(base::Error::New("no room"))); });

  auto ok = LoadAtcore("builtin-ok");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, &kBuiltIn);

  auto failing = LoadAtcore("builtin-failing");
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "could not start the replaced table: no room");

  // A name nothing registered is taken for a library path.
  auto unknown = LoadAtcore("builtin-other");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), std::string("could not load camera library builtin-other: builtin-other: cannot "
                                                   "open shared object file: No such file or directory") +
                                           kRemedy);
}

// The only test that lets the process choose its library from the
// environment; the others install a table of their own.
TEST(LoadAtcoreTest, EveryCallReportsTheLoadFailure) {
  // A table left by another test would be returned before the environment is looked at.
  SetVendorForTest(nullptr);
  // Has to come before the first vendor call, since the outcome is kept and later changes to the
  // variable have no effect.
  ASSERT_EQ(setenv("LUMRAKE_ATCORE", "/nonexistent/libatcore.so", 1), 0);
  const std::string want = std::string(
                               "could not load camera library /nonexistent/libatcore.so: /nonexistent/libatcore.so: "
                               "cannot open shared object file: No such file or directory") +
                           kRemedy;
  // This call triggers the load; the ones below get the stored error.
  EXPECT_EQ(InitialiseLibrary().message(), want);
  EXPECT_EQ(DeviceCount().error().message(), want);
  OpenResult opened = Open(0);
  EXPECT_EQ(opened.err.message(), want);
  // Even without a library, Open returns a closed camera object and not null.
  ASSERT_NE(opened.camera, nullptr);
  EXPECT_FALSE(opened.camera->IsOpen());
  EXPECT_EQ(FinaliseLibrary().message(), want);
}

}  // namespace
}  // namespace lumrake::andor3sdk
