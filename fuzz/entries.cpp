/*
 * Turns arbitrary bytes into checks on the program's parsers and writers. Each entry reads the
 * input in its own way and, where it is accepted, tests properties that must hold, such as reading
 * back to the same value or staying within bounds. An entry returns an empty string when nothing
 * is wrong and otherwise describes the broken property; input that a parser refuses is a normal
 * outcome. Small local helpers work out expected results independently of the code under test. A
 * table pairs the entries with names for callers to list or look up.
 */
#include "fuzz/entries.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/utf.hpp"
#include "cli/flags.hpp"
#include "simcam/options.hpp"
#include "streamer/httpserver/httpserver.hpp"
#include "streamer/httpserver/request.hpp"
#include "streamer/types/detector_config.hpp"

namespace lumrake::fuzz {
namespace {

using base::Json;

// An independent strict UTF-8 decoder to compare the program's against:
// length and code point of the sequence at s[i], 0 when none starts there.
std::size_t ReferenceDecode(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t v, min;
  // The marker bits of the first byte give the length, its other bits the top of the code point;
  // min is the smallest value that needs this many bytes.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, v = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, v = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // i lies inside s, so the subtraction cannot wrap; a sequence cut off by the end counts as
  // invalid before any byte past it is read.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    v = (v << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 yields 0, below
  // the 0x80 that two bytes require.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool IsValidUtf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = ReferenceDecode(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Counts nested arrays and objects: a plain value gives 0, [] gives 1 and [[1]] gives 2.
int Depth(const Json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const Json& element : value) deepest = std::max(deepest, Depth(element));
    ++deepest;
  }
  return deepest;
}

// Integers fail at any depth; texts, booleans and null pass, as do empty containers.
bool OnlyDoubles(const Json& value) {
  if (value.is_number()) return value.is_number_float();
  if (value.is_structured()) {
    for (const Json& element : value) {
      if (!OnlyDoubles(element)) return false;
    }
  }
  return true;
}

// The JSON reader and writer: what is read writes (compact and indented) as
// valid UTF-8 without raw control bytes, reads back as the same value, and
// writes again as the same text.
std::string JsonEntry(std::string_view data) {
  base::Result<Json> value = base::ParseFirstValue(data);
  // Refused input is fine as long as the error says why; the empty string returned then means no
  // finding.
  if (!value) return value.error().message().empty() ? "read failed without a message" : "";
  if (Depth(*value) > base::kMaxJsonDepth) return fmt::format("read a value nested {} deep", Depth(*value));
  base::Result<std::string> compact = base::ToJson(*value);
  if (!compact) return "writing a value that was read failed: " + compact.error().message();
  if (!IsValidUtf8(*compact)) return "written JSON is not valid UTF-8: " + *compact;
  for (unsigned char c : *compact) {
    // JSON strings must escape bytes below 0x20, and the compact form has no line breaks or tabs
    // between tokens either, so none may appear anywhere.
    if (c < 0x20) return fmt::format("written JSON holds the raw control byte {:#04x}", c);
  }
  base::Result<Json> again = base::ParseFirstValue(*compact);
  if (!again) return "written JSON does not read back: " + again.error().message() + ": " + *compact;
  if (*again != *value) return "a value changed on writing and reading back: " + *compact;
  // The second write is the fixed point: a negative zero writes as -0 and
  // reads back as the integer 0, equal in value but written as 0.
  base::Result<std::string> compact2 = base::ToJson(*again);
  if (!compact2) return "writing a value read back failed: " + *compact;
  base::Result<Json> third = base::ParseFirstValue(*compact2);
  // A failed read is passed on as the error of compact3, so the next line covers both steps.
  base::Result<std::string> compact3 = third ? base::ToJson(*third) : base::Fail(third.error());
  if (!compact3 || *compact3 != *compact2) return "writing a value read back gives other text: " + *compact2;
  base::Result<std::string> indented = base::ToJson(*value, /*indent=*/true);
  if (!indented) return "indented writing failed: " + indented.error().message();
  base::Result<Json> fromIndented = base::ParseFirstValue(*indented);
  if (!fromIndented || *fromIndented != *value) return "indented JSON does not read back as the same value";
  (void)base::FormatJsonValue(*value);  // must only not crash
  if (value->is_object()) {
    for (const auto& [key, member] : value->items()) {
      // Addresses are compared, not values, so a different member that happens to hold an equal
      // value is still caught.
      if (base::FindMember(*value, key) != &member) return "FindMember does not prefer the exact key " + key;
    }
  }
  return {};
}

// The configuration document: numbers read as doubles; what is written
// holds the same settings, and its features, given back as a request's
// list, read as the same configuration.
std::string ConfigEntry(std::string_view data) {
  base::Result<types::Config> config = types::ReadConfig(data);
  if (!config) return config.error().message().empty() ? "read failed without a message" : "";
  const std::map<std::string, Json> features = config->detectorConfig.ToMap();
  for (const types::DetectorFeature& f : config->detectorConfig.Features) {
    if (!OnlyDoubles(f.Value)) return "feature " + f.FeatureName + " holds a number not read as a double";
    // The map holds one value per name, so for a name listed twice Get must settle on the same one
    // that ToMap kept.
    if (config->detectorConfig.Get(f.FeatureName) != features.at(f.FeatureName)) return "Get disagrees with ToMap";
  }
  if (config->receiverConfig && !OnlyDoubles(*config->receiverConfig)) {
    return "receiver_config holds a number not read as a double";
  }

  base::JsonWriter w;
  types::WriteJson(w, *config);
  base::Result<std::string> text = w.Finish();
  if (!text) return "writing a configuration that was read failed: " + text.error().message();
  base::Result<Json> doc = base::ParseFirstValue(*text);
  if (!doc || !doc->is_object() || doc->size() != 3) return "written configuration is not a 3-member object";
  const Json& lz4 = (*doc)["streamer_config"]["lz4_compression"];
  if (lz4 != config->streamerConfig.LZ4Compression) return "lz4_compression written wrong";
  // A missing member would be added here as null and fail the object test that follows.
  const Json& written = (*doc)["detector_config"];
  if (!written.is_object() || written.size() != features.size()) return "detector_config written wrong";
  // With the sizes equal, finding each expected name also rules out extra ones.
  for (const auto& [name, v] : features) {
    if (!written.contains(name) || written[name] != v) return "feature " + name + " written wrong";
  }
  const Json& receiver = (*doc)["receiver_config"];
  if (config->receiverConfig ? receiver != *config->receiverConfig : !receiver.is_null()) {
    return "receiver_config written wrong";
  }

  Json list = Json::array();
  // The written form maps names to values, while a request takes a list: {"Gain":2.0} becomes
  // [{"feature":"Gain","value":2.0}]. The inner braces form an object because each pair starts
  // with a text.
  for (const auto& [name, v] : features) list.push_back(Json{{"feature", name}, {"value", v}});
  Json request{
      {"streamer_config", (*doc)["streamer_config"]}, {"detector_config", list}, {"receiver_config", receiver}};
  base::Result<std::string> requestText = base::ToJson(request);
  if (!requestText) return "writing the request form failed";
  base::Result<types::Config> back = types::ReadConfig(*requestText);
  if (!back) return "the written configuration as a request does not read: " + back.error().message();
  // Features are compared as maps, so their order in the list does not matter.
  if (back->detectorConfig.ToMap() != features || back->receiverConfig != config->receiverConfig ||
      back->streamerConfig.LZ4Compression != config->streamerConfig.LZ4Compression) {
    return "the written configuration as a request reads as another one: " + *requestText;
  }
  return {};
}

// The body of POST /commands: a list of texts that writes and reads back
// unchanged.
std::string CommandsEntry(std::string_view data) {
  base::Result<std::vector<std::string>> commands = httpserver::ReadCommandList(data);
  if (!commands) return commands.error().message().empty() ? "read failed without a message" : "";
  base::JsonWriter w;
  w.BeginArray();
  for (const std::string& c : *commands) w.String(c);
  w.EndArray();
  base::Result<std::string> text = w.Finish();
  if (!text) return "writing a command list failed";
  base::Result<std::vector<std::string>> back = httpserver::ReadCommandList(*text);
  if (!back || *back != *commands) return "a command list changed on writing and reading back: " + *text;
  return {};
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent decoding, the request target's path and the preview's query:
// decoding succeeds exactly when every % starts a two-digit escape, drops
// two bytes per escape, and undoes escaping every byte; a target's path is
// its decoded part before the query, with or without scheme and host; a
// query either fails with a message or gives options within their bounds.
std::string TargetEntry(std::string_view data) {
  bool wellFormed = true;
  std::size_t escapes = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '%') continue;
    // The length test comes first and keeps both digit reads in range: a final %4 leaves two bytes
    // and is malformed.
    if (data.size() - i < 3 || !IsHex(data[i + 1]) || !IsHex(data[i + 2])) {
      wellFormed = false;
      break;
    }
    ++escapes;
    // %2541 counts as one escape followed by the plain text 41; what an escape decodes to is not
    // scanned again.
    i += 2;
  }
  std::optional<std::string> decoded = httpserver::PercentDecode(data);
  if (decoded.has_value() != wellFormed) {
    return wellFormed ? "a well-formed text did not decode" : "a malformed escape decoded";
  }
  if (decoded) {
    // Three bytes become one per escape: a%20b has 5 bytes and 1 escape, so 3 must remain.
    if (decoded->size() != data.size() - 2 * escapes) {
      return fmt::format("decoded {} bytes from {} with {} escapes", decoded->size(), data.size(), escapes);
    }
    std::string escaped;
    // Plain letters are escaped too, a as %61, so each decoded byte takes the escape path on the
    // way back.
    for (unsigned char c : *decoded) escaped += fmt::format("%{:02X}", c);
    if (httpserver::PercentDecode(escaped) != decoded) return "decoding an escaped text does not give it back";
  }

