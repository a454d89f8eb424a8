// libsimcam_atcore.so, loaded the way the program loads a vendor library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "simcam/simcam.hpp"

namespace lumrake::simcam {
namespace {

using atcore::AT_64;
using atcore::AT_H;
using atcore::AT_WC;

TEST(AtcoreExportsTest, SharedLibraryExportsTheFunctionsAndKeepsItsOwnSimulator) {
  // The in-process simulator and the library's must not be the same.
  ASSERT_FALSE(ResetForTest("cameras=1"));
  ::setenv("LUMRAKE_SIM", "cameras=3,width=64,height=32", 1);
  void* lib = dlopen(SIMCAM_ATCORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();

#define SIMCAM_NAME(name, takesFeature, params, args) "AT_" #name,
  const char* names[] = {LUMRAKE_ATCORE_ALL_FUNCTIONS(SIMCAM_NAME)};
#undef SIMCAM_NAME
  for (const char* name : names) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // Nothing but the vendor functions leaks out of it.
  EXPECT_EQ(dlsym(lib, "_ZN7lumrake6simcam4LoadEv"), nullptr);

  auto init = reinterpret_cast<int (*)()>(dlsym(lib, "AT_InitialiseLibrary"));
  auto getInt = reinterpret_cast<int (*)(AT_H, const AT_WC*, AT_64*)>(dlsym(lib, "AT_GetInt"));
  auto open = reinterpret_cast<int (*)(int, AT_H*)>(dlsym(lib, "AT_Open"));
  auto getString = reinterpret_cast<int (*)(AT_H, const AT_WC*, AT_WC*, int)>(dlsym(lib, "AT_GetString"));
  ASSERT_EQ(init(), 0);
  AT_64 count = 0;
  ASSERT_EQ(getInt(1, L"DeviceCount", &count), 0);
  EXPECT_EQ(count, 3);
  AT_H h = 0;
  ASSERT_EQ(open(2, &h), 0);
  AT_WC serial[128] = {};
  ASSERT_EQ(getString(h, L"SerialNumber", serial, 128), 0);
  EXPECT_EQ(std::wstring(serial), L"SIM-0002");
  AT_64 width = 0;
  ASSERT_EQ(getInt(h, L"SensorWidth", &width), 0);
  EXPECT_EQ(width, 64);

  // The built-in simulator still has its own single camera, not initialised.
  const auto* own = *Load();
  EXPECT_EQ(own->GetInt(1, L"DeviceCount", &count), 1);
  ::unsetenv("LUMRAKE_SIM");
}

}  // namespace
}  // namespace lumrake::simcam
