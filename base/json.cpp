/*
 * Moves JSON between text and value trees, and looks up and prints values in a tree. Reading goes
 * through a builder that counts open containers and stops the parser at the nesting limit; only
 * then is the text scanned again to find the offset for the message. Writing and printing recurse
 * once per level and have no limit of their own, so they rely on the bound applied while reading.
 */
#include "base/json.hpp"

#include <cmath>

namespace lumrake::base {

void WriteJsonValue(JsonWriter& w, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      w.Null();
      break;
    case Json::value_t::boolean:
      w.Bool(value.get<bool>());
      break;
    case Json::value_t::number_integer:
      w.Int(value.get<std::int64_t>());
      break;
    // Kept apart from the signed case because values above the int64 maximum fit only here.
    case Json::value_t::number_unsigned:
      w.Uint(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      w.Double(value.get<double>());
      break;
    case Json::value_t::string:
      // Takes a reference, so the text is not copied on its way to the writer.
      w.String(value.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      w.BeginArray();
      for (const auto& element : value) WriteJsonValue(w, element);
      w.EndArray();
      break;
    case Json::value_t::object:
      // nlohmann's object is a std::map: keys already in ascending byte order.
      w.BeginObject();
      for (const auto& [key, member] : value.items()) {
        w.Key(key);
        WriteJsonValue(w, member);
      }
      w.EndObject();
      break;
    // JSON has no form for raw binary, so it is written as null.
    case Json::value_t::binary:
      w.Null();
      break;
  }
}

Result<std::string> ToJson(const Json& value, bool indent) {
  JsonWriter w(indent);
  WriteJsonValue(w, value);
  return w.Finish();
}

namespace {

// Builds the document like nlohmann's own DOM builder, but gives up at the
// first array or object that would be nested deeper than kMaxJsonDepth, and
// keeps the parser's message instead of throwing it.
class BoundedDomBuilder {
 public:
  explicit BoundedDomBuilder(Json& result) : dom_(result, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool key(Json::string_t& value) { return dom_.key(value); }
  // Enter comes first, so a refused container never reaches the DOM builder. The false result
  // makes the parser stop at once.
  bool start_object(std::size_t elements) { return Enter() && dom_.start_object(elements); }
  bool end_object() {
    // Every end matches a start that Enter counted, so depth_ is the number of containers open
    // now, not the number seen: [[],[]] never goes above 2.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t elements) { return Enter() && dom_.start_array(elements); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Only the text is kept, since the exception object belongs to the parser's call.
    error_ = ex.what();
    return false;
  }

  // Set once the limit is hit; the caller adds where.
  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    // Level 1000 is accepted and level 1001 refused.
    if (++depth_ <= kMaxJsonDepth) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool tooDeep_ = false;
  std::string error_;
};

// The position (from 1) of the "[" or "{" that broke the limit, found by a
// second pass over the bytes, since the parser does not tell its builder.
std::size_t OffsetOfTooDeep(std::string_view text) {
  // Counts brackets without checking syntax. That is enough because the parser has already
  // accepted everything before the offending bracket.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not counted by mistake.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // For 1001 opening brackets in a row the last has index 1000, and the result is 1001.
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

}  // namespace

Result<Json> ParseFirstValue(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  // Input of nothing but whitespace counts as empty too.
  if (start == std::string_view::npos) return Fail(Error::New("EOF"));
  Json result;
  BoundedDomBuilder builder(result);
  bool ok = false;
  std::string parseError;
  try {
    // With strict off the parser does not require the input to end after the value, so "{} x"
    // gives the empty object.
    ok = Json::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), &builder,
                         Json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    parseError = e.what();
  }
  if (ok) return result;
  // Tested before the parser's message because a stop by the builder raises no parse error and
  // leaves that text empty. The scan gets the whole text, not the part from start, so the offset
  // includes leading whitespace.
  if (builder.tooDeep()) {
    return Fail(Errorf("nesting limit of {} levels exceeded at byte {}", kMaxJsonDepth, OffsetOfTooDeep(text)));
  }
  if (parseError.empty()) parseError = builder.error();
  // "[json.exception.parse_error.101] parse error at ...": keep the readable part.
  if (auto pos = parseError.find("] "); parseError.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) {
    parseError = parseError.substr(pos + 2);
  }
  if (parseError.empty()) parseError = "invalid JSON";
  return Fail(Error::New(parseError));
}

const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // An exact match wins even when another key that differs only in case sorts before it. The
  // pointer returned refers into object and is valid only while that member exists.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      // Folds ASCII letters only, whatever the locale; other bytes, including those of UTF-8
      // sequences, must match exactly.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  std::string wanted = lower(key);
  for (const auto& [name, member] : object.items()) {
    // Keys come in ascending byte order, so with both "NAME" and "Name" present a search for
    // "name" finds "NAME", capitals sorting first.
    if (lower(name) == wanted) return &member;
  }
  return nullptr;
}

std::string FormatJsonValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      return std::string(kNil);
    case Json::value_t::boolean:
      return std::string(FormatBool(value.get<bool>()));
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return FormatFloat(value.get<double>());
    case Json::value_t::string:
      // Text is not quoted or escaped, so the string "1" and the number 1 print alike and the
      // output cannot be parsed back.
      return value.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ' ';
        first = false;
        out += FormatJsonValue(element);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ' ';
        first = false;
        // Nested values use the same forms: {"a":[1,null]} gives map[a:[1 <nil>]].
        out += key + ":" + FormatJsonValue(member);
      }
      return out + "]";
    }
  }
  return std::string(kNil);
}

}  // namespace lumrake::base
