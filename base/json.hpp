// JSON values: nlohmann's value type, reading a document into one, and
// writing one with the writer of base/json_writer.hpp. Include this only
// where a JSON value is needed: nlohmann's header is costly to compile.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace lumrake::base {

using Json = nlohmann::json;

// Writes value with w: members of objects in ascending byte order of their
// keys, the rest as the writer's own calls would.
void WriteJsonValue(JsonWriter& w, const Json& value);

// value as compact (or indented) JSON.
Result<std::string> ToJson(const Json& value, bool indent = false);

// The deepest nesting of arrays and objects ParseFirstValue accepts. Code
// that copies, writes or formats a document recurses once per level, so this
// bound is what keeps those within a thread's stack; no configuration needs
// more than a handful of levels.
inline constexpr int kMaxJsonDepth = 1000;

// Reads the first JSON value of text; anything after it is not read. Time
// and memory are linear in the part read. Fails with "EOF" for empty input,
// with "nesting limit of 1000 levels exceeded at byte N" (N counted from 1)
// for a document nested deeper than kMaxJsonDepth (reading stops there), and
// with the parser's message otherwise.
Result<Json> ParseFirstValue(std::string_view text);

// The member of object whose key equals key, else one whose key equals it
// without regard to letter case, else nullptr.
const Json* FindMember(const Json& object, std::string_view key);
inline Json* FindMember(Json& object, std::string_view key) {
  return const_cast<Json*>(FindMember(std::as_const(object), key));
}

// %v of a JSON value: numbers, booleans and texts as FormatFloat, true/false
// and the text itself; null as <nil>; lists as [a b]; objects as map[k:v].
std::string FormatJsonValue(const Json& value);

}  // namespace lumrake::base