  // The request target: a path decodes exactly as its part before the
  // query does, whether or not a scheme and host come first.
  std::optional<std::string> path = httpserver::TargetPath(data);
  if (path && (path->empty() || path->front() != '/')) return "a target's path does not start with /";
  if (!data.empty() && data.front() == '/') {
    // Without a ? the search gives npos and substr takes the whole text. Two empty optionals
    // compare equal, so a malformed path must fail in both, while a bad escape after the ? must
    // not matter.
    if (path != httpserver::PercentDecode(data.substr(0, data.find('?')))) {
      return "a target's path differs from its decoded part before the query";
    }
    const std::string absolute = "hTTp://example.org:22000" + std::string(data);
    if (httpserver::TargetPath(absolute) != path) return "an absolute target's path differs from its origin form's";
  } else if (path) {
    std::string head(data.substr(0, 8));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!head.starts_with("http://") && !head.starts_with("https://"))
      return "a target that is no path and no URL decoded";
  }

  base::Result<monitor::PreviewOptions> options = httpserver::ReadPreviewQuery(data);
  if (!options) return options.error().message().empty() ? "query failed without a message" : "";
  if (options->maxSide < 1 || options->maxSide > httpserver::kMaxPreviewSide) return "max out of bounds";
  // The valid range is written out and then negated so that a NaN, which fails these comparisons,
  // would be reported too.
  if (!(options->low >= 0 && options->low < options->high && options->high <= 100)) {
    return fmt::format("percentiles out of bounds: low {} high {}", options->low, options->high);
  }
  return {};
}

