// The JSON writer (our own, for the exact form the program's outputs need)
// and the glue around nlohmann's reader.
//
// Written JSON: record members in the order the caller writes them; members
// of map-shaped objects (nlohmann values) in ascending byte order of their
// keys; integers as integers; doubles in the shortest exact form, plain from
// 1e-6 to below 1e21 in magnitude, else 1e-7 / 1.5e+21; < > & written as
// \u003c \u003e \u0026; control characters as \n \r \t or \u00XX; U+2028
// and U+2029 escaped; each invalid UTF-8 byte as \ufffd. A non-finite
// double or an out-of-range time makes writing fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/format.hpp"

namespace lumrake::base {

using Json = nlohmann::json;

class JsonWriter {
 public:
  // indent: the indented form (two spaces per level, one member per line,
  // a blank after each colon); otherwise compact.
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();
  void Time(const base::Time& value);
  void Value(const Json& value);
  // A value already written in compact form by this writer (compact mode only).
  void Raw(std::string_view json);

  // The first failure (non-finite double, time out of range), if any.
  const Error& error() const { return error_; }
  // The document; fails with the first failure.
  Result<std::string> Finish();

 private:
  void BeforeValue();
  void Newline();

  bool indent_;
  std::string out_;
  Error error_;
  // One entry per open container: number of elements written so far.
  std::vector<int> counts_;
  bool afterKey_ = false;
};

// Appends s as a JSON string literal with the escapes above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends the JSON text of a double, or fails for a non-finite value.
Error AppendJsonDouble(std::string& out, double value);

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
