// The KOReader hand-off patch ("stacking fix") on the Kobo: a hook in KOReader's launcher that,
// while a reader runs, hands the new book's path over through /tmp/koreader-handoff instead of
// starting a second reader, and a KOReader user patch that polls that file and switches to the
// book. The hook sits at the launcher's top, so a hand-off exits before the launcher touches the
// copy in /tmp that a running KOReader's launcher is reading. Checking it and installing it
// (under a lock the device holds, with a backup of the launcher made once, before the first
// hook) are each a few SSH calls; the core keeps no state about it. Borrows the device lock.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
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
// How long an install waits for another one that holds the device's lock: well within the
// install's time-out.
inline constexpr std::uint64_t kInstallLockWaitSecs = 20;

// The patch's Lua source; it ends with a line feed and holds no line "KOBO_HO_EOF".
extern const std::string_view kHandoffPatchLua;

// Prints "ok" when the launcher holds the exact hook block right after its "#!" line (else as
// its first lines) and its start line, and the patch file holds exactly the patch, else
// "missing".
ShellCommand stacking_fix_check_command();
// Three commands for one shell: the patch folder and the device's lock against other installs,
// the patch file, the launcher's hook. Each file reaches its place by a rename after its new
// copy (named for this run) is checked, so a failure (a full device, a launcher that does not
// parse) leaves the launcher as it was; on failure the output is a sentence saying why.
std::vector<ShellCommand> stacking_fix_install_command(std::uint64_t lock_wait_secs = kInstallLockWaitSecs);

// Only a check that ended with status 0 and printed a line that is exactly "ok" counts: a link
// failure's text may hold those letters anywhere ("Broken pipe").
bool stacking_fix_found(const CommandOutput& check);

// The reply's text for a step (`what`: "install" or "check") that did not leave the fix in
// place: the device's own sentence, the link's failure, or what a silent device means.
std::string stacking_fix_failure(const CommandOutput& step, std::string_view what);

asio::awaitable<CommandOutput> check_stacking_fix(std::string ip, SshAuth auth);

struct StackingFixInstalled {
  bool already = false;  // found in place; nothing was changed
  std::string output;    // the check's output (the verify's after an install)
};
// The install's error is the reply's text: "handoff install failed: ..." or "handoff verify
// failed: ...".
asio::awaitable<Result<StackingFixInstalled, std::string>> install_stacking_fix(
    std::string ip, SshAuth auth, std::uint64_t lock_wait_secs = kInstallLockWaitSecs);

}  // namespace shelvix
