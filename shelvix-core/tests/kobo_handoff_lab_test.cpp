// The hand-off patch against the spare fake Kobo: its check, its install over launchers of every
// shape (hooked by an earlier version, a link), a device too full at every step, a rename that
// fails, installs at once and the device's lock between them, and the hooked launcher handing a
// book to the running fake reader while a launcher of KOReader's shape goes on reading its copy.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "kobo/ssh/ssh_session.h"
#include "kobo/sync/handoff_patch.h"
#include "kobo_spare_lab.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

using testing::KoboSpareLab;
using testing::read_file;
using testing::write_file;

class Handoff : public ::testing::Test {
 protected:
  virtual testing::SshDaemon daemon() const { return testing::SshDaemon::OpenSsh; }
  void SetUp() override {
    LAB_OR_SKIP(lab, ::shelvix::testing::kobo_spare_lab(daemon()));
    lab_ = lab;
    ASSERT_TRUE(lab_.end_readers()) << "a reader.lua of the spare Kobo does not end";
    std::error_code ec;
    fs::remove_all(lab_.onboard() / "Sync Tests", ec);
    fs::remove(lab_.onboard() / "filler", ec);
    fs::remove(lab_.tree / "tmp/koreader-handoff", ec);
    for (const auto& entry : fs::directory_iterator(lab_.tree / "tmp")) {
      if (entry.path().filename().string().starts_with(install_lock().filename().string())) fs::remove_all(entry, ec);
    }
    for (const auto& left : leftovers()) fs::remove(left, ec);
    fs::remove(launcher(), ec);  // it may be a link
    fs::remove(kodir() / "koreader-stock.sh", ec);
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
  // The staging files of the install (".new" and a run's own number) found on the device.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const fs::path& dir : {kodir(), kodir() / "patches"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().find(".new") != std::string::npos) found.push_back(entry.path());
      }
    }
    return found;
  }
  // The device's lock around an install, a folder (shelvix-core/src/kobo/device/lock.sh).
  fs::path install_lock() const { return lab_.tree / "tmp/koreader-handoff-install.lock.d"; }
  // Whether a name is left in it a few seconds after the installs ended.
  bool lock_left() const { return !testing::device_lock_free(install_lock()); }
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
  CommandOutput run(std::vector<std::string> commands) {
    return block_on(ssh_run_commands(lab_.ip, auth(), std::move(commands), 20));
  }
  Result<StackingFixInstalled, std::string> install(std::uint64_t lock_wait_secs = kInstallLockWaitSecs) {
    return block_on(install_stacking_fix(lab_.ip, auth(), lock_wait_secs));
  }
  // The install's error, or "installed": a test of a failure goes on to look at the device.
  std::string install_error(std::uint64_t lock_wait_secs = kInstallLockWaitSecs) {
    auto r = install(lock_wait_secs);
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

// The block right after a "#!" line, else at the top: it runs before the launcher does anything.
std::string hooked(std::string launcher) {
  if (launcher.empty() || launcher.back() != '\n') launcher += '\n';
  const std::size_t at = launcher.starts_with("#!") ? launcher.find('\n') + 1 : 0;
  return launcher.insert(at, kBlock);
}

// As an earlier version hooked it: the block in front of every start line.
std::string hooked_before_start_lines(const std::string& launcher) {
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

// Tests of what the device does with the hand-off, run behind both of its SSH servers.
class OnEitherServer : public Handoff, public ::testing::WithParamInterface<testing::SshDaemon> {
 protected:
  testing::SshDaemon daemon() const override { return GetParam(); }
};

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
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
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

// KOReader's own launcher copies itself over /tmp/koreader.sh and runs that copy, which waits for
// the reader and then restores the device; BusyBox's shell reads the copy a block at a time
// while the reader runs. Here KOReader was started by the launcher as it was before the hook,
// as when the fix is installed while KOReader runs: a hand-off must leave the copy alone, or
// the shell reads on in a changed file when the reader quits.
TEST_P(OnEitherServer, AHandOffLeavesTheRunningLaunchersCopyAlone) {
  // A reader that takes hand-offs as the lab's does, and quits when told to.
  write_file(on_device("/mnt/onboard/Sync Tests/reader.lua"),
             "#!/bin/sh\n"
             "while [ ! -e /tmp/koreader-quit ]; do\n"
             "    if mv /tmp/koreader-handoff \"/tmp/koreader-handoff.taken.$$\" 2>/dev/null; then\n"
             "        cat \"/tmp/koreader-handoff.taken.$$\" >>/tmp/koreader-args\n"
             "        rm -f \"/tmp/koreader-handoff.taken.$$\"\n"
             "    fi\n"
             "    sleep 0.1\n"
             "done\n");
  fs::permissions(on_device("/mnt/onboard/Sync Tests/reader.lua"), fs::perms::owner_all);
  std::string koreader_shaped =
      "#!/bin/sh\n"
      "if [ \"$0\" != \"/tmp/koreader.sh\" ]; then\n"
      "    cp -pf \"$0\" /tmp/koreader.sh\n"
      "    chmod +x /tmp/koreader.sh\n"
      "    exec \"/tmp/koreader.sh\" \"$@\"\n"
      "fi\n"
      "printf '%s\\n' \"$1\" >>/tmp/koreader-args\n"
      "'/mnt/onboard/Sync Tests/reader.lua' \"$@\"\n";
  std::string restored;
  for (int i = 0; i < 40; ++i) {
    koreader_shaped += "printf '%s\\n' 'restoring the screen, the CPU governor and Nickel' >>/tmp/koreader-after\n";
    restored += "restoring the screen, the CPU governor and Nickel\n";
  }
  koreader_shaped += "echo finished >>/tmp/koreader-after\n";
  write_launcher(koreader_shaped);
  const CommandOutput started =
      run({"rm -f /tmp/koreader-args /tmp/koreader-after /tmp/koreader-quit /tmp/koreader.sh",
           "/mnt/onboard/.adds/koreader/koreader.sh /first.epub >/dev/null 2>/tmp/launcher-errors & echo $! >/tmp/launcher.pid",
           "for i in $(seq 100); do pidof reader.lua >/dev/null && break; sleep 0.1; done; pidof reader.lua >/dev/null && echo up"});
  ASSERT_EQ(started.output, "up");

  ASSERT_TRUE(install().ok());
  const CommandOutput handed =
      run({"/mnt/onboard/.adds/koreader/koreader.sh /second.epub; echo \"launcher:$?\"",
           "for i in $(seq 100); do [ \"$(wc -l </tmp/koreader-args)\" -ge 2 ] && break; sleep 0.1; done; "
           "cat /tmp/koreader-args"});
  EXPECT_EQ(handed.output, "launcher:0\n/first.epub\n/second.epub");

  const CommandOutput ended =
      run({": >/tmp/koreader-quit",
           "for i in $(seq 100); do kill -0 $(cat /tmp/launcher.pid) 2>/dev/null || break; sleep 0.1; done",
           "kill -0 $(cat /tmp/launcher.pid) 2>/dev/null && echo still running; cat /tmp/launcher-errors"});
  EXPECT_EQ(ended.output, "");
  EXPECT_EQ(read_file(lab_.tree / "tmp/koreader-after"), restored + "finished\n");
}

// Two programs (here over the two SSH servers of one device, as from two computers) install at
// once. Each waits, when it is about to copy the launcher, until both have begun: without a
// lock on the device both would then change the launcher and its backup.
TEST_F(Handoff, InstallsAtOnceHookTheLauncherOnce) {
  LAB_OR_SKIP(other, ::shelvix::testing::kobo_spare_lab(testing::SshDaemon::Dropbear));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(lab_.tree / "tmp")) {
    if (entry.path().filename().string().starts_with("install-begun.")) fs::remove(entry.path(), ec);
  }
  lab_.set_profile(
      "mkdir() { case \"$*\" in *patches) : >\"/tmp/install-begun.$$\" ;; esac; command mkdir \"$@\"; }\n"
      "cp() {\n"
      "  case \"$2\" in /mnt/onboard/.adds/koreader/koreader.sh)\n"
      "    for i in $(seq 100); do [ \"$(ls /tmp/install-begun.* | wc -l)\" -ge 2 ] && break; sleep 0.1; done ;;\n"
      "  esac\n"
      "  command cp \"$@\"\n"
      "}\n");
  std::optional<Result<StackingFixInstalled, std::string>> results[2];
  std::thread first([&] { results[0] = block_on(install_stacking_fix(lab_.ip, auth())); });
  std::thread second([&] { results[1] = block_on(install_stacking_fix(other.ip, SshPassword{other.password})); });
  first.join();
  second.join();
  for (const auto& r : results) EXPECT_TRUE(r->ok()) << r->error();
  EXPECT_EQ(read_file(launcher()), hooked(kLauncher));
  EXPECT_EQ(read_file(kodir() / "koreader.sh.orig-handoff"), kLauncher);
  EXPECT_EQ(read_file(patch()), patch_file_);
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
  EXPECT_FALSE(lock_left());
}

// The device lock's identity of process `pid` with its start time moved by `start_offset`: one
// that no process has while `pid` runs.
std::string identity(pid_t pid, int start_offset = 0) {
  const auto stat = testing::proc_stat(pid);
  return std::to_string(pid) + "." + std::to_string(std::stoll(stat ? stat->start : "0") + start_offset);
}

// A process that has ended, so its id names no one.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// What stands in the device's lock when the install begins.
enum class Holder {
  Gone,
  IdTakenByAnother,
  AZombie,
  GoneAndAChooserGone,
  NoIdentity,
  Running,
  GoneWithItsWriterRunning,
  ALinkInItsPlace
};

struct HeldLockCase {
  const char* name;
  Holder holder;
};

class HeldLock : public Handoff, public ::testing::WithParamInterface<HeldLockCase> {};

// A lock whose holder has ended (killed, or a zombie) is taken over, even when its process id
// has come back to another process; a held one is waited for, as is one whose holder ended
// while its writer runs, and past the wait the reply says so.
TEST_P(HeldLock, IsWaitedForOnlyWhileItsHolderRuns) {
  const Holder holder = GetParam().holder;
  const fs::path lock = install_lock();
  const std::string gone = std::to_string(ended_process()) + ".1";
  pid_t zombie = -1;
  if (holder == Holder::AZombie) {
    zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    EXPECT_TRUE(testing::eventually(std::chrono::seconds(2), [&] {
      const auto stat = testing::proc_stat(zombie);
      return stat && stat->state == 'Z';
    }));
  }
  const std::string held = holder == Holder::Running            ? identity(1)
                           : holder == Holder::IdTakenByAnother ? identity(1, 1)
                           : holder == Holder::AZombie          ? identity(zombie)
                           : holder == Holder::NoIdentity       ? "x"
                                                                : gone;
  const fs::path ticket = lock / ("t.1." + held);
  if (holder == Holder::ALinkInItsPlace) {
    fs::create_directory_symlink(".", lock);
  } else {
    fs::create_directories(ticket);
  }
  const fs::path chooser = lock / ("c." + std::to_string(ended_process()) + ".1");
  if (holder == Holder::GoneAndAChooserGone) fs::create_directory(chooser);
  if (holder == Holder::GoneWithItsWriterRunning) fs::create_directory(ticket / ("w." + identity(1)));
  if (holder == Holder::Running || holder == Holder::GoneWithItsWriterRunning) {
    EXPECT_EQ(install_error(1), "handoff install failed: another install of the hand-off is running on the Kobo — "
                                "try again when it has finished");
    std::vector<std::string> left{ticket.filename().string()};
    if (holder == Holder::GoneWithItsWriterRunning) left.push_back(ticket.filename().string() + "/w." + identity(1));
    EXPECT_EQ(testing::device_lock_names(lock), left);
    EXPECT_EQ(read_file(launcher()), kLauncher);
    fs::remove_all(lock);
  } else if (holder == Holder::ALinkInItsPlace) {
    EXPECT_EQ(install_error(), "handoff install failed: something else stands where the install keeps its lock in "
                               "the Kobo's /tmp — restart the Kobo, then try again");
    EXPECT_TRUE(fs::is_symlink(lock));
    EXPECT_EQ(read_file(launcher()), kLauncher);
    fs::remove(lock);
  } else {
    EXPECT_EQ(install_error(), "installed");
    EXPECT_FALSE(lock_left());
    EXPECT_EQ(read_file(launcher()), hooked(kLauncher));
  }
  if (zombie > 0) ::waitpid(zombie, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldLock,
                         ::testing::Values(HeldLockCase{"holder_gone", Holder::Gone},
                                           HeldLockCase{"holder_id_taken_by_another", Holder::IdTakenByAnother},
                                           HeldLockCase{"holder_a_zombie", Holder::AZombie},
                                           HeldLockCase{"holder_and_a_chooser_gone", Holder::GoneAndAChooserGone},
                                           HeldLockCase{"no_identity", Holder::NoIdentity},
                                           HeldLockCase{"holder_runs", Holder::Running},
                                           HeldLockCase{"holder_gone_its_writer_runs", Holder::GoneWithItsWriterRunning},
                                           HeldLockCase{"a_link_in_its_place", Holder::ALinkInItsPlace}),
                         [](const auto& info) { return std::string(info.param.name); });

// A launcher kept elsewhere and linked into place stays a link; its target gets the hook.
TEST_P(OnEitherServer, ALinkedLauncherStaysALink) {
  write_file(kodir() / "koreader-stock.sh", kLauncher);
  fs::permissions(kodir() / "koreader-stock.sh", fs::perms::owner_all);
  fs::remove(launcher());
  fs::create_symlink("koreader-stock.sh", launcher());
  ASSERT_EQ(install_error(), "installed");
  EXPECT_TRUE(fs::is_symlink(launcher()));
  EXPECT_EQ(fs::read_symlink(launcher()), "koreader-stock.sh");
  EXPECT_EQ(read_file(kodir() / "koreader-stock.sh"), hooked(kLauncher));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kodir() / "koreader.sh.orig-handoff")));
  EXPECT_EQ(read_file(kodir() / "koreader.sh.orig-handoff"), kLauncher);
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
  EXPECT_EQ(status_output(), "found: ok");
}

