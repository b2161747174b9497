// Quoting for the device's shell: device paths, titles and authors come from the library or
// the device and must reach a command as text, never as shell syntax.
#pragma once

#include <string>
#include <string_view>

namespace shelvix {

// The text with every ' made '\'' so that it can stand between single quotes; nothing else
// changes (the caller writes the surrounding quotes).
inline std::string shell_single_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace shelvix
