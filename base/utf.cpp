/*
 * Converts between UTF-8 and wide strings. Utf8ToWide walks the text by the length DecodeUtf8
 * returns; a zero length becomes one replacement unit, so bad input never makes it fail.
 * WideToUtf8 is strict instead: the first bad unit ends the call, and the bytes built so far are
 * dropped.
 */
#include "base/utf.hpp"

namespace lumrake::base {

std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t* rune) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // This read precedes the length check, so i must already be below text.size().
  unsigned char b0 = byte(i);
  std::size_t len;
  char32_t r;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    r = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  // Smallest code point for each length; C0 AF decodes to 0x2F, below 0x80, and is refused.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    std::size_t len = DecodeUtf8(text, i, &rune);
    if (len == 0) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      // Stepping a single byte keeps what follows a broken sequence: E2 82 41 still yields the A.
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(rune));
      i += len;
    }
  }
  return out;
}

Result<std::string> WideToUtf8(const wchar_t* units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Unsigned, so a negative wchar_t turns huge and fails the upper bound.
    auto r = static_cast<std::uint32_t>(units[i]);
    if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
      return Fail(Errorf("Invalid rune at position {}", i));
    }
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }
  return out;
}

}  // namespace lumrake::base