// The patch is checked by MD5 where the device has no sha256sum, as a copied book is.
TEST_P(OnEitherServer, ADeviceWithoutSha256sumChecksThePatchByMd5) {
  lab_.set_profile("sha256sum() { echo 'sh: sha256sum: not found' >&2; return 127; }\n");
  EXPECT_EQ(install_error(), "installed");
  EXPECT_EQ(read_file(patch()), patch_file_);
  EXPECT_EQ(status_output(), "found: ok");
}

INSTANTIATE_TEST_SUITE_P(Servers, OnEitherServer, ::testing::ValuesIn(testing::kSshDaemons),
                         [](const auto& info) { return std::string(testing::daemon_name(info.param)); });

struct InstallOverCase {
  const char* name;
  std::string launcher;
  std::optional<std::string> backup;  // in place before the install
  std::string unhooked;               // the launcher as it was before any hook
};

class InstallOver : public Handoff, public ::testing::WithParamInterface<InstallOverCase> {};

// A launcher hooked by an earlier version (the block in front of its start line) is not the fix:
// the install takes the old block out as it puts the new one in. The backup is the launcher as
// it was before the first hook; one already there is never replaced.
TEST_P(InstallOver, PutsOneBlockAtTheTopAndKeepsTheFirstBackup) {
  const auto& c = GetParam();
  write_launcher(c.launcher);
  if (c.backup) write_file(kodir() / "koreader.sh.orig-handoff", *c.backup);
  write_file(patch(), patch_file_);
  EXPECT_EQ(status_output(), "not found: missing");
  ASSERT_EQ(install_error(), "installed");
  EXPECT_EQ(read_file(launcher()), hooked(c.unhooked));
  EXPECT_EQ(read_file(kodir() / "koreader.sh.orig-handoff"), c.backup.value_or(c.unhooked));
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
  EXPECT_EQ(status_output(), "found: ok");
}

