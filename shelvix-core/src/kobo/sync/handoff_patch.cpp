#include "kobo/sync/handoff_patch.h"

#include "kobo/ssh/ssh_session.h"

namespace shelvix {

const std::string_view kHandoffPatchLua = R"LUA(-- 2-handoff.lua — stacking fix drop-in, no source rebuild.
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

// Adds the hook once, after a backup of the launcher as it was; without a backup (or without a
// launcher) nothing is rewritten and the batch fails with the reason. "sync" runs in any case.
std::string hook_installer() {
  std::string s;
  s += "L=" + std::string(kStackingFixLauncher) + "; B=" + kStackingFixBackup + "; N=/tmp/koreader.sh.new; hook_ok=1\n";
  s += "if grep -q koreader-handoff \"$L\" 2>/dev/null; then\n";
  s += "  :\n";
  s += "elif [ ! -f \"$L\" ]; then\n";
  s += "  echo \"no KOReader launcher at $L\"; hook_ok=0\n";
  s += "elif ! cp -p \"$L\" \"$B\" 2>/dev/null; then\n";
  s += "  echo \"cannot back up the KOReader launcher to $B\"; hook_ok=0\n";
  // The block comes in on standard input (read first), then every launcher line, once each.
  s += "elif awk 'FNR == NR { block = block $0 \"\\n\"; next } "
       "index($0, \"exec \\\"/tmp/koreader.sh\\\"\") { printf \"%s\", block } { print }' - \"$L\" >\"$N\" "
       "<<'KOBO_HO_BLOCK'\n";
  s += kHookBlock;
  s += "KOBO_HO_BLOCK\n";
  s += "then\n";
  s += "  mv -f \"$N\" \"$L\" && chmod +x \"$L\"\n";
  s += "fi\n";
  s += "sync\n";
  s += "[ \"$hook_ok\" = 1 ]";
  return s;
}

}  // namespace

std::string stacking_fix_check_command() {
  return std::string("grep -q koreader-handoff ") + kStackingFixLauncher + " 2>/dev/null && test -f " + kStackingFixPatchFile +
         " && echo ok || echo missing";
}

std::vector<std::string> stacking_fix_install_command() {
  std::string writer = "cat > /tmp/2-handoff.lua.tmp <<'KOBO_HO_EOF'\n";
  writer += kHandoffPatchLua;
  writer += "\nKOBO_HO_EOF\nmv -f /tmp/2-handoff.lua.tmp ";
  writer += kStackingFixPatchFile;
  return {"mkdir -p /mnt/onboard/.adds/koreader/patches", std::move(writer), hook_installer()};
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

asio::awaitable<CommandOutput> check_stacking_fix(std::string ip, SshAuth auth) {
  std::string command = stacking_fix_check_command();
  co_return co_await ssh_run_command(std::move(ip), std::move(auth), std::move(command), kHandoffCheckTimeoutSecs);
}

asio::awaitable<Result<StackingFixInstalled, std::string>> install_stacking_fix(std::string ip, SshAuth auth) {
  const CommandOutput before = co_await check_stacking_fix(ip, auth);
  if (stacking_fix_found(before)) co_return StackingFixInstalled{true, before.output};

  std::vector<std::string> batch = stacking_fix_install_command();
  const CommandOutput installed = co_await ssh_run_commands(ip, auth, std::move(batch), kHandoffInstallTimeoutSecs);
  if (installed.code != 0) co_return fail("handoff install failed: " + installed.output);

  const CommandOutput verify = co_await check_stacking_fix(ip, auth);
  if (!stacking_fix_found(verify)) co_return fail("handoff verify failed: " + verify.output);
  co_return StackingFixInstalled{false, verify.output};
}

}  // namespace shelvix
