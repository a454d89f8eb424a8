// Conversion between UTF-8 texts and 4-byte wide-character (UTF-32)
// strings, for every name and text that crosses the camera library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumrake::base {

// Length of the valid UTF-8 sequence that starts at text[i] and its code
// point; 0 when the byte there does not start one (overlong forms,
// surrogates and values above U+10FFFF are invalid).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t* rune);

// One unit per code point, plus a terminating zero unit (std::wstring keeps
// it after size()); each invalid byte becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view text);

// units[0..count) as UTF-8; a zero unit gives a zero byte. A unit in
// U+D800..U+DFFF or above U+10FFFF fails with "Invalid rune at position %v".
Result<std::string> WideToUtf8(const wchar_t* units, std::size_t count);

}  // namespace lumrake::base
