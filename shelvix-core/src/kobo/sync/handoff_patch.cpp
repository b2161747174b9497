#include "kobo/sync/handoff_patch.h"

#include "base/sha256.h"
#include "kobo/device_lock.h"
#include "kobo/ssh/shell_command.h"
#include "kobo/ssh/ssh_session.h"

namespace shelvix {

namespace {

constexpr std::string_view kPatchLua = R"LUA(-- 2-handoff.lua — stacking fix drop-in, no source rebuild.
-- A second launch of KOReader while a reader runs writes the new book's path into the hand-off
-- file and exits; this patch polls that file and switches the running reader (or the file
-- manager) to the book.
local lfs = require("libs/libkoreader-lfs")
local logger = require("logger")

local Handoff = {
    path = "/tmp/koreader-handoff",
    interval = 1.0,
    armed = false,
}

function Handoff:check()
    if lfs.attributes(self.path, "mode") ~= "file" then return end
    local f = io.open(self.path, "r")
    if not f then return end
    local target = f:read("*l")
    f:close()
    if not target or target == "" then
        os.remove(self.path)
        return
    end
    if lfs.attributes(target, "mode") ~= "file" then
        logger.warn("Handoff target missing:", target)
        os.remove(self.path)
        return
    end
    local have_reader, ReaderUI = pcall(require, "apps/reader/readerui")
    if have_reader and ReaderUI and ReaderUI.instance then
        logger.info("Handoff: switching to", target)
        os.remove(self.path)
        ReaderUI.instance:switchDocument(target)
        return
    end
    local have_fm, FileManager = pcall(require, "apps/filemanager/filemanager")
    if have_fm and FileManager and FileManager.instance then
        logger.info("Handoff from filemanager", target)
        os.remove(self.path)
        require("apps/filemanager/filemanagerutil").openFile(FileManager.instance, target)
        return
    end
    -- Neither is up yet: the file waits for the next poll.
end

function Handoff:schedule()
    local UIManager = require("ui/uimanager")
    UIManager:scheduleIn(self.interval, function() self:poll() end)
end

function Handoff:poll()
    -- The next poll is scheduled first, so one that fails never ends the polling.
    if self.armed then self:schedule() end
    local ok, err = pcall(self.check, self)
    if not ok then logger.warn("Handoff:", err) end
end

function Handoff:arm()
    if self.armed then return end
    self.armed = true
    self:schedule()
end

function Handoff:quit()
    self.armed = false
end

local ok, err = pcall(Handoff.arm, Handoff)
if not ok then logger.warn("Handoff:", err) end
)LUA";

}  // namespace

const std::string_view kHandoffPatchLua = kPatchLua;

namespace {

constexpr std::string_view kHookBlock = R"(
if pidof reader.lua >/dev/null 2>&1; then
  if [ -n "${1}" ]; then
    printf '%s\n' "${1}" >"/tmp/koreader-handoff.tmp.$$"
    mv -f "/tmp/koreader-handoff.tmp.$$" "/tmp/koreader-handoff"
  fi
  exit 0
fi
)";

// The device's lock around the install, so two programs reaching one device never change the
// launcher at once.
constexpr const char* kInstallLock = "/tmp/koreader-handoff-install.lock.d";

// Staging files beside the files they replace, so that one rename on the same file system puts
// them in place; each run adds its shell's process id. The patch's is not a .lua file, so
// KOReader never loads it as a patch.
constexpr const char* kPatchNew = "/mnt/onboard/.adds/koreader/patches/.2-handoff.lua.new";

// What the device says when a step fails: what happened and what to do.
constexpr const char* kBusy = "another install of the hand-off is running on the Kobo — try again when it has finished";
constexpr const char* kNoRoomForPatch = "cannot write the hand-off patch on the Kobo — free some space on it and try again";
constexpr const char* kNoLauncher =
    "KOReader's launcher is not on the Kobo (.adds/koreader/koreader.sh) — install KOReader first";
constexpr const char* kUnreadableLauncher = "cannot read KOReader's launcher on the Kobo — try again";
constexpr const char* kNoRoomForLauncher =
    "cannot write KOReader's new launcher on the Kobo — free some space on it and try again";
constexpr const char* kUnparsedLauncher =
    "KOReader's launcher on the Kobo does not parse, so it was left as it was — reinstall KOReader";
constexpr const char* kNoBackup =
    "cannot back up KOReader's launcher to koreader.sh.orig-handoff — free some space on the Kobo and try again";
constexpr const char* kNotPutInPlace = "cannot put KOReader's new launcher in place, so the old one stays — try again";

// The patch file as the writer leaves it: the patch text and the here-document's last line feed.
const std::string& patch_file_text() {
  static const std::string text = std::string(kPatchLua) + "\n";
  return text;
}

// True (status 0) when the file holds the patch, by the device's sha256sum or, where it has
// none, its md5sum.
ShellCommand holds_the_patch(const ShellCommand& file) {
  return shell_command("{ h=$({ sha256sum || md5sum; } <{} 2>/dev/null); [ \"$h\" = {} ] || [ \"$h\" = {} ]; }", file,
                       sha256_hex(patch_file_text()) + "  -", md5_hex(patch_file_text()) + "  -");
}