// Zero bytes end words rather than separate them: a\0\0b gives a, an empty word and b, while a\0
// gives just a, and empty input gives no words.
std::vector<std::string> SplitArgs(std::string_view data) {
  std::vector<std::string> args;
  while (!data.empty()) {
    const std::size_t end = data.find('\0');
    args.emplace_back(data.substr(0, end));
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
  }
  return args;
}

// Takes at most one sign and needs a digit after it, so + and --1 are both refused.
bool IsSignedDecimal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ParseInt in base 10 agrees with std::from_chars; a base-0 value reads
// back from its decimal text.
std::string CheckParseInt(const std::string& arg) {
  base::Result<std::int64_t> ten = cli::ParseInt(arg, 10);
  if (IsSignedDecimal(arg)) {
    std::string_view digits = arg;
    // from_chars accepts a leading minus but not a plus.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t want = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
    // On overflow from_chars leaves want at 0, so the error code has to be looked at before the
    // value.
    if (ec == std::errc::result_out_of_range) {
      if (ten || !base::Is(ten.error(), cli::ErrRange)) return "ParseInt(" + arg + ", 10) is not out of range";
    } else if (!ten || *ten != want) {
      return "ParseInt(" + arg + ", 10) differs from from_chars";
    }
  } else if (ten) {
    // Digits beyond the range fail as out of range even before a bad byte.
    return "ParseInt(" + arg + ", 10) accepted a text that is not a decimal number";
  } else if (!base::Is(ten.error(), cli::ErrSyntax) && !base::Is(ten.error(), cli::ErrRange)) {
    return "ParseInt(" + arg + ", 10) failed with an unknown cause";
  }
  if (!ten && !ten.error().message().starts_with("parsing ")) return "unexpected message " + ten.error().message();

  base::Result<std::int64_t> any = cli::ParseInt(arg, 0);
  if (any) {
    // to_string writes neither a prefix nor leading zeros, so base 0 must take the text as
    // decimal: if 0x10 reads as 16, then 16 has to read as 16.
    base::Result<std::int64_t> back = cli::ParseInt(std::to_string(*any), 0);
    if (!back || *back != *any) return "ParseInt(" + arg + ", 0) does not read back from decimal";
  } else if (!base::Is(any.error(), cli::ErrSyntax) && !base::Is(any.error(), cli::ErrRange)) {
    return "ParseInt(" + arg + ", 0) failed with an unknown cause";
  }
  return {};
}

