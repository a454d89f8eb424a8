/*
 * Turns the configuration text into an Options value, one comma-separated item at a time, and
 * stops at the first item it cannot accept. Each item is split at its first equals sign and goes
 * either to a bounded number or to the fault parser, which checks the function name against a
 * table built from the vendor function list. The helpers report only the reason of a failure;
 * ParseOptions adds the item it belongs to.
 */
#include "simcam/options.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "base/format.hpp"
#include "base/utf.hpp"
#include "vendor/atcore/atcore.hpp"

namespace lumrake::simcam {
namespace {

// The table of these is generated from the vendor function list, so a function added there can be
// named in a fault without a change here.
struct FunctionInfo {
  std::string_view name;
  bool takesFeature;
};

// Every vendor function, the optional ones included.
constexpr FunctionInfo kFunctions[] = {
#define SIMCAM_FUNCTION_INFO(name, takesFeature, params, args) {#name, takesFeature},
    LUMRAKE_ATCORE_ALL_FUNCTIONS(SIMCAM_FUNCTION_INFO)
#undef SIMCAM_FUNCTION_INFO
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal whole number, digits only (with an optional leading minus).
template <typename T>
base::Result<T> parseWhole(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: 12x stops at the x and fails. Overflow, and a minus sign for
  // an unsigned T, fail with the same message.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(base::Errorf("{} is not a whole number", base::Quote(text)));
  }
  return value;
}

base::Result<int> parseBounded(std::string_view key, std::string_view text, int min, int max) {
  // Parsing wider than int lets 3000000000 reach the range check and get the message that names
  // the limits.
  auto value = parseWhole<long long>(text);
  if (!value) return base::Fail(value.error());
  if (*value < min || *value > max) {
    return base::Fail(base::Errorf("{} must be between {} and {}", key, min, max));
  }
  return static_cast<int>(*value);
}

base::Result<Fault> parseFault(std::string_view text) {
  const base::Error syntax =
      base::Errorf("a fault reads <Function>[:<Feature>]@<N>=<code> or <Function>[:<Feature>]@<N>+=<code>");
  // WaitBuffer@3+=13 splits into the target WaitBuffer, the call 3+ and the code 13; the plus is
  // taken off the call further down.
  const auto at = text.find('@');
  if (at == std::string_view::npos) return base::Fail(syntax);
  std::string_view target = text.substr(0, at);
  std::string_view rest = text.substr(at + 1);
  const auto eq = rest.find('=');
  if (eq == std::string_view::npos) return base::Fail(syntax);
  std::string_view call = rest.substr(0, eq);
  std::string_view code = rest.substr(eq + 1);

  Fault fault;
  const auto colon = target.find(':');
  fault.function = std::string(target.substr(0, colon));
  if (colon != std::string_view::npos) {
    fault.feature = std::string(target.substr(colon + 1));
    // A colon promises a feature, so GetInt:@1=6 is refused rather than read as a fault on any
    // feature.
    if (fault.feature.empty()) return base::Fail(syntax);
  }
  bool takesFeature = false;
  if (!IsFaultableFunction(fault.function, &takesFeature)) {
    return base::Fail(base::Errorf("unknown function {}", base::Quote(fault.function)));
  }
  if (!fault.feature.empty() && !takesFeature) {
    return base::Fail(base::Errorf("{} takes no feature", fault.function));
  }
  // Converted once here, because calls bring wide feature names and are compared with this copy.
  fault.wideFeature = base::Utf8ToWide(fault.feature);

  if (call.ends_with('+')) {
    fault.andLater = true;
    call.remove_suffix(1);
  }
  auto n = parseWhole<std::uint64_t>(call);
  if (!n) return base::Fail(n.error());
  if (*n == 0) return base::Fail(base::Errorf("calls are counted from 1"));
  fault.call = *n;

  auto status = parseWhole<int>(code);
  if (!status) return base::Fail(status.error());
  if (*status == 0) return base::Fail(base::Errorf("a fault code must not be 0 (success)"));
  fault.code = *status;
  return fault;
}

base::Error applyItem(Options& options, std::string_view item) {
  // Only the first equals sign splits, so fault=Open@1=38 keeps Open@1=38 whole as its value.
  const auto eq = item.find('=');
  if (eq == std::string_view::npos) return base::Errorf("expected key=value");
  const std::string_view key = trim(item.substr(0, eq));
  const std::string_view value = trim(item.substr(eq + 1));
  if (key == "cameras" || key == "width" || key == "height" || key == "row_padding") {
    const bool side = key == "width" || key == "height";
    // Zero cameras and zero padding are accepted, a sensor side of zero is not.
    const int min = side ? 1 : 0;
    const int max = side ? kMaxSensorSide : key == "cameras" ? kMaxCameras : kMaxRowPadding;
    auto number = parseBounded(key, value, min, max);
    if (!number) return number.error();
    int& field = key == "cameras"  ? options.cameras
                 : key == "width"  ? options.width
                 : key == "height" ? options.height
                                   : options.rowPadding;
    field = *number;
    return {};
  }
  if (key == "fault") {
    auto fault = parseFault(value);
    if (!fault) return fault.error();
    options.faults.push_back(std::move(*fault));
    return {};
  }
  return base::Errorf("unknown key {}", base::Quote(key));
}

}  // namespace

bool IsFaultableFunction(std::string_view function, bool* takesFeature) {
  for (const FunctionInfo& info : kFunctions) {
    if (info.name == function) {
      if (takesFeature) *takesFeature = info.takesFeature;
      return true;
    }
  }
  // The caller's flag is left untouched for an unknown name.
  return false;
}

base::Result<Options> ParseOptions(std::string_view text) {
  Options options;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // The item is cut off before it is parsed. A trailing comma leaves empty text, which ends the
    // loop, and text that is empty from the start gives the defaults.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    if (base::Error err = applyItem(options, item)) {
      return base::Fail(base::Wrapf(err, "invalid LUMRAKE_SIM item {}", base::Quote(item)));
    }
  }
  return options;
}

}  // namespace lumrake::simcam
