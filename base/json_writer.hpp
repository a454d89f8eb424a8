// The JSON writer: our own, for the exact form the program's outputs need.
// It does not depend on any JSON value type; writing an nlohmann value is in
// base/json.hpp (WriteJsonValue).
//
// Written JSON: record members in the order the caller writes them; integers
// as integers; doubles in the shortest exact form, plain from 1e-6 to below
// 1e21 in magnitude, else 1e-7 / 1.5e+21; < > & written as \u003c \u003e
// \u0026; control characters as \n \r \t or \u00XX; U+2028 and U+2029
// escaped; each invalid UTF-8 byte as \ufffd. A non-finite double or an
// out-of-range time makes writing fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"

namespace lumrake::base {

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

}  // namespace lumrake::base
