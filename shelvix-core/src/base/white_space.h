// Unicode White_Space (ICU's property) on UTF-8 text: how the core trims and splits request
// values, package documents, SSH configuration and command output.
#pragma once

#include <cstddef>
#include <string_view>

namespace shelvix {

// The text without White_Space characters at either end. Invalid UTF-8 counts as not space.
std::string_view trim_white_space(std::string_view text);

// Byte position and length of the first White_Space character, or npos and 0.
struct SpaceAt {
  std::size_t pos = std::string_view::npos;
  std::size_t len = 0;
};
SpaceAt find_white_space(std::string_view text);

}  // namespace shelvix

#include <vector>

namespace shelvix {

// The non-empty pieces between White_Space characters, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// The lines of a text split at line feeds, each trimmed (a carriage return before the line
// feed goes with it), the empty ones dropped.
std::vector<std::string_view> trimmed_lines(std::string_view text);

}  // namespace shelvix
