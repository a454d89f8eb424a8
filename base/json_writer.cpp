/*
 * Builds JSON text by appending to one string, with no tree of values in between. Keys and values
 * pass through BeforeValue, which uses the counts of the open containers and the after-key flag to
 * place commas and line breaks. Callers pair each Begin with its End and put a Key before each
 * value in an object. The first failure is kept while writing goes on, and Finish returns it
 * instead of the text.
 */
#include "base/json_writer.hpp"

#include <cmath>

#include "base/utf.hpp"

namespace lumrake::base {

namespace {

const char* kHex = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    std::size_t len = DecodeUtf8(s, i, &rune);
    // A zero length marks a byte that starts no valid sequence. Stepping by one keeps the loop
    // moving, so E2 82 alone gives two escapes.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(rune));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

Error AppendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    return Errorf("json: unsupported value: {}", FormatFloat(value));
  }
  ShortestDecimal d = Shortest(value);
  // The sign is taken from the decimal because negative zero does not compare below zero, yet must
  // give -0.
  if (d.negative) out += '-';
  double magnitude = std::fabs(value);
  // Zero is also below 1e-6 and needs the exclusion to stay plain.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    AppendExponentForm(out, d, 1);
  } else {
    AppendPlainForm(out, d);
  }
  return Error();
}

void JsonWriter::Newline() {
  out_ += '\n';
  out_.append(counts_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  // Key has already counted the member and written any comma, so the value after it adds neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!counts_.empty()) {
    if (counts_.back() > 0) out_ += ',';
    counts_.back()++;
    if (indent_) Newline();
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  counts_.push_back(0);
}

void JsonWriter::EndObject() {
  int count = counts_.back();
  // Popped before Newline, so the closing bracket is indented one level less than the elements.
  counts_.pop_back();
  if (indent_ && count > 0) Newline();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void JsonWriter::EndArray() {
  EndObject();
  out_.back() = ']';
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Uint(std::uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Double(double value) {
  BeforeValue();
  Error err = AppendJsonDouble(out_, value);
  if (err && !error_) error_ = err;
  // The placeholder keeps the text well formed for the values that follow.
  if (err) out_ += "null";
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Time(const base::Time& value) {
  auto text = FormatRFC3339(value);
  // String and Null call BeforeValue themselves; calling it here too would count an array element
  // twice.
  if (!text) {
    if (!error_) error_ = text.error();
    Null();
    return;
  }
  String(*text);
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

Result<std::string> JsonWriter::Finish() {
  if (error_) return Fail(error_);
  return std::move(out_);
}

}  // namespace lumrake::base
