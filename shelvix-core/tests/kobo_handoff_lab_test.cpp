// The hand-off patch against the spare fake Kobo: its check, its install over launchers of every
// shape, a device too full for the new launcher, a rename that fails, and the hooked launcher
// handing a book to the running fake reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/runtime.h"
#include "kobo/ssh/ssh_session.h"
#include "kobo/sync/handoff_patch.h"
#include "kobo_spare_lab.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

using testing::KoboSpareLab;
using testing::read_file;
using testing::write_file;

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    LAB_OR_SKIP(lab, ::shelvix::testing::kobo_spare_lab());
    lab_ = lab;
    ASSERT_TRUE(lab_.end_readers()) << "a reader.lua of the spare Kobo does not end";
    std::error_code ec;
    fs::remove_all(lab_.onboard() / "Sync Tests", ec);
    fs::remove(lab_.onboard() / "filler", ec);
    fs::remove(lab_.tree / "tmp/koreader-handoff", ec);
    fs::remove(launcher_new(), ec);
    lab_.reset_launcher();
  }
  void TearDown() override {
    if (lab_.tree.empty()) return;  // skipped
    std::error_code ec;
    fs::remove(lab_.onboard() / "filler", ec);
    lab_.clear_profile();
  }
  SshAuth auth() const { return SshPassword{lab_.password}; }
  fs::path kodir() const { return lab_.onboard() / ".adds/koreader"; }
  fs::path launcher() const { return lab_.launcher(); }
  fs::path launcher_new() const { return kodir() / "koreader.sh.new"; }
  fs::path patch() const { return kodir() / "patches/2-handoff.lua"; }
  fs::path on_device(const std::string& path) const { return lab_.tree / path.substr(1); }
  void write_launcher(const std::string& text) const { lab_.write_launcher(text); }
  bool launcher_runs() const {
    return (fs::status(launcher()).permissions() & fs::perms::owner_exec) == fs::perms::owner_exec;
  }
  std::string status_output() {
    const CommandOutput c = block_on(check_stacking_fix(lab_.ip, auth()));
    return (stacking_fix_found(c) ? "found: " : "not found: ") + c.output;
  }
  Result<StackingFixInstalled, std::string> install() { return block_on(install_stacking_fix(lab_.ip, auth())); }
  // The install's error, or "installed": a test of a failure goes on to look at the device.
  std::string install_error() {
    auto r = install();
    return r.ok() ? "installed" : r.error();
  }

  static constexpr const char* kLauncher = KoboSpareLab::kLauncher;
  const std::string patch_file_ = std::string(kHandoffPatchLua) + "\n";

  testing::TempHome home_;
  testing::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  KoboSpareLab lab_;
};

constexpr const char* kBlock =
    "\n"
    "if pidof reader.lua >/dev/null 2>&1; then\n"
    "  if [ -n \"${1}\" ]; then\n"
    "    printf '%s\\n' \"${1}\" >\"/tmp/koreader-handoff.tmp.$$\"\n"
    "    mv -f \"/tmp/koreader-handoff.tmp.$$\" \"/tmp/koreader-handoff\"\n"
    "  fi\n"
    "  exit 0\n"
    "fi\n";

std::string hooked(const std::string& launcher) {
  std::string out;
  std::size_t at = 0;
  while (at < launcher.size()) {
    const auto end = launcher.find('\n', at);
    const std::string line = launcher.substr(at, end - at + 1);
    if (line.find("exec \"/tmp/koreader.sh\"") != std::string::npos) out += kBlock;
    out += line;
    at = end + 1;
  }
  return out;
}

// The fake launcher with `line` after its shebang.
std::string launcher_with(const std::string& line) {
  const std::string rest = KoboSpareLab::kLauncher;
  return "#!/bin/sh\n" + line + "\n" + rest.substr(rest.find('\n') + 1);
}