const std::string kTwoStartLines =
    "#!/bin/sh\necho first\nexec \"/tmp/koreader.sh\" \"$@\"\necho between\n  exec \"/tmp/koreader.sh\" x\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallOver,
    ::testing::Values(
        InstallOverCase{"hooked_before_its_start_line", hooked_before_start_lines(KoboSpareLab::kLauncher),
                        KoboSpareLab::kLauncher, KoboSpareLab::kLauncher},
        InstallOverCase{"hooked_before_its_start_line_without_a_backup",
                        hooked_before_start_lines(KoboSpareLab::kLauncher), std::nullopt, KoboSpareLab::kLauncher},
        InstallOverCase{"hooked_before_two_start_lines", hooked_before_start_lines(kTwoStartLines), std::nullopt,
                        kTwoStartLines},
        InstallOverCase{"another_hook_and_the_first_backup", launcher_with("rm -f /tmp/koreader-handoff"),
                        "the first backup\n", launcher_with("rm -f /tmp/koreader-handoff")}),
    [](const auto& info) { return std::string(info.param.name); });

class FullDevice : public Handoff, public ::testing::WithParamInterface<int> {};

// However little room the device has, the install leaves the launcher, its backup and the
// patch each whole (as they were, or new), and no staging file; with room again it installs.
TEST_P(FullDevice, LeavesEveryFileWholeAndNothingElse) {
  // A launcher 100 bytes short of three pages: with the block it needs four.
  std::string stock = launcher_with("");
  stock.insert(stock.find('\n') + 1, std::string(3 * 4096 - 100 - stock.size() - 1, '#') + "\n");
  write_launcher(stock);
  lab_.fill_onboard(GetParam() * 4096);

  const std::string error = install_error();
  const bool installed = error == "installed";
  EXPECT_EQ(read_file(launcher()), installed ? hooked(stock) : stock) << error;
  EXPECT_TRUE(launcher_runs());
  const fs::path backup = kodir() / "koreader.sh.orig-handoff";
  if (fs::exists(backup) || installed) {
    EXPECT_EQ(read_file(backup), stock) << error;
  }
  if (fs::exists(patch()) || installed) {
    EXPECT_EQ(read_file(patch()), patch_file_) << error;
  }
  EXPECT_EQ(leftovers(), std::vector<fs::path>{}) << error;
  EXPECT_EQ(status_output(), installed ? "found: ok" : "not found: missing");

  fs::remove(lab_.onboard() / "filler");
  EXPECT_EQ(install_error(), "installed");
  EXPECT_EQ(read_file(launcher()), hooked(stock));
  EXPECT_EQ(read_file(backup), stock);
}

