/*
 * Turns vendor status numbers into error values. One macro list is expanded twice here: first into
 * the named error constants, then into kKnown, whose rows point at those constants. sdkErrors
 * copies the constants into an array indexed by code, and checkError reads that array, so the
 * constants must stay above it in this file.
 */
#include "streamer/andor3/andor3sdk/errors.hpp"

#include <fmt/format.h>

#include <array>

namespace lumrake::andor3sdk {

namespace {
constexpr std::string_view kDomain = "andor3sdk";
}  // namespace

base::Error SDKError(std::int64_t errorNumber, std::string message) {
  std::string text = fmt::format("ANDOR3 SDK ERROR ({}): {}", errorNumber, message);
  return base::Error::Coded(kDomain, errorNumber, std::move(text));
}

#define LUMRAKE_ANDOR3SDK_DEFINE_STATUS(code, name, text) const base::Error Err##name = SDKError(code, text);
LUMRAKE_ANDOR3SDK_STATUSES(LUMRAKE_ANDOR3SDK_DEFINE_STATUS)
#undef LUMRAKE_ANDOR3SDK_DEFINE_STATUS

const base::Error ErrClosed = base::Error::New("must call Open first");

namespace {

constexpr KnownStatus kKnown[] = {
#define LUMRAKE_ANDOR3SDK_KNOWN_STATUS(code, name, text) {code, text, &Err##name},
    LUMRAKE_ANDOR3SDK_STATUSES(LUMRAKE_ANDOR3SDK_KNOWN_STATUS)
#undef LUMRAKE_ANDOR3SDK_KNOWN_STATUS
};

// Indexed by status code; empty slots are codes without a name. Defined
// after the named values above, so in-order initialisation within this file
// sees them filled.
constexpr std::size_t kMaxKnownCode = 100;
static_assert(
    [] {
      for (const KnownStatus& known : kKnown) {
        if (known.code < 1 || known.code > static_cast<std::int64_t>(kMaxKnownCode)) return false;
      }
      return true;
    }(),
    "every named status code must fit the lookup table");
// Slots that no row fills keep a default error, which tests false. checkError relies on that to
// tell a gap from a named code.
const std::array<base::Error, kMaxKnownCode + 1> sdkErrors = [] {
  std::array<base::Error, kMaxKnownCode + 1> table{};
  for (const KnownStatus& known : kKnown) table[static_cast<std::size_t>(known.code)] = *known.error;
  return table;
}();

}  // namespace

std::span<const KnownStatus> KnownStatuses() { return kKnown; }

base::Error checkError(std::int64_t status) {
  if (status == 0) return base::Error();
  // The range test comes before the indexing. Code 50 is in range but finds an empty slot, while
  // 101 and -1 skip the table; all three end as "UNKNOWN ERROR".
  if (status > 0 && status <= static_cast<std::int64_t>(kMaxKnownCode)) {
    const base::Error& known = sdkErrors[static_cast<std::size_t>(status)];
    if (known) return known;
  }
  return base::Errorf("UNKNOWN ERROR ({})", status);
}

}  // namespace lumrake::andor3sdk
