// Text that stands between single quotes in a command for the device's shell.
#pragma once

#include <string>
#include <string_view>

namespace shelvix {

// Every "'" becomes the four characters '\'' and nothing else changes, so that "'" + result +
// "'" is one word the shell takes literally: titles, authors and device file names are
// outside text and must never become shell syntax.
std::string shell_single_quote(std::string_view text);

// The same word with its quotes: "'" + shell_single_quote(text) + "'".
std::string shell_quoted_word(std::string_view text);

}  // namespace shelvix