INSTANTIATE_TEST_SUITE_P(FreePages, FullDevice, ::testing::Range(0, 10));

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

TEST_F(Handoff, TwoStartLinesGetOneBlockAtTheTop) {
  const std::string twice = "#!/bin/sh\nexec \"/tmp/koreader.sh\" \"$@\"\necho between\n  exec \"/tmp/koreader.sh\" x\nlast";
  write_launcher(twice);
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(launcher()), hooked(twice));
  const std::string once = read_file(launcher());
  EXPECT_EQ(once.find("pidof reader.lua"), once.rfind("pidof reader.lua"));
}

// Without a "#!" line the block goes first of all.
TEST_F(Handoff, ALauncherWithoutAShebangGetsTheBlockFirst) {
  const std::string plain = "exec \"/tmp/koreader.sh\" \"$@\"\n";
  write_launcher(plain);
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(launcher()), kBlock + plain);
  EXPECT_EQ(status_output(), "found: ok");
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
  EXPECT_EQ(r.error(), "handoff verify failed: KOReader's launcher has no exec \"/tmp/koreader.sh\" line for the hook "
                       "— reinstall KOReader");
  EXPECT_FALSE(fs::exists(kodir() / "koreader.sh.orig-handoff"));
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

struct OddStartLineCase {
  const char* name;
  std::string launcher;
};

