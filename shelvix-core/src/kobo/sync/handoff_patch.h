// The KOReader hand-off patch ("stacking fix") on the Kobo: a hook in KOReader's launcher that,
// while a reader runs, hands the new book's path over through /tmp/koreader-handoff instead of
// starting a second reader, and a KOReader user patch that polls that file and switches to the
// book. Checking it and installing it (with a backup of the launcher made before the hook goes
// in) are each a few SSH calls; the core keeps no state about it.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kobo/ssh/shell_command.h"
#include "kobo/ssh/ssh_types.h"

namespace shelvix {

inline constexpr const char* kStackingFixLauncher = "/mnt/onboard/.adds/koreader/koreader.sh";
inline constexpr const char* kStackingFixBackup = "/mnt/onboard/.adds/koreader/koreader.sh.orig-handoff";
inline constexpr const char* kStackingFixPatchFile = "/mnt/onboard/.adds/koreader/patches/2-handoff.lua";
inline constexpr std::uint64_t kHandoffCheckTimeoutSecs = 6;
inline constexpr std::uint64_t kHandoffInstallTimeoutSecs = 30;

// The patch's Lua source; it ends with a line feed and holds no line "KOBO_HO_EOF".
extern const std::string_view kHandoffPatchLua;

// Prints "ok" when the launcher holds the exact hook block and the patch file holds exactly the
// patch, else "missing".
ShellCommand stacking_fix_check_command();
// Three commands for one shell: the patch folder, the patch file, the launcher's hook. Each
// file reaches its place by a rename after its new copy is checked, so a failure (a full
// device, a launcher it does not recognise) leaves the launcher as it was.
std::vector<ShellCommand> stacking_fix_install_command();

// Only a check that ended with status 0 and printed a line that is exactly "ok" counts: a link
// failure's text may hold those letters anywhere ("Broken pipe").
bool stacking_fix_found(const CommandOutput& check);

asio::awaitable<CommandOutput> check_stacking_fix(std::string ip, SshAuth auth);

struct StackingFixInstalled {
  bool already = false;  // found in place; nothing was changed
  std::string output;    // the check's output (the verify's after an install)
};
// The install's error is the reply's text: "handoff install failed: ..." or "handoff verify
// failed: ...".
asio::awaitable<Result<StackingFixInstalled, std::string>> install_stacking_fix(std::string ip, SshAuth auth);

}  // namespace shelvix
