/*
 * Implements a vendor library whose functions record their calls and answer from a FakeAtcore that
 * the test fills in. Each table entry formats its arguments through record, which stores the text
 * and picks the status; helpers then write out values where the status allows it. ScopedFakeAtcore
 * connects the two by setting the shared fake pointer and installing the table.
 */
#include "streamer/andor3/andor3sdk/testdata/fake_atcore.hpp"

#include <fmt/format.h>

#include <cwchar>

#include "base/utf.hpp"

namespace lumrake::andor3sdk::testutil {

namespace {

// Table entries are plain function pointers and cannot carry state, so they reach the test's data
// through this pointer. It is null outside a ScopedFakeAtcore's lifetime, and record dereferences
// it.
FakeAtcore* fake = nullptr;

std::string utf8(const AT_WC* w) { return base::WideToUtf8(w, std::wcslen(w)).value(); }

// The call is stored before its status is looked up, so failing calls are recorded too. A status
// for the full text, such as "GetInt(7, SensorWidth)", wins over one for "GetInt"; with neither,
// the result is 0.
template <typename... Args>
int record(const std::string& function, fmt::format_string<Args...> args, Args&&... values) {
  std::string call = fmt::format("{}({})", function, fmt::format(args, std::forward<Args>(values)...));
  fake->calls.push_back(call);
  auto it = fake->status.find(call);
  if (it == fake->status.end()) it = fake->status.find(function);
  return it == fake->status.end() ? 0 : it->second;
}

// The place is written only on status 0 and with writeOut set. Otherwise the caller keeps the
// value it put there, which lets a test see how the place was prepared.
template <typename T, typename V>
int out(int status, T* place, V value) {
  if (status == 0 && fake->writeOut) *place = static_cast<T>(value);
  return status;
}

// Getters of one signature share a body; the template parameter tells the
// recorded name apart.
template <const char* Name>
int getInt(AT_H h, const AT_WC* f, AT_64* v) {
  return out(record(Name, "{}, {}", h, utf8(f)), v, fake->intValue);
}
template <const char* Name>
int getFloat(AT_H h, const AT_WC* f, double* v) {
  return out(record(Name, "{}, {}", h, utf8(f)), v, fake->floatValue);
}
// Flags, enum indexes and enum counts share this body, so they all report the same intOut.
template <const char* Name>
int getFlag(AT_H h, const AT_WC* f, int* v) {
  return out(record(Name, "{}, {}", h, utf8(f)), v, fake->intOut);
}
template <const char* Name>
int getIndexFlag(AT_H h, const AT_WC* f, int i, AT_BOOL* v) {
  return out(record(Name, "{}, {}, {}", h, utf8(f), i), v, fake->intOut);
}
int copyText(int status, AT_WC* buffer, int length) {
  fake->textBufferZeroed = true;
  // The buffer is inspected before anything is copied, and also when the status is a failure. With
  // a length of 0 the result stays true.
  for (int i = 0; i < length; ++i) fake->textBufferZeroed &= buffer[i] == 0;
  if (status == 0) {
    // Copies at most length characters and adds no terminator: five characters into a buffer of
    // three fill it completely, while a shorter text ends at the zeros the caller left.
    for (std::size_t i = 0; i < fake->text.size() && i < static_cast<std::size_t>(length); ++i)
      buffer[i] = fake->text[i];
  }
  return status;
}

// A string literal cannot be a template argument, but a constexpr array at namespace scope can, so
// each shared getter's name gets its own array.
constexpr char kGetInt[] = "GetInt", kGetIntMin[] = "GetIntMin", kGetIntMax[] = "GetIntMax";
constexpr char kGetFloat[] = "GetFloat", kGetFloatMin[] = "GetFloatMin", kGetFloatMax[] = "GetFloatMax";
constexpr char kGetBool[] = "GetBool", kIsImplemented[] = "IsImplemented", kIsReadable[] = "IsReadable";
constexpr char kIsWritable[] = "IsWritable", kIsReadOnly[] = "IsReadOnly";
constexpr char kGetEnumIndex[] = "GetEnumIndex", kGetEnumCount[] = "GetEnumCount";
constexpr char kIsEnumIndexAvailable[] = "IsEnumIndexAvailable";
constexpr char kIsEnumIndexImplemented[] = "IsEnumIndexImplemented";

// Lambdas without captures convert to function pointers. Designated initialisers must follow the
// order in which AtcoreTable declares its members.
const AtcoreTable kFakeTable = {
    .InitialiseLibrary = [] { return record("InitialiseLibrary", ""); },
    .FinaliseLibrary = [] { return record("FinaliseLibrary", ""); },
    .Open = [](int index, AT_H* h) { return out(record("Open", "{}", index), h, fake->handle + index); },
    .Close = [](AT_H h) { return record("Close", "{}", h); },
    .IsImplemented = getFlag<kIsImplemented>,
    .IsReadable = getFlag<kIsReadable>,
    .IsWritable = getFlag<kIsWritable>,
    .IsReadOnly = getFlag<kIsReadOnly>,
    .SetInt = [](AT_H h, const AT_WC* f, AT_64 v) { return record("SetInt", "{}, {}, {}", h, utf8(f), v); },
    .GetInt = getInt<kGetInt>,
    .GetIntMax = getInt<kGetIntMax>,
    .GetIntMin = getInt<kGetIntMin>,
    .SetFloat = [](AT_H h, const AT_WC* f, double v) { return record("SetFloat", "{}, {}, {}", h, utf8(f), v); },
    .GetFloat = getFloat<kGetFloat>,
    .GetFloatMax = getFloat<kGetFloatMax>,
    .GetFloatMin = getFloat<kGetFloatMin>,
    .SetBool = [](AT_H h, const AT_WC* f, AT_BOOL v) { return record("SetBool", "{}, {}, {}", h, utf8(f), v); },
    .GetBool = getFlag<kGetBool>,
    .SetEnumIndex = [](AT_H h, const AT_WC* f, int i) { return record("SetEnumIndex", "{}, {}, {}", h, utf8(f), i); },
    .SetEnumString = [](AT_H h, const AT_WC* f,
                        const AT_WC* t) { return record("SetEnumString", "{}, {}, {}", h, utf8(f), utf8(t)); },
    .GetEnumIndex = getFlag<kGetEnumIndex>,
    .GetEnumCount = getFlag<kGetEnumCount>,
    .IsEnumIndexAvailable = getIndexFlag<kIsEnumIndexAvailable>,
    .IsEnumIndexImplemented = getIndexFlag<kIsEnumIndexImplemented>,
    .GetEnumStringByIndex =
        [](AT_H h, const AT_WC* f, int i, AT_WC* t, int n) {
          // The buffer length n is part of the recorded text, so a test can check how much room
          // the binding offered, and a status keyed by the full call must include it.
          return copyText(record("GetEnumStringByIndex", "{}, {}, {}, {}", h, utf8(f), i, n), t, n);
        },
    .Command = [](AT_H h, const AT_WC* f) { return record("Command", "{}, {}", h, utf8(f)); },
    .SetString = [](AT_H h, const AT_WC* f,
                    const AT_WC* t) { return record("SetString", "{}, {}, {}", h, utf8(f), utf8(t)); },
    .GetString = [](AT_H h, const AT_WC* f, AT_WC* t,
                    int n) { return copyText(record("GetString", "{}, {}, {}", h, utf8(f), n), t, n); },
    .QueueBuffer =
        [](AT_H h, AT_U8* p, int n) {
          // The buffer is noted before the status is chosen, so a refused one also appears in
          // queued. The recorded text leaves out the address, which would differ between runs.
          fake->queued.emplace_back(p, n);
          return record("QueueBuffer", "{}, {}", h, n);
        },
    .WaitBuffer =
        [](AT_H h, AT_U8** p, int* n, unsigned int ms) {
          int status = record("WaitBuffer", "{}, {}", h, ms);
          // Pointer and size are written together or not at all. writeOut plays no part here.
          if (status == 0) {
            *p = fake->waitData;
            *n = fake->waitSize;
          }
          return status;
        },
    .Flush = [](AT_H h) { return record("Flush", "{}", h); },
};

}  // namespace

ScopedFakeAtcore::ScopedFakeAtcore(FakeAtcore& f) {
  // The pointer is set before the table is installed, because every table function uses it. f is
  // not copied, so it must outlive this object.
  fake = &f;
  SetVendorForTest(&kFakeTable);
}

ScopedFakeAtcore::~ScopedFakeAtcore() {
  // Undone in reverse order: the table goes first, then the pointer its functions read. The vendor
  // is reset to null rather than to an earlier fake, so these scopes do not nest.
  SetVendorForTest(nullptr);
  fake = nullptr;
}

}  // namespace lumrake::andor3sdk::testutil