// The option parser over words separated by zero bytes: parsing ends in
// success with the positional words a tail of the input, or in a help
// request (status 0) or an error (status 2) with something printed.
std::string FlagsEntry(std::string_view data) {
  const std::vector<std::string> args = SplitArgs(data);
  cli::FlagSet set("fuzz");
  // The cells are read through Parse's outcome only.
  (void)set.Bool("v", false, "a switch");
  (void)set.Int("n", 7, "a number");
  (void)set.String("s", "", "a text");
  std::ostringstream out;
  set.SetOutput(out);
  std::optional<int> exited;
  // Recording the status in place of ending the process lets Parse return, so its result and the
  // recorded status can be compared.
  set.SetExit([&exited](int status) { exited = status; });
  std::optional<int> status = set.Parse(args);
  if (status) {
    if (*status != 0 && *status != 2) return fmt::format("parse ended with status {}", *status);
    if (exited != status) return "the status returned is not the one passed to the exit function";
    if (out.str().empty()) return "parse ended early without printing anything";
  } else {
    if (exited) return "the exit function was called, yet parsing reports success";
    const std::vector<std::string>& rest = set.Args();
    // The size test guards the iterator arithmetic: with 3 words in args and 2 left, the
    // comparison starts at the second word.
    if (rest.size() > args.size() || !std::equal(rest.begin(), rest.end(), args.end() - rest.size())) {
      return "the words left are not a tail of the input";
    }
  }
  for (const std::string& arg : args) {
    if (std::string problem = CheckParseInt(arg); !problem.empty()) return problem;
    // Spellings are matched exactly, so mixed forms such as tRUE must be refused.
    static constexpr std::array<std::string_view, 12> kBools{"1", "t", "T", "TRUE",  "true",  "True",
                                                             "0", "f", "F", "FALSE", "false", "False"};
    const bool known = std::find(kBools.begin(), kBools.end(), arg) != kBools.end();
    if (cli::ParseBool(arg).has_value() != known) return "ParseBool(" + arg + ") is wrong";
  }
  return {};
}

