// Standard base64 (RFC 4648 section 4, with "=" padding) cut into lines of 76 characters, the
// form BusyBox's "base64 -d" reads from a here-document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shelvix {

inline constexpr std::size_t kBase64LineChars = 76;

// The whole encoding as one text.
std::string base64_encode(std::string_view bytes);

// The encoding in pieces of 76 characters, the last one holding the rest; none for no bytes.
std::vector<std::string> base64_lines(std::string_view bytes);

}  // namespace shelvix