TEST_F(Handoff, InstalledFoundAndInstalledAgain) {
  EXPECT_EQ(status_output(), "not found: missing");
  auto first = install();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->already);
  EXPECT_EQ(first->output, "ok");
  EXPECT_EQ(read_file(launcher()), hooked(kLauncher));
  EXPECT_EQ(read_file(kodir() / "koreader.sh.orig-handoff"), kLauncher);
  EXPECT_EQ(read_file(patch()), patch_file_);
  EXPECT_TRUE(launcher_runs());
  EXPECT_FALSE(fs::exists(launcher_new()));
  EXPECT_EQ(status_output(), "found: ok");

  auto again = install();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->already);
  EXPECT_EQ(again->output, "ok");
  EXPECT_EQ(read_file(launcher()), hooked(kLauncher));
}

TEST_F(Handoff, HookedLauncherHandsTheBookToTheRunningReader) {
  ASSERT_TRUE(install().ok());
  const std::string book = "/mnt/onboard/Sync Tests/It's a \"book\".epub";
  write_file(on_device(book), "epub");
  // The reader keeps the launcher's process id; only that process is ended afterwards. The
  // reader records the book after it has taken the hand-off file, so the record is waited for.
  std::vector<std::string> run{
      "rm -f /tmp/koreader-args; /mnt/onboard/.adds/koreader/koreader.sh /first.epub >/dev/null 2>&1 & echo $! >/tmp/reader.pid",
      // Waits rather than sleeps: the machine may be busy.
      "for i in $(seq 100); do pidof reader.lua >/dev/null && break; sleep 0.1; done; kill -0 $(cat /tmp/reader.pid) && echo reader up",
      "/mnt/onboard/.adds/koreader/koreader.sh '/mnt/onboard/Sync Tests/It'\\''s a \"book\".epub'; echo \"launcher:$?\"",
      "for i in $(seq 100); do [ \"$(wc -l </tmp/koreader-args)\" -ge 2 ] && break; sleep 0.1; done; cat /tmp/koreader-args; "
      "kill $(cat /tmp/reader.pid); [ ! -e /tmp/koreader-handoff ] && echo consumed"};
  const CommandOutput out = block_on(ssh_run_commands(lab_.ip, auth(), run, 40));
  EXPECT_EQ(out.output, "reader up\nlauncher:0\n/first.epub\n" + book + "\nconsumed");
}

TEST_F(Handoff, PatchPresentHookMissing) {
  fs::create_directories(kodir() / "patches");
  write_file(patch(), "old patch\n");
  EXPECT_EQ(status_output(), "not found: missing");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(launcher()), hooked(kLauncher));
  EXPECT_EQ(read_file(patch()), patch_file_);
}

TEST_F(Handoff, HookPresentPatchMissingRewritesOnlyThePatch) {
  write_launcher(hooked(kLauncher));
  write_file(kodir() / "koreader.sh.orig-handoff", "the first backup\n");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(launcher()), hooked(kLauncher));
  EXPECT_EQ(read_file(kodir() / "koreader.sh.orig-handoff"), "the first backup\n");
  EXPECT_EQ(read_file(patch()), patch_file_);
}

TEST_F(Handoff, EveryStartLineGetsTheBlock) {
  const std::string twice = "#!/bin/sh\nexec \"/tmp/koreader.sh\" \"$@\"\necho between\n  exec \"/tmp/koreader.sh\" x\nlast";
  write_launcher(twice);
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(launcher()), hooked(twice + "\n"));
  const std::string hooked_twice = read_file(launcher());
  EXPECT_NE(hooked_twice.find("pidof reader.lua"), hooked_twice.rfind("pidof reader.lua"));
}

TEST_F(Handoff, HookedLauncherKeepsTheLaunchersMode) {
  fs::permissions(launcher(), fs::perms{0750});
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(launcher()), hooked(kLauncher));
  EXPECT_EQ(static_cast<unsigned>(fs::status(launcher()).permissions()), 0750u);
}

TEST_F(Handoff, LauncherWithoutTheStartLineFailsTheVerify) {
  const std::string plain = "#!/bin/sh\nexec /mnt/onboard/.adds/koreader/reader.lua \"$@\"\n";
  write_launcher(plain);
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "handoff verify failed: missing");
  EXPECT_EQ(read_file(launcher()), plain);
}

