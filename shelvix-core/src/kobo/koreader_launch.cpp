/*
 * Builds the shell commands that test for a book file and launch it, and turns a launch's status
 * and output back into a message. The two halves must agree: what the shell prints before it exits
 * with kLaunchBookNotFound or kLaunchNoKoreader is matched here as text.
 */
#include "kobo/koreader_launch.h"

#include "base/white_space.h"
#include "kobo/ssh/shell_command.h"

namespace shelvix {

// The message spells out both launcher paths, so a changed path constant stops the build until the
// text follows.
static_assert(kNoKoreaderText.find(kKoreaderLauncher) != std::string_view::npos &&
              kNoKoreaderText.find(kKoreaderFallbackLauncher) != std::string_view::npos);

// The placeholders are filled in order, so the argument list must keep the order of the script.
ShellCommand koreader_launch_command(std::string_view book) {
  // A subshell, so that "exit" ends only the launch and the runner still sees its status.
  return shell_command(
      "(K={}; [ -x \"$K\" ] || K={}; if [ ! -f {} ]; then printf 'not found: %s\\n' {}; exit {}; fi; "
      "if [ ! -x \"$K\" ]; then echo {}; exit {}; fi; "
      "nohup \"$K\" {} </dev/null >/tmp/koreader-open.log 2>&1 & "
      "sleep 1; ps | grep -E 'koreader|reader.lua' | head -n 5; printf 'launched: %s\\n' {})",
      kKoreaderLauncher, kKoreaderFallbackLauncher, book, book, kLaunchBookNotFound, kNoKoreaderText,
      kLaunchNoKoreader, book, book);
}

bool launch_found_no_book(std::int32_t code, std::string_view output) {
  // Status 1 alone could come from something else, so the printed prefix has to confirm it;
  // kobo_open_book lists the device again on this answer.
  return code == kLaunchBookNotFound && output.starts_with("not found: ");
}

std::string launch_failure_text(std::string_view book, const CommandOutput& out) {
  if (auto trouble = link_trouble_text(out)) return std::move(*trouble);
  if (launch_found_no_book(out.code, out.output)) return std::string(book) + " is no longer on the Kobo — try again.";
  // The shell's echo ends the text with a newline, so it is trimmed before the comparison.
  if (out.code == kLaunchNoKoreader && trim_white_space(out.output) == kNoKoreaderText) {
    return std::string(kNoKoreaderText);
  }
  return "starting KOReader ended with status " + std::to_string(out.code) + " — try again.";
}

KoboFailed launch_failure(std::string_view book, const CommandOutput& out) {
  return {"Failed to open on Kobo: " + launch_failure_text(book, out), out.code};
}

ShellCommand book_exists_command(std::string_view path) {
  return shell_command("if [ -f {} ]; then printf 'exists:%s\\n' {}; else echo missing; fi", path, path);
}

}  // namespace shelvix
