/*
 * Finds the table of vendor functions that the binding calls through. Vendor() returns a test
 * table if one is set; otherwise it resolves the environment's choice once and keeps the outcome,
 * success or failure. LoadAtcore() sends that choice to a registered built-in loader or to the
 * dynamic loader, which looks up the functions by name. Built-ins have to be registered before
 * that first resolution to be found by it.
 */
#include "streamer/andor3/andor3sdk/atcore.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace lumrake::andor3sdk {

namespace {

constexpr const char* kDefaultLibrary = "libatcore.so.3";
constexpr std::string_view kRemedy = "(set LUMRAKE_ATCORE=sim to use the simulated camera)";

// Each list entry expands to +1, so the sum is the number of listed functions. A field added to
// the table but not to the lists makes the sizes differ and stops the build.
#define LUMRAKE_COUNT_FUNCTION(name, takesFeature, params, args) +1
static_assert(sizeof(AtcoreTable) == (0 LUMRAKE_ATCORE_ALL_FUNCTIONS(LUMRAKE_COUNT_FUNCTION)) * sizeof(void (*)()),
              "every AtcoreTable field must be resolved by the loader");
#undef LUMRAKE_COUNT_FUNCTION

base::Error loadFailure(std::string_view library, std::string_view reason) {
  return base::Errorf("could not load camera library {}: {} {}", library, reason, kRemedy);
}

// Loaded tables stay for the rest of the process, as their libraries do:
// held here, never destroyed, so that they stay reachable.
const AtcoreTable* keepForProcess(std::unique_ptr<AtcoreTable> table) {
  static std::mutex mutex;
  // Growing the vector moves the owning pointers and not the tables, so addresses already returned
  // stay valid.
  static auto* kept = new std::vector<std::unique_ptr<AtcoreTable>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(table));
  return kept->back().get();
}

base::Result<const AtcoreTable*> loadShared(const std::string& library) {
  // RTLD_NOW makes unresolved function references fail here, where they can be reported, and not
  // at a later camera call.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return base::Fail(loadFailure(library, reason ? reason : "unknown loader error"));
  }
  auto table = std::make_unique<AtcoreTable>();
  std::string missing;
  // The address of symbol, or null; a missing required one is remembered.
  auto resolve = [&](const char* symbol, bool required) -> void* {
    // After the first missing function the rest are skipped, so the error names that one.
    if (!missing.empty()) return nullptr;
    // Clears an older loader error, which could otherwise be reported as the reason for this
    // symbol.
    dlerror();
    void* address = dlsym(handle, symbol);
    if (address == nullptr && required) {
      const char* reason = dlerror();
      missing = reason ? std::string(reason) : std::string("missing function ") + symbol;
    }
    return address;
  };
#define LUMRAKE_RESOLVE_REQUIRED(name, takesFeature, params, args) \
  table->name = reinterpret_cast<decltype(table->name)>(resolve("AT_" #name, true));
#define LUMRAKE_RESOLVE_OPTIONAL(name, takesFeature, params, args) \
  table->name = reinterpret_cast<decltype(table->name)>(resolve("AT_" #name, false));
  LUMRAKE_ATCORE_FUNCTIONS(LUMRAKE_RESOLVE_REQUIRED)
  LUMRAKE_ATCORE_OPTIONAL_FUNCTIONS(LUMRAKE_RESOLVE_OPTIONAL)
#undef LUMRAKE_RESOLVE_OPTIONAL
#undef LUMRAKE_RESOLVE_REQUIRED
  if (!missing.empty()) {
    // Closed on failure only: the pointers in a returned table need the library to stay mapped.
    dlclose(handle);
    return base::Fail(loadFailure(library, missing));
  }
  return keepForProcess(std::move(table));
}

struct BuiltIn {
  std::string name;
  std::string description;
  BuiltInLoader loader;
};

base::Mutex builtInsMu;
// The registered tables, in the order of registration.
std::vector<BuiltIn>& builtIns() REQUIRES(builtInsMu) {
  static std::vector<BuiltIn> registered;
  return registered;
}

std::atomic<const AtcoreTable*> testVendor{nullptr};

}  // namespace

void RegisterBuiltIn(std::string_view name, std::string_view description, BuiltInLoader loader) {
  base::MutexLock lock(builtInsMu);
  for (BuiltIn& b : builtIns()) {
    if (b.name == name) {
      b = BuiltIn{std::string(name), std::string(description), loader};
      return;
    }
  }
  builtIns().push_back(BuiltIn{std::string(name), std::string(description), loader});
}

base::Result<const AtcoreTable*> LoadAtcore(std::string_view choice) {
  if (choice.empty()) return loadShared(kDefaultLibrary);
  // A copy, because the entry may be replaced or moved by a registration once the lock is
  // released.
  std::optional<BuiltIn> chosen;
  {
    base::MutexLock lock(builtInsMu);
    for (const BuiltIn& b : builtIns()) {
      if (b.name == choice) {
        chosen = b;
        break;
      }
    }
  }
  if (!chosen) return loadShared(std::string(choice));
  // The loader runs without the lock, so it may use the registry itself.
  auto table = chosen->loader();
  if (!table) return base::Fail(base::Wrapf(table.error(), "could not start {}", chosen->description));
  return *table;
}

base::Result<const AtcoreTable*> Vendor() {
  if (const AtcoreTable* table = testVendor.load(std::memory_order_acquire)) return table;
  static std::once_flag once;
  static base::Result<const AtcoreTable*> resolved;
  // A built-in loader runs inside this call, so it must not call Vendor() itself: it would wait on
  // its own unfinished call.
  std::call_once(once, [] {
    const char* choice = std::getenv("LUMRAKE_ATCORE");
    resolved = LoadAtcore(choice ? choice : "");
  });
  return resolved;
}

// Release pairs with the acquire in Vendor(), so a thread that sees the pointer also sees the
// filled table. Only the pointer is kept; the table must outlive its use.
void SetVendorForTest(const AtcoreTable* table) { testVendor.store(table, std::memory_order_release); }

}  // namespace lumrake::andor3sdk
