/*
 * Converts between UTF-8 and code points with ICU's macros, putting U+FFFD where a value cannot be
 * converted, so neither direction fails.
 */
#include "base/code_points.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace shelvix {

std::u32string to_code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // Moves i past the character or the malformed sequence, and sets c negative for the latter.
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(bytes, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    // Set for a surrogate or a value above U+10FFFF; the three bytes are U+FFFD in UTF-8.
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    }
  }
  return out;
}

std::size_t utf16_length(std::u32string_view code_points) {
  std::size_t units = 0;
  for (char32_t c : code_points) units += c > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace shelvix