struct HalfInstalledCase {
  const char* name;
  std::string launcher;
  std::string patch;
  bool hook_in_place;  // only the patch is rewritten
};

class HalfInstalled : public Handoff, public ::testing::WithParamInterface<HalfInstalledCase> {};

// Only the exact block and the exact patch count: a launcher that just names the hand-off file,
// or a patch file that is empty or differs, is not the fix, and install puts the fix in.
TEST_P(HalfInstalled, IsNotInstalledUntilInstallPutsTheFixIn) {
  const auto& c = GetParam();
  write_launcher(c.launcher);
  write_file(patch(), c.patch);
  EXPECT_EQ(status_output(), "not found: missing");
  auto r = install();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->already);
  EXPECT_EQ(read_file(launcher()), c.hook_in_place ? c.launcher : hooked(c.launcher));
  EXPECT_EQ(read_file(patch()), patch_file_);
  EXPECT_EQ(status_output(), "found: ok");
}

const std::string kMentionsTheFile = launcher_with("rm -f /tmp/koreader-handoff");

INSTANTIATE_TEST_SUITE_P(
    Cases, HalfInstalled,
    ::testing::Values(HalfInstalledCase{"mention_and_empty_patch", kMentionsTheFile, "", false},
                      HalfInstalledCase{"mention_and_other_patch", kMentionsTheFile, "old patch\n", false},
                      HalfInstalledCase{"hook_and_patch_without_its_last_line", hooked(KoboSpareLab::kLauncher),
                                        std::string(kHandoffPatchLua), true}),
    [](const auto& info) { return std::string(info.param.name); });

struct StrangeLauncherCase {
  const char* name;
  std::string launcher;
};

class StrangeLauncher : public Handoff, public ::testing::WithParamInterface<StrangeLauncherCase> {};

// The block goes only in front of a start line that is a command of its own; anything else
// (or a result that the shell would not parse) is refused before the device is changed.
TEST_P(StrangeLauncher, IsRefusedAndLeftAsItWas) {
  write_launcher(GetParam().launcher);
  EXPECT_EQ(install_error(), "handoff install failed: launcher not recognised");
  EXPECT_EQ(read_file(launcher()), GetParam().launcher);
  EXPECT_TRUE(launcher_runs());
  EXPECT_FALSE(fs::exists(kodir() / "koreader.sh.orig-handoff"));
  EXPECT_FALSE(fs::exists(launcher_new()));
  EXPECT_EQ(status_output(), "not found: missing");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrangeLauncher,
    ::testing::Values(
        StrangeLauncherCase{"case_item",
                            "#!/bin/sh\n"
                            "case \"$0\" in\n"
                            "  /tmp/koreader.sh) ;;\n"
                            "  *) cp \"$0\" /tmp/koreader.sh && exec \"/tmp/koreader.sh\" \"$@\" ;;\n"
                            "esac\n"
                            "exec /mnt/onboard/.adds/koreader/reader.lua \"$@\"\n"},
        StrangeLauncherCase{"after_then",
                            launcher_with("if [ \"$0\" != /tmp/koreader.sh ]; then exec \"/tmp/koreader.sh\" \"$@\"; fi")},
        StrangeLauncherCase{"or_list",
                            launcher_with("[ \"$0\" = /tmp/koreader.sh ] || exec \"/tmp/koreader.sh\" \"$@\" || exit 1")},
        StrangeLauncherCase{"continued_from_the_line_before",
                            launcher_with("[ \"$0\" = /tmp/koreader.sh ] || \\\n  exec \"/tmp/koreader.sh\" \"$@\"")},
        // Inside a here-document ended by "fi": the block's own "fi" would end it early.
        StrangeLauncherCase{"insertion_the_shell_cannot_parse",
                            launcher_with("cat >/tmp/koreader-note <<fi\nexec \"/tmp/koreader.sh\" \"$@\"\nfi")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handoff, FailedBackupStopsTheInstall) {
  // A folder in the backup's place that holds a folder named like the launcher: cp cannot write.
  fs::create_directories(kodir() / "koreader.sh.orig-handoff/koreader.sh");
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "handoff install failed: cannot back up the KOReader launcher to "
                       "/mnt/onboard/.adds/koreader/koreader.sh.orig-handoff");
  EXPECT_EQ(read_file(launcher()), kLauncher);
  EXPECT_EQ(status_output(), "not found: missing");
}

TEST_F(Handoff, NoLauncherStopsTheInstall) {
  fs::remove(launcher());
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "handoff install failed: no KOReader launcher at /mnt/onboard/.adds/koreader/koreader.sh");
  EXPECT_FALSE(fs::exists(launcher()));
}