// UTF-8 to UTF-32 and back, compared with the reference decoder: each
// invalid byte becomes U+FFFD, valid text comes back unchanged; UTF-32 units
// convert exactly when none is a surrogate or above U+10FFFF.
std::string UtfEntry(std::string_view data) {
  std::wstring want;
  std::string wantText;
  for (std::size_t i = 0; i < data.size();) {
    char32_t cp = 0, got = 0;
    const std::size_t n = ReferenceDecode(data, i, &cp);
    const std::size_t m = base::DecodeUtf8(data, i, &got);
    // The code points are compared only for a valid sequence; for an invalid one the two need only
    // agree on length 0.
    if (m != n || (n != 0 && got != cp)) return fmt::format("DecodeUtf8 disagrees at byte {}", i);
    want += static_cast<wchar_t>(n == 0 ? 0xFFFD : cp);
    wantText += n == 0 ? std::string_view("\xEF\xBF\xBD") : data.substr(i, n);
    // An invalid sequence is skipped one byte at a time: E2 82 41 gives U+FFFD twice and then A.
    i += n == 0 ? 1 : n;
  }
  const std::wstring wide = base::Utf8ToWide(data);
  if (wide != want) return "Utf8ToWide gives other units";
  if (wide.c_str()[wide.size()] != 0) return "Utf8ToWide has no terminating zero";
  // The way back is compared with wantText, as replaced bytes return as the three bytes of U+FFFD
  // and not as they were.
  base::Result<std::string> text = base::WideToUtf8(wide.data(), wide.size());
  if (!text || *text != wantText) return "WideToUtf8 does not give back the text";

  // Bytes that do not fill a unit are dropped: with a 4-byte wchar_t, 10 bytes make 2 units.
  std::vector<wchar_t> units(data.size() / sizeof(wchar_t));
  // Copying avoids reading data through a misaligned pointer; the guard keeps the possible null
  // pointer of an empty vector away from memcpy.
  if (!units.empty()) std::memcpy(units.data(), data.data(), units.size() * sizeof(wchar_t));
  bool valid = true;
  for (wchar_t u : units) {
    // Where wchar_t is signed, a negative unit becomes a large number here and falls outside the
    // range.
    const auto v = static_cast<std::uint32_t>(u);
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) valid = false;
  }
  base::Result<std::string> utf8 = base::WideToUtf8(units.data(), units.size());
  if (utf8.has_value() != valid) return valid ? "valid units did not convert" : "invalid units converted";
  if (!utf8) {
    if (!utf8.error().message().starts_with("Invalid rune at position ")) return "unexpected message";
    return {};
  }
  if (!IsValidUtf8(*utf8)) return "WideToUtf8 wrote invalid UTF-8";
  if (base::Utf8ToWide(*utf8) != std::wstring(units.begin(), units.end())) return "units do not come back";
  return {};
}

// LUMRAKE_SIM: what parses lies within the documented bounds, and empty
// items change nothing.
std::string SimEntry(std::string_view data) {
  base::Result<simcam::Options> options = simcam::ParseOptions(data);
  if (!options) {
    if (!options.error().message().starts_with("invalid LUMRAKE_SIM item \"")) {
      return "unexpected message: " + options.error().message();
    }
    return {};
  }
  if (options->cameras < 0 || options->cameras > simcam::kMaxCameras) return "cameras out of bounds";
  if (options->width < 1 || options->width > simcam::kMaxSensorSide) return "width out of bounds";
  if (options->height < 1 || options->height > simcam::kMaxSensorSide) return "height out of bounds";
  if (options->rowPadding < 0 || options->rowPadding > simcam::kMaxRowPadding) return "row_padding out of bounds";
  for (const simcam::Fault& f : options->faults) {
    bool takesFeature = false;
    if (!simcam::IsFaultableFunction(f.function, &takesFeature)) return "fault on unknown function " + f.function;
    if (!takesFeature && !f.feature.empty()) return f.function + " takes no feature";
    if (f.call < 1 || f.code == 0) return "fault with call 0 or code 0";
    if (f.wideFeature != base::Utf8ToWide(f.feature)) return "wideFeature differs from feature";
  }
  // Adds two empty items in front and one behind; braces inside data are copied as they stand,
  // since it is an argument and not the format.
  base::Result<simcam::Options> padded = simcam::ParseOptions(fmt::format(",,{},", data));
  if (!padded || padded->cameras != options->cameras || padded->width != options->width ||
      padded->height != options->height || padded->rowPadding != options->rowPadding ||
      padded->faults.size() != options->faults.size()) {
    return "empty items changed the outcome";
  }
  return {};
}

// Names must be unique, because the lookup returns the first match, and a further entry needs the
// count raised with it.
constexpr std::array<Target, 7> kTargets{{
    {"json", JsonEntry},
    {"config", ConfigEntry},
    {"commands", CommandsEntry},
    {"target", TargetEntry},
    {"flags", FlagsEntry},
    {"utf", UtfEntry},
    {"sim", SimEntry},
}};

}  // namespace

std::span<const Target> Targets() { return kTargets; }

// Compares names exactly, case included; the pointer leads into the constant table and is not the
// caller's to free, and an unknown name gives nullptr.
const Target* FindTarget(std::string_view name) {
  for (const Target& t : kTargets) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace lumrake::fuzz