class OddStartLine : public Handoff, public ::testing::WithParamInterface<OddStartLineCase> {};

// The block runs before the launcher's first command, so the shape of its start line does not
// matter: in a case item, after "then", in a list, continued from the line before, inside a
// here-document ended by "fi".
TEST_P(OddStartLine, IsHookedAtTheTop) {
  write_launcher(GetParam().launcher);
  EXPECT_EQ(install_error(), "installed");
  EXPECT_EQ(read_file(launcher()), hooked(GetParam().launcher));
  EXPECT_TRUE(launcher_runs());
  EXPECT_EQ(status_output(), "found: ok");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OddStartLine,
    ::testing::Values(
        OddStartLineCase{"case_item",
                         "#!/bin/sh\n"
                         "case \"$0\" in\n"
                         "  /tmp/koreader.sh) ;;\n"
                         "  *) cp \"$0\" /tmp/koreader.sh && exec \"/tmp/koreader.sh\" \"$@\" ;;\n"
                         "esac\n"
                         "exec /mnt/onboard/.adds/koreader/reader.lua \"$@\"\n"},
        OddStartLineCase{"after_then",
                         launcher_with("if [ \"$0\" != /tmp/koreader.sh ]; then exec \"/tmp/koreader.sh\" \"$@\"; fi")},
        OddStartLineCase{"or_list",
                         launcher_with("[ \"$0\" = /tmp/koreader.sh ] || exec \"/tmp/koreader.sh\" \"$@\" || exit 1")},
        OddStartLineCase{"continued_from_the_line_before",
                         launcher_with("[ \"$0\" = /tmp/koreader.sh ] || \\\n  exec \"/tmp/koreader.sh\" \"$@\"")},
        OddStartLineCase{"inside_a_here_document_ended_by_fi",
                         launcher_with("cat >/tmp/koreader-note <<fi\nexec \"/tmp/koreader.sh\" \"$@\"\nfi")}),
    [](const auto& info) { return std::string(info.param.name); });

