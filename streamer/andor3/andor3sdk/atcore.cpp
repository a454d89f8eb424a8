#include "streamer/andor3/andor3sdk/atcore.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "simcam/simcam.hpp"

namespace lumrake::andor3sdk {

namespace {

constexpr const char* kDefaultLibrary = "libatcore.so.3";
constexpr std::string_view kRemedy = "(set LUMRAKE_ATCORE=sim to use the simulated camera)";

// Every field of AtcoreTable; the vendor symbol is "AT_" + the field name.
#define LUMRAKE_ATCORE_FUNCTIONS(X)                                                                       \
  X(InitialiseLibrary) X(FinaliseLibrary) X(Open) X(Close) X(IsImplemented) X(IsReadable) X(IsWritable)   \
  X(IsReadOnly) X(SetInt) X(GetInt) X(GetIntMax) X(GetIntMin) X(SetFloat) X(GetFloat) X(GetFloatMax)      \
  X(GetFloatMin) X(SetBool) X(GetBool) X(SetEnumIndex) X(SetEnumString) X(GetEnumIndex) X(GetEnumCount)   \
  X(IsEnumIndexAvailable) X(IsEnumIndexImplemented) X(GetEnumStringByIndex) X(Command) X(SetString)       \
  X(GetString) X(QueueBuffer) X(WaitBuffer) X(Flush)

#define LUMRAKE_COUNT_FUNCTION(name) +1
static_assert(sizeof(AtcoreTable) == (0 LUMRAKE_ATCORE_FUNCTIONS(LUMRAKE_COUNT_FUNCTION)) * sizeof(void (*)()),
              "every AtcoreTable field must be resolved by the loader");
#undef LUMRAKE_COUNT_FUNCTION

base::Error loadFailure(std::string_view library, std::string_view reason) {
  return base::Errorf("could not load camera library {}: {} {}", library, reason, kRemedy);
}

base::Result<const AtcoreTable*> loadShared(const std::string& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return base::Fail(loadFailure(library, reason ? reason : "unknown loader error"));
  }
  auto table = std::make_unique<AtcoreTable>();
  std::string missing;
  auto resolve = [&](const char* symbol) -> void* {
    if (!missing.empty()) return nullptr;
    dlerror();
    void* address = dlsym(handle, symbol);
    if (address == nullptr) {
      const char* reason = dlerror();
      missing = reason ? std::string(reason) : std::string("missing function ") + symbol;
    }
    return address;
  };
#define LUMRAKE_RESOLVE_FUNCTION(name) \
  table->name = reinterpret_cast<decltype(table->name)>(resolve("AT_" #name));
  LUMRAKE_ATCORE_FUNCTIONS(LUMRAKE_RESOLVE_FUNCTION)
#undef LUMRAKE_RESOLVE_FUNCTION
  if (!missing.empty()) {
    dlclose(handle);
    return base::Fail(loadFailure(library, missing));
  }
  // The library and its table stay for the rest of the process.
  return table.release();
}

std::atomic<const AtcoreTable*> testVendor{nullptr};

}  // namespace

base::Result<const AtcoreTable*> LoadAtcore(std::string_view choice) {
  if (choice.empty()) return loadShared(kDefaultLibrary);
  if (choice == "sim") {
    auto table = simcam::Load();
    if (!table) return base::Fail(base::Wrapf(table.error(), "could not start the simulated camera"));
    return *table;
  }
  return loadShared(std::string(choice));
}

base::Result<const AtcoreTable*> Vendor() {
  if (const AtcoreTable* table = testVendor.load(std::memory_order_acquire)) return table;
  static std::once_flag once;
  static base::Result<const AtcoreTable*> resolved;
  std::call_once(once, [] {
    const char* choice = std::getenv("LUMRAKE_ATCORE");
    resolved = LoadAtcore(choice ? choice : "");
  });
  return resolved;
}

void SetVendorForTest(const AtcoreTable* table) { testVendor.store(table, std::memory_order_release); }

}  // namespace lumrake::andor3sdk
