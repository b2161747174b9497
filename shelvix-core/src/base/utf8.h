#pragma once

#include <string>
#include <string_view>

namespace shelvix {

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal invalid subpart
// (the Unicode recommendation, which is also what most UTF-8 decoders do).
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool utf8_valid(std::string_view bytes);

// Cuts the text to at most `max_chars` code points (the text is valid UTF-8).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace shelvix

namespace shelvix {

// ASCII letters A to Z in lower case, every other byte unchanged.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace shelvix
