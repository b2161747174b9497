// The book copy and the hand-off patch against the spare fake Kobo: real BusyBox commands on a
// size-limited tmpfs, an sshd that can go away mid-copy, and a fake KOReader launcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "kobo/sync/handoff_patch.h"
#include "kobo/sync/push_epub.h"
#include "kobo/sync/sync_progress.h"
#include "kobo_spare_lab.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shelvix {
namespace {

using testing::KoboSpareLab;
using testing::read_file;
using testing::write_file;



class SpareKobo : public ::testing::Test {
 protected:
  void SetUp() override {
    KOBO_SPARE_OR_SKIP(lab);
    lab_ = lab;
    std::error_code ec;
    fs::remove_all(lab_.onboard() / "Sync Tests", ec);
    fs::remove(lab_.onboard() / "filler", ec);
  }
  SshAuth auth() const { return SshPassword{lab_.password}; }
  std::size_t logins() const { return lab_.logins(); }
  fs::path on_device(const std::string& dest) const { return lab_.tree / dest.substr(1); }

  PushResult push(const std::string& dest, const std::string& bytes) {
    return block_on(kobo_push_epub(lab_.ip, auth(), dest, bytes));
  }

  testing::TempHome home_;
  testing::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  KoboSpareLab lab_;
};

// --- The chunked copy ----------------------------------------------------------------------

class Push : public SpareKobo {
 protected:
  void SetUp() override {
    SpareKobo::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(on_device(folder_));
  }
  const std::string folder_ = "/mnt/onboard/Sync Tests/O'Hara, Ann";
  std::string dest(const std::string& name) const { return folder_ + "/" + name + ".kepub.epub"; }
};

TEST_F(Push, CopiesBooksOfEverySizeByteForByte) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t chunks;
  };
  for (const Case c : {Case{"one byte", 1, 1}, Case{"exactly 3 MiB", 3u << 20, 3}, Case{"2.5 MB", 2'500'000, 3}}) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::noise_bytes(c.size, static_cast<unsigned>(c.size));
    const std::string d = dest(std::string("It's $(reboot) `x` ") + c.name);
    const std::size_t before = logins();
    ASSERT_TRUE(push(d, bytes).ok());
    EXPECT_EQ(read_file(on_device(d)), bytes);
    EXPECT_FALSE(fs::exists(on_device(d + ".part")));
    EXPECT_EQ(read_sync_counts().done, c.size);
    EXPECT_EQ(read_sync_counts().total, c.size);
    // Probe, one call per chunk, the move.
    EXPECT_EQ(logins() - before, c.chunks + 2);
  }
}

struct PartialCase {
  const char* name;
  std::size_t book;
  std::function<std::string(const std::string& book)> partial;
  std::size_t calls;  // SSH calls of the copy
};

