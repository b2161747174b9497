#include "kobo/sync/handoff_patch.h"

#include "base/sha256.h"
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

// The launcher's replacement is written beside it, so that it can take the launcher's place by
// one rename on the same file system.
constexpr const char* kLauncherNew = "/mnt/onboard/.adds/koreader/koreader.sh.new";
// Not a .lua file, so KOReader never loads it as a patch.
constexpr const char* kPatchNew = "/mnt/onboard/.adds/koreader/patches/.2-handoff.lua.new";

// The patch file as the writer leaves it: the patch text and the here-document's last line feed.
const std::string& patch_file_text() {
  static const std::string text = std::string(kPatchLua) + "\n";
  return text;
}

// True (status 0) when the file's SHA-256, read by the device's sha256sum, is the patch file's.
ShellCommand holds_the_patch(const ShellCommand& file) {
  return shell_command("[ \"$(sha256sum <{} 2>/dev/null)\" = {} ]", file, sha256_hex(patch_file_text()) + "  -");
}

// The hook block on standard input, for the awk programs that read it first (as "-").
ShellCommand block_on_stdin() {
  return shell_command("<<'KOBO_HO_BLOCK'\n{}KOBO_HO_BLOCK\n", shell_code(kHookBlock));
}

// True when the launcher "$L" holds the block, line for line; a mere mention of the hand-off
// file is not the hook.
ShellCommand launcher_holds_the_block() {
  return shell_command(
      R"(awk 'FNR == NR { b = b $0 "\n"; next } { t = t $0 "\n" } END { exit !index(t, b) }' - "$L" 2>/dev/null {})",
      block_on_stdin());
}

// The shell function "hooked" prints the launcher with the block in front of every start line.
// It fails with 3 when a start line is not a command of its own (a case item, after "then",
// in a list or pipeline, continued from the line before): the block there would not run first,
// or would break the launcher. It fails with 4 when the launcher has no start line.
ShellCommand hooked_function() {
  return shell_command("hooked() {\n"
                       R"(  awk 'FNR == NR { block = block $0 "\n"; next }
    index($0, "exec \"/tmp/koreader.sh\"") {
      if ($0 !~ /^[ \t]*exec "\/tmp\/koreader\.sh"([ \t][^;&|()`]*)?$/ || prev ~ /[\\&|][ \t]*$/) { bad = 1; exit }
      printf "%s", block; n++
    }
    { print; prev = $0 }
    END { if (bad) exit 3; if (!n) exit 4 }' - "$L" )"
                       "{}}\n",
                       block_on_stdin());
}

// Writes the patch beside its place, checks the copy and renames it over the patch file;
// "patch_ok" tells the hook installer, which runs next in the same shell.
ShellCommand patch_writer() {
  return shell_command(
      "cat > /tmp/2-handoff.lua.tmp <<'KOBO_HO_EOF'\n{}\nKOBO_HO_EOF\n"
      "T={}; patch_ok=0\n"
      "if cp /tmp/2-handoff.lua.tmp \"$T\" 2>/dev/null && {} && mv -f \"$T\" {}; then\n"
      "  patch_ok=1\n"
      "else\n"
      "  rm -f \"$T\"; echo {}\n"
      "fi\n"
      "rm -f /tmp/2-handoff.lua.tmp",
      shell_code(kPatchLua), kPatchNew, holds_the_patch(shell_code("\"$T\"")), kStackingFixPatchFile,
      "cannot write the hand-off patch to " + std::string(kStackingFixPatchFile));
}

// Adds the hook once, after a backup of the launcher as it was. The new launcher is written
// beside the old one with its mode (made executable if it was not), compared with what it
// should hold, parsed by the shell, and then renamed over it: whatever fails, the launcher
// stays as it was and the batch fails with the reason. "sync" runs in any case.
ShellCommand hook_installer() {
  return shell_command(
      "L={}; B={}; N={}; hook_ok=0\n"
      "{}"
      "if [ \"$patch_ok\" != 1 ]; then\n"
      "  :\n"
      "elif {}"
      "then\n"
      "  hook_ok=1\n"
      "elif [ ! -f \"$L\" ]; then\n"
      "  echo \"no KOReader launcher at $L\"\n"
      "else\n"
      "  hooked >/dev/null 2>&1; found=$?\n"
      "  if [ \"$found\" = 3 ]; then\n"
      "    echo \"launcher not recognised\"\n"
      "  elif [ \"$found\" != 0 ] && [ \"$found\" != 4 ]; then\n"
      "    echo \"cannot read the KOReader launcher at $L\"\n"
      "  elif [ \"$found\" = 0 ] && ! { cp -p \"$L\" \"$N\" && hooked >\"$N\" && hooked | cmp -s - \"$N\" && "
      "{ [ -x \"$N\" ] || chmod +x \"$N\"; }; } 2>/dev/null; then\n"
      "    rm -f \"$N\"; echo \"cannot write the new KOReader launcher to $N\"\n"
      "  elif [ \"$found\" = 0 ] && ! sh -n \"$N\" 2>/dev/null; then\n"
      "    rm -f \"$N\"; echo \"launcher not recognised\"\n"
      "  elif ! cp -p \"$L\" \"$B\" 2>/dev/null; then\n"
      "    rm -f \"$N\"; echo \"cannot back up the KOReader launcher to $B\"\n"
      "  elif [ \"$found\" = 0 ] && ! mv -f \"$N\" \"$L\" 2>/dev/null; then\n"
      "    rm -f \"$N\"; echo \"cannot put the new KOReader launcher in place at $L\"\n"
      "  else\n"
      "    hook_ok=1\n"
      "  fi\n"
      "fi\n"
      "sync\n"
      "[ \"$hook_ok\" = 1 ]",
      kStackingFixLauncher, kStackingFixBackup, kLauncherNew, hooked_function(), launcher_holds_the_block());
}

}  // namespace

ShellCommand stacking_fix_check_command() {
  return shell_command("L={}\nif {} && {}then echo ok; else echo missing; fi", kStackingFixLauncher,
                       holds_the_patch(shell_word(kStackingFixPatchFile)), launcher_holds_the_block());
}

std::vector<ShellCommand> stacking_fix_install_command() {
  return {shell_code("mkdir -p /mnt/onboard/.adds/koreader/patches"), patch_writer(), hook_installer()};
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

asio::awaitable<Result<StackingFixInstalled, std::string>> install_stacking_fix(std::string ip, SshAuth auth) {
  // The check, the install and the verify share one connection.
  KoboLink link(std::move(ip), std::move(auth));
  auto checking = check_on(link);
  const CommandOutput before = co_await std::move(checking);
  if (stacking_fix_found(before)) co_return StackingFixInstalled{true, before.output};

  auto installing = link.run(stacking_fix_install_command(), kHandoffInstallTimeoutSecs);
  const CommandOutput installed = co_await std::move(installing);
  if (installed.code != 0) co_return fail("handoff install failed: " + installed.output);

  auto verifying = check_on(link);
  const CommandOutput verify = co_await std::move(verifying);
  if (!stacking_fix_found(verify)) co_return fail("handoff verify failed: " + verify.output);
  co_return StackingFixInstalled{false, verify.output};
}

}  // namespace shelvix
