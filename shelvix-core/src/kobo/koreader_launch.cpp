#include "kobo/koreader_launch.h"

#include "kobo/ssh/shell_quote.h"

namespace shelvix {

std::string koreader_launch_command(std::string_view book) {
  const std::string b = shell_quoted_word(book);
  const std::string primary(kKoreaderLauncher), fallback(kKoreaderFallbackLauncher);
  // A subshell, so that "exit" ends only the launch and the runner still sees its status.
  return "(K=" + primary + "; [ -x \"$K\" ] || K=" + fallback + "; " +
         "if [ ! -f " + b + " ]; then printf 'not found: %s\\n' " + b + "; exit 1; fi; " +
         "if [ ! -x \"$K\" ]; then echo 'KOReader is not installed on the Kobo: neither " + primary + " nor " +
         fallback + " can be run.'; exit 127; fi; " +
         "nohup \"$K\" " + b + " </dev/null >/tmp/koreader-open.log 2>&1 & " +
         "sleep 1; ps | grep -E 'koreader|reader.lua' | head -n 5; printf 'launched: %s\\n' " + b + ")";
}

bool launch_found_no_book(std::int32_t code, std::string_view output) {
  return code == kLaunchBookNotFound && output.starts_with("not found: ");
}

std::string book_exists_command(std::string_view path) {
  const std::string p = shell_quoted_word(path);
  return "if [ -f " + p + " ]; then printf 'exists:%s\\n' " + p + "; else echo missing; fi";
}

}  // namespace shelvix