// The hook block on standard input, for the awk programs that read it first (as "-").
ShellCommand block_on_stdin() {
  return shell_command("<<'KOBO_HO_BLOCK'\n{}KOBO_HO_BLOCK\n", shell_code(kHookBlock));
}

// True when the launcher "$L" holds the block right after its "#!" line (else as its first
// lines) and has a start line: the block then runs before the launcher does anything, so a
// hand-off never rewrites the copy in /tmp that a running KOReader's launcher is reading.
ShellCommand launcher_holds_the_block() {
  return shell_command(
      R"(awk 'FNR == NR { b[++nb] = $0; next }
    { a[++n] = $0; if (index($0, "exec \"/tmp/koreader.sh\"")) start = 1 }
    END { s = a[1] ~ /^#!/; for (j = 1; j <= nb; j++) if (a[s + j] != b[j]) exit 1; exit !start }' - "$L" 2>/dev/null {})",
      block_on_stdin());
}

// The shell functions "hooked" and "unhooked" print the launcher "$L" with the block right after
// its "#!" line (else first), and as it was before any hook: both take out the blocks an earlier
// version put in front of each start line, so a launcher hooked that way gets one block, in the
// new place, and its backup is the launcher without one. They fail with 4 when the launcher has
// no start line.
ShellCommand hooked_functions() {
  return shell_command("launcher_as() {\n"
                       R"(  awk -v hook="$1" 'FNR == NR { b[++nb] = $0; next }
    { a[++n] = $0; if (index($0, "exec \"/tmp/koreader.sh\"")) start = 1 }
    END {
      if (!start) exit 4
      i = 1
      if (hook && a[1] ~ /^#!/) { print a[1]; i = 2 }
      if (hook) for (j = 1; j <= nb; j++) print b[j]
      for (; i <= n; i++) {
        old = i + nb <= n && index(a[i + nb], "exec \"/tmp/koreader.sh\"")
        for (j = 1; old && j <= nb; j++) if (a[i + j - 1] != b[j]) old = 0
        if (old) i += nb - 1; else print a[i]
      }
    }' - "$L" )"
                       "{}}\n"
                       "hooked() { launcher_as 1; }\n"
                       "unhooked() { launcher_as 0; }\n",
                       block_on_stdin());
}

// The patch folder, then the device's lock: "locked" tells the steps after it. A lock that
// cannot be made has said why.
ShellCommand lock_taker(std::uint64_t lock_wait_secs) {
  return shell_command("mkdir -p /mnt/onboard/.adds/koreader/patches\n"
                       "{}\n"
                       "case $? in 0) locked=1 ;; 1) locked=0; echo {} ;; *) locked=0 ;; esac",
                       device_lock_take(kInstallLock, lock_wait_secs), kBusy);
}

// Writes the patch beside its place, checks the copy and renames it over the patch file;
// "patch_ok" tells the hook installer, which runs next in the same shell. Staging files of runs
// that were cut off go first: under the lock no other run has one.
ShellCommand patch_writer() {
  return shell_command(
      "PN={}.$$; patch_ok=0\n"
      "if [ \"$locked\" = 1 ]; then\n"
      "  rm -f {}.*\n"
      "  if cat >\"$PN\" 2>/dev/null <<'KOBO_HO_EOF' && {} && mv -f \"$PN\" {} 2>/dev/null; then\n"
      "{}\n"
      "KOBO_HO_EOF\n"
      "    patch_ok=1\n"
      "  else\n"
      "    rm -f \"$PN\"; echo {}\n"
      "  fi\n"
      "fi",
      kPatchNew, kPatchNew, holds_the_patch(shell_code("\"$PN\"")), kStackingFixPatchFile, shell_code(kPatchLua),
      kNoRoomForPatch);
}

// Adds the hook once. The new launcher is written beside the launcher's file (a link's target:
// the link stays) with its mode (made executable if it was not), compared with what it should
// hold and parsed by the shell; the backup is made only when there is none, from the launcher
// as it was before any hook, through a staging file checked like the launcher's; then the new
// launcher is renamed over the old. Whatever fails, the launcher stays as it was, nothing half
// written is left, and the batch fails with the reason. "sync" runs in any case, and the lock
// goes last.
ShellCommand hook_installer() {
  return shell_command(
      "L={}; B={}; hook_ok=0\n"
      "{}"
      "if [ \"$patch_ok\" != 1 ]; then\n"
      "  :\n"
      "elif {}"
      "then\n"
      "  hook_ok=1\n"
      "elif [ ! -f \"$L\" ]; then\n"
      "  echo {}\n"
      "else\n"
      "  R=$(readlink -f \"$L\" 2>/dev/null); [ -f \"$R\" ] || R=$L\n"
      "  N=$R.new.$$; S=$B.new.$$\n"
      "  rm -f \"$R\".new.* \"$B\".new.*\n"
      "  hooked >/dev/null 2>&1; found=$?\n"
      "  if [ \"$found\" = 4 ]; then\n"
      "    hook_ok=1\n"  // no start line: nothing to hook, which the verify reports
      "  elif [ \"$found\" != 0 ]; then\n"
      "    echo {}\n"
      "  elif ! { cp -p \"$L\" \"$N\" && hooked >\"$N\" && hooked | cmp -s - \"$N\" && "
      "{ [ -x \"$N\" ] || chmod +x \"$N\"; }; } 2>/dev/null; then\n"
      "    rm -f \"$N\"; echo {}\n"
      "  elif ! sh -n \"$N\" 2>/dev/null; then\n"
      "    rm -f \"$N\"; echo {}\n"
      "  elif { [ -e \"$B\" ] || [ -L \"$B\" ]; } && [ ! -f \"$B\" ]; then\n"
      "    rm -f \"$N\"; echo {}\n"
      "  elif [ ! -e \"$B\" ] && ! { cp -p \"$L\" \"$S\" && { unhooked | cmp -s - \"$S\" || unhooked >\"$S\"; } && "
      "unhooked | cmp -s - \"$S\" && mv -f \"$S\" \"$B\"; } 2>/dev/null; then\n"
      "    rm -f \"$N\" \"$S\"; echo {}\n"
      "  elif ! mv -f \"$N\" \"$R\" 2>/dev/null; then\n"
      "    rm -f \"$N\"; echo {}\n"
      "  else\n"
      "    hook_ok=1\n"
      "  fi\n"
      "fi\n"
      "sync\n"
      "[ \"$locked\" = 1 ] && {}\n"
      "[ \"$hook_ok\" = 1 ]",
      kStackingFixLauncher, kStackingFixBackup, hooked_functions(), launcher_holds_the_block(), kNoLauncher,
      kUnreadableLauncher, kNoRoomForLauncher, kUnparsedLauncher, kNoBackup, kNoBackup, kNotPutInPlace,
      device_lock_give(kInstallLock));
}

}  // namespace

ShellCommand stacking_fix_check_command() {
  return shell_command("L={}\nif {} && {}then echo ok; else echo missing; fi", kStackingFixLauncher,
                       holds_the_patch(shell_word(kStackingFixPatchFile)), launcher_holds_the_block());
}

std::vector<ShellCommand> stacking_fix_install_command(std::uint64_t lock_wait_secs) {
  return {lock_taker(lock_wait_secs), patch_writer(), hook_installer()};
}

bool stacking_fix_found(const CommandOutput& check) {
  if (check.code != 0) return false;
  std::string_view text = check.output;
  for (;;) {
    const auto end = text.find('\n');
    if (text.substr(0, end) == "ok") return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

std::string stacking_fix_failure(const CommandOutput& step, std::string_view what) {
  if (step.code == kExitTimedOut) return "the Kobo stopped answering during the " + std::string(what) + " — try again";
  if (step.code == kExitShellEnded) return "the shell on the Kobo ended during the " + std::string(what) + " — try again";
  if (step.code == kExitLinkFailed || step.code == kExitLoginFailed) return step.output;
  if (auto trouble = device_lock_trouble(step.output, "install")) return std::move(*trouble);
  // A check that ran after an install that went through: the launcher had nothing to hook.
  if (step.code == 0 && step.output == "missing") {
    return "KOReader's launcher has no exec \"/tmp/koreader.sh\" line for the hook — reinstall KOReader";
  }
  if (!step.output.empty()) return step.output;
  return "the " + std::string(what) + " did not finish on the Kobo — try again";
}

namespace {

asio::awaitable<CommandOutput> check_on(KoboLink& link) {
  // Named before it is awaited: GCC 12 destroys temporaries inside a co_await twice.
  auto checking = link.run(stacking_fix_check_command(), kHandoffCheckTimeoutSecs);
  co_return co_await std::move(checking);
}

}  // namespace

asio::awaitable<CommandOutput> check_stacking_fix(std::string ip, SshAuth auth) {
  KoboLink link(std::move(ip), std::move(auth));
  auto checking = check_on(link);
  co_return co_await std::move(checking);
}

asio::awaitable<Result<StackingFixInstalled, std::string>> install_stacking_fix(std::string ip, SshAuth auth,
                                                                                 std::uint64_t lock_wait_secs) {
  // The check, the install and the verify share one connection.
  KoboLink link(std::move(ip), std::move(auth));
  auto checking = check_on(link);
  const CommandOutput before = co_await std::move(checking);
  if (stacking_fix_found(before)) co_return StackingFixInstalled{true, before.output};

  auto installing = link.run(stacking_fix_install_command(lock_wait_secs), kHandoffInstallTimeoutSecs);
  const CommandOutput installed = co_await std::move(installing);
  if (installed.code != 0) co_return fail("handoff install failed: " + stacking_fix_failure(installed, "install"));

  auto verifying = check_on(link);
  const CommandOutput verify = co_await std::move(verifying);
  if (!stacking_fix_found(verify)) co_return fail("handoff verify failed: " + stacking_fix_failure(verify, "check"));
  co_return StackingFixInstalled{false, verify.output};
}

}  // namespace shelvix