// A launcher the shell cannot parse is no launcher to change.
TEST_F(Handoff, ALauncherThatDoesNotParseIsLeftAsItWas) {
  const std::string broken = launcher_with("if [ \"$0\" != /tmp/koreader.sh ]; then");
  write_launcher(broken);
  EXPECT_EQ(install_error(), "handoff install failed: KOReader's launcher on the Kobo does not parse, so it was left "
                             "as it was — reinstall KOReader");
  EXPECT_EQ(read_file(launcher()), broken);
  EXPECT_TRUE(launcher_runs());
  EXPECT_FALSE(fs::exists(kodir() / "koreader.sh.orig-handoff"));
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
  EXPECT_EQ(status_output(), "not found: missing");
}

TEST_F(Handoff, FailedBackupStopsTheInstall) {
  // A folder in the backup's place that holds a folder named like the launcher: cp cannot write.
  fs::create_directories(kodir() / "koreader.sh.orig-handoff/koreader.sh");
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "handoff install failed: cannot back up KOReader's launcher to koreader.sh.orig-handoff — "
                       "free some space on the Kobo and try again");
  EXPECT_EQ(read_file(launcher()), kLauncher);
  EXPECT_EQ(status_output(), "not found: missing");
}

TEST_F(Handoff, NoLauncherStopsTheInstall) {
  fs::remove(launcher());
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "handoff install failed: KOReader's launcher is not on the Kobo (.adds/koreader/koreader.sh) — "
                       "install KOReader first");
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

  EXPECT_EQ(install_error(), "handoff install failed: cannot write KOReader's new launcher on the Kobo — free some "
                             "space on it and try again");
  EXPECT_EQ(read_file(launcher()), stock);
  EXPECT_TRUE(launcher_runs());
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
  EXPECT_EQ(status_output(), "not found: missing");

  fs::remove(lab_.onboard() / "filler");
  auto freed = install();
  ASSERT_TRUE(freed.ok()) << freed.error();
  EXPECT_EQ(read_file(launcher()), hooked(stock));
  EXPECT_EQ(read_file(kodir() / "koreader.sh.orig-handoff"), kLauncher);  // the first one stays
}

TEST_F(Handoff, FullDeviceKeepsTheOldPatch) {
  write_file(patch(), "old patch\n");
  lab_.fill_onboard(0);
  EXPECT_EQ(install_error(), "handoff install failed: cannot write the hand-off patch on the Kobo — free some space on "
                             "it and try again");
  EXPECT_EQ(read_file(patch()), "old patch\n");
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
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
  EXPECT_EQ(install_error(), "handoff install failed: cannot put KOReader's new launcher in place, so the old one "
                             "stays — try again");
  EXPECT_EQ(read_file(launcher()), kLauncher);
  EXPECT_TRUE(launcher_runs());
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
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