TEST_F(Handoff, FullDeviceKeepsTheStockLauncher) {
  ASSERT_TRUE(install().ok());
  // A KOReader update brings a stock launcher 100 bytes short of three pages: with the block it
  // needs four, and the two pages left free are too few to write it beside the old one.
  std::string stock = launcher_with("");
  stock.insert(stock.find('\n') + 1, std::string(3 * 4096 - 100 - stock.size() - 1, '#') + "\n");
  ASSERT_EQ(stock.size(), 3u * 4096 - 100);
  write_launcher(stock);
  lab_.fill_onboard(2 * 4096);

  EXPECT_EQ(install_error(), "handoff install failed: cannot write the new KOReader launcher to "
                             "/mnt/onboard/.adds/koreader/koreader.sh.new");
  EXPECT_EQ(read_file(launcher()), stock);
  EXPECT_TRUE(launcher_runs());
  EXPECT_FALSE(fs::exists(launcher_new()));
  EXPECT_EQ(status_output(), "not found: missing");

  fs::remove(lab_.onboard() / "filler");
  auto freed = install();
  ASSERT_TRUE(freed.ok()) << freed.error();
  EXPECT_EQ(read_file(launcher()), hooked(stock));
}

TEST_F(Handoff, FullDeviceKeepsTheOldPatch) {
  write_file(patch(), "old patch\n");
  lab_.fill_onboard(0);
  EXPECT_EQ(install_error(), "handoff install failed: cannot write the hand-off patch to "
                             "/mnt/onboard/.adds/koreader/patches/2-handoff.lua");
  EXPECT_EQ(read_file(patch()), "old patch\n");
  EXPECT_FALSE(fs::exists(kodir() / "patches/.2-handoff.lua.new"));
  EXPECT_EQ(read_file(launcher()), kLauncher);
  EXPECT_FALSE(fs::exists(kodir() / "koreader.sh.orig-handoff"));
}

TEST_F(Handoff, FailedRenameKeepsTheLauncher) {
  // A function of the device's profile shadows BusyBox's mv.
  lab_.set_profile(
             "mv() {\n"
             "  case \"$*\" in\n"
             "    *\" /mnt/onboard/.adds/koreader/koreader.sh\") echo 'mv: interrupted' >&2; return 1 ;;\n"
             "  esac\n"
             "  command mv \"$@\"\n"
             "}\n");
  EXPECT_EQ(install_error(), "handoff install failed: cannot put the new KOReader launcher in place at "
                             "/mnt/onboard/.adds/koreader/koreader.sh");
  EXPECT_EQ(read_file(launcher()), kLauncher);
  EXPECT_TRUE(launcher_runs());
  EXPECT_FALSE(fs::exists(launcher_new()));
  EXPECT_EQ(read_file(patch()), patch_file_);
  EXPECT_EQ(status_output(), "not found: missing");
}

TEST_F(Handoff, UnreachableDevice) {
  const CommandOutput c = block_on(check_stacking_fix(testing::env_text("KOBO_REFUSED_IP"), auth()));
  EXPECT_EQ(c.code, -1);
  EXPECT_FALSE(stacking_fix_found(c));
  auto r = block_on(install_stacking_fix(testing::env_text("KOBO_REFUSED_IP"), auth()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "handoff install failed: ssh connect failed: Connection refused");
}

}  // namespace
}  // namespace shelvix