class PushOverPartial : public Push, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PushOverPartial, ResumesOnlyTheStartOfThisBook) {
  const auto& c = GetParam();
  const std::string bytes = testing::noise_bytes(c.book, 7);
  const std::string d = dest(c.name);
  write_file(on_device(d + ".part"), c.partial(bytes));
  const std::size_t before = logins();
  ASSERT_TRUE(push(d, bytes).ok());
  EXPECT_EQ(read_file(on_device(d)), bytes);
  EXPECT_FALSE(fs::exists(on_device(d + ".part")));
  EXPECT_EQ(logins() - before, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PushOverPartial,
    ::testing::Values(
        // probe, prefix hash, one chunk, move
        PartialCase{"own_first_two_MiB", 2'500'000, [](const std::string& b) { return b.substr(0, 2 << 20); }, 4},
        // probe, prefix hash, move
        PartialCase{"whole_book_of_3_MiB", 3u << 20, [](const std::string& b) { return b; }, 3},
        // probe, prefix hash, removal, three chunks, move
        PartialCase{"another_books_two_MiB", 2'500'000, [](const std::string&) { return testing::noise_bytes(2 << 20, 99); }, 7},
        PartialCase{"own_bytes_with_one_changed", 2'500'000,
                    [](const std::string& b) {
                      std::string p = b.substr(0, 2 << 20);
                      p[12345] ^= 1;
                      return p;
                    },
                    7},
        // probe, removal, three chunks, move
        PartialCase{"off_a_chunk_boundary", 2'500'000, [](const std::string& b) { return b.substr(0, 1'500'000); }, 6},
        PartialCase{"as_large_as_a_book_off_the_boundary", 2'500'000, [](const std::string& b) { return b; }, 6},
        PartialCase{"larger_than_the_book", 1'000'000, [](const std::string&) { return testing::noise_bytes(2 << 20, 7); }, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Push, CutPartWayAndResumed) {
  set_sync_progress(0, 0);
  const std::string bytes = testing::noise_bytes(9u << 20, 3);
  const std::string d = dest("Cut");
  std::atomic<bool> stopped{false};
  std::thread cutter([&] {
    // Once a chunk is confirmed, the device's sshd goes away; the chunk in flight may finish.
    for (int i = 0; i < 3000 && read_sync_counts().done < (1u << 20); ++i) std::this_thread::sleep_for(5ms);
    stopped = lab_.control("stop");
  });
  const PushResult cut = push(d, bytes);
  cutter.join();
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(lab_.control("start"));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().find(" bytes — retry resumes ("), std::string::npos) << cut.error();
  EXPECT_EQ(cut.error().rfind("Kobo kept ? of ", 0), 0u) << cut.error();
  const auto kept = fs::file_size(on_device(d + ".part"));
  ASSERT_GT(kept, 0u);
  ASSERT_EQ(kept % (1u << 20), 0u);
  ASSERT_LT(kept, bytes.size());

  const std::size_t before = logins();
  ASSERT_TRUE(push(d, bytes).ok());
  EXPECT_EQ(read_file(on_device(d)), bytes);
  EXPECT_EQ(logins() - before, 2 + 1 + (bytes.size() - kept) / (1u << 20));
}

TEST_F(Push, ProgressSeenFromAnotherThreadRisesToTheTotal) {
  const std::string bytes = testing::noise_bytes(6u << 20, 11);
  std::atomic<bool> running{true};
  std::vector<SyncCounts> seen;
  std::thread watcher([&] {
    while (running) {
      seen.push_back(read_sync_counts());
      std::this_thread::sleep_for(2ms);
    }
  });
  set_sync_progress(0, 0);
  const PushResult done = push(dest("Progress"), bytes);
  running = false;
  watcher.join();
  ASSERT_TRUE(done.ok());
  std::uint64_t last = 0;
  std::set<std::uint64_t> values;
  for (const auto& s : seen) {
    EXPECT_GE(s.done, last);
    EXPECT_LE(s.done, bytes.size());
    EXPECT_EQ(s.done % (1u << 20), 0u);
    last = s.done;
    values.insert(s.done);
  }
  EXPECT_GE(values.size(), 3u) << "the copy's steps were not seen";
  EXPECT_EQ(read_sync_counts().done, bytes.size());
}

TEST_F(Push, StorageThatFillsUpFailsTheChunk) {
  // The tmpfs itself refuses the bytes: the chunk's size differs from its end.
  const std::string bytes = testing::noise_bytes(4u << 20, 5);
  const std::string d = dest("Full");
  const std::uint64_t leave = (2u << 20) + (512u << 10);
  {
    std::ofstream filler(lab_.onboard() / "filler", std::ios::binary);
    const std::string block(64 << 10, 'f');
    while (fs::space(lab_.onboard()).available > leave + block.size()) {
      filler.write(block.data(), block.size());
      filler.flush();
    }
  }
  const PushResult full = push(d, bytes);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().rfind("Kobo kept ", 0), 0u) << full.error();
  fs::remove(lab_.onboard() / "filler");
  ASSERT_TRUE(push(d, bytes).ok());
  EXPECT_EQ(read_file(on_device(d)), bytes);
}

TEST_F(Push, DeviceThatCannotBeReachedFailsAtTheProbe) {
  const PushResult r = block_on(kobo_push_epub(testing::env_text("KOBO_REFUSED_IP"), auth(), dest("Nowhere"), "abc"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ssh connect failed: Connection refused");
}

// --- The hand-off patch --------------------------------------------------------------------

class Handoff : public SpareKobo {
 protected:
  void SetUp() override {
    SpareKobo::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(lab_.end_readers()) << "a reader.lua of the spare Kobo does not end";
    std::error_code ec;
    fs::remove(lab_.tree / "tmp/koreader-handoff", ec);
    lab_.reset_launcher();
  }
  fs::path kodir() const { return lab_.onboard() / ".adds/koreader"; }
  fs::path launcher() const { return lab_.launcher(); }
  void write_launcher(const std::string& text) const { lab_.reset_launcher(text); }
  std::string status_output() {
    const CommandOutput c = block_on(check_stacking_fix(lab_.ip, auth()));
    return (stacking_fix_found(c) ? "found: " : "not found: ") + c.output;
  }
  Result<StackingFixInstalled, std::string> install() { return block_on(install_stacking_fix(lab_.ip, auth())); }

  static constexpr const char* kLauncher = KoboSpareLab::kLauncher;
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

TEST_F(Handoff, InstalledFoundAndInstalledAgain) {
  EXPECT_EQ(status_output(), "not found: missing");
  auto first = install();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->already);
  EXPECT_EQ(first->output, "ok");
  EXPECT_EQ(read_file(launcher()), hooked(kLauncher));
  EXPECT_EQ(read_file(kodir() / "koreader.sh.orig-handoff"), kLauncher);
  EXPECT_EQ(read_file(kodir() / "patches/2-handoff.lua"), std::string(kHandoffPatchLua) + "\n");
  EXPECT_EQ(fs::status(launcher()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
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
  write_file(kodir() / "patches/2-handoff.lua", "old patch\n");
  EXPECT_EQ(status_output(), "not found: missing");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(launcher()), hooked(kLauncher));
  EXPECT_EQ(read_file(kodir() / "patches/2-handoff.lua"), std::string(kHandoffPatchLua) + "\n");
}

TEST_F(Handoff, HookPresentPatchMissingRewritesOnlyThePatch) {
  write_launcher(hooked(kLauncher));
  write_file(kodir() / "koreader.sh.orig-handoff", "the first backup\n");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(launcher()), hooked(kLauncher));
  EXPECT_EQ(read_file(kodir() / "koreader.sh.orig-handoff"), "the first backup\n");
  EXPECT_TRUE(fs::exists(kodir() / "patches/2-handoff.lua"));
}

TEST_F(Handoff, EveryStartLineGetsTheBlock) {
  const std::string twice = "#!/bin/sh\nexec \"/tmp/koreader.sh\" \"$@\"\necho between\n  exec \"/tmp/koreader.sh\" x\nlast";
  write_launcher(twice);
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(launcher()), hooked(twice + "\n"));
  const std::string hooked_twice = read_file(launcher());
  EXPECT_NE(hooked_twice.find("pidof reader.lua"), hooked_twice.rfind("pidof reader.lua"));
}

TEST_F(Handoff, LauncherWithoutTheStartLineFailsTheVerify) {
  const std::string plain = "#!/bin/sh\nexec /mnt/onboard/.adds/koreader/reader.lua \"$@\"\n";
  write_launcher(plain);
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "handoff verify failed: missing");
  EXPECT_EQ(read_file(launcher()), plain);
}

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
