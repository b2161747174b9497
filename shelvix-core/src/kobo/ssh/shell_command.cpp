/*
 * Turns outside text into literal shell words and wraps text already fit to run: it's becomes
 * 'it'\''s' when quoted, while shell_code and command_as_given copy their text without quoting.
 */
#include "kobo/ssh/shell_command.h"

namespace shelvix {

std::string shell_single_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string shell_quoted_word(std::string_view text) { return "'" + shell_single_quote(text) + "'"; }

ShellCommand shell_code(ShellCode code) { return ShellCommand(std::string(code.text)); }

ShellCommand command_as_given(std::string text) { return ShellCommand(std::move(text)); }

}  // namespace shelvix
