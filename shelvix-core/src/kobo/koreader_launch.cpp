#include "kobo/koreader_launch.h"

#include "kobo/ssh/shell_command.h"

namespace shelvix {

ShellCommand koreader_launch_command(std::string_view book) {
  // A subshell, so that "exit" ends only the launch and the runner still sees its status.
  return shell_command(
      "(K={}; [ -x \"$K\" ] || K={}; if [ ! -f {} ]; then printf 'not found: %s\\n' {}; exit {}; fi; "
      "if [ ! -x \"$K\" ]; then echo {}; exit {}; fi; "
      "nohup \"$K\" {} </dev/null >/tmp/koreader-open.log 2>&1 & "
      "sleep 1; ps | grep -E 'koreader|reader.lua' | head -n 5; printf 'launched: %s\\n' {})",
      kKoreaderLauncher, kKoreaderFallbackLauncher, book, book, kLaunchBookNotFound,
      "KOReader is not installed on the Kobo: neither " + std::string(kKoreaderLauncher) + " nor " +
          std::string(kKoreaderFallbackLauncher) + " can be run.",
      kLaunchNoKoreader, book, book);
}

bool launch_found_no_book(std::int32_t code, std::string_view output) {
  return code == kLaunchBookNotFound && output.starts_with("not found: ");
}

ShellCommand book_exists_command(std::string_view path) {
  return shell_command("if [ -f {} ]; then printf 'exists:%s\\n' {}; else echo missing; fi", path, path);
}

}  // namespace shelvix
