// UTF-8 text as Unicode scalar values, for rules that count, replace and cut characters.
#pragma once

#include <string>
#include <string_view>

namespace shelvix {

// Each invalid sequence becomes U+FFFD.
std::u32string to_code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view code_points);

// The length in UTF-16 code units: a character above U+FFFF counts two.
std::size_t utf16_length(std::u32string_view code_points);

}  // namespace shelvix
