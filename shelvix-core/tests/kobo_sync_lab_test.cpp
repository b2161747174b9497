// The book copy against the spare fake Kobo, behind OpenSSH and behind Dropbear: real BusyBox
// commands on a size-limited tmpfs, a device profile that takes commands away or changes them,
// and a link that breaks, or falls quiet, in the middle of the bytes.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/runtime.h"
#include "kobo/sync/copy_guard.h"
#include "kobo/sync/push_epub.h"
#include "kobo/sync/sync_progress.h"
#include "kobo_spare_lab.h"
#include "kobo_ssh_lab_support.h"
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
  virtual testing::SshDaemon daemon() const { return testing::SshDaemon::OpenSsh; }
  void SetUp() override {
    LAB_OR_SKIP(lab, ::shelvix::testing::kobo_spare_lab(daemon()));
    lab_ = lab;
    // All of the device's room: the book copy tests before this one leave their books.
    lab_.remove_books();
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

// How the device takes the chunks: its dd writes each one in place as it arrives (BusyBox 1.35),
// or, on a device whose dd lacks those flags (older BusyBox builds; taken away here in the
// device's profile, which the copy's probe reads), each chunk comes on a channel of its own.
enum class Writer { InPlace, ChunkByChunk };

std::string writer_name(Writer w) { return w == Writer::InPlace ? "InPlace" : "ChunkByChunk"; }

// Copies on each of the device's SSH servers (OpenSSH, and Dropbear as a real Kobo runs it) and
// with each way of writing.
class PushBase : public SpareKobo {
 protected:
  virtual Writer writer() const = 0;
  void SetUp() override {
    SpareKobo::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(on_device(folder_));
    set_profile("");
  }
  void TearDown() override { lab_.clear_profile(); }
  // The device's profile: `text`, and the writer of this test.
  void set_profile(const std::string& text) const {
    lab_.set_profile((writer() == Writer::ChunkByChunk ? testing::kNoExactWriterProfile : "") + text);
  }
  const std::string folder_ = "/mnt/onboard/Sync Tests/O'Hara, Ann";
  std::string dest(const std::string& name) const { return folder_ + "/" + name + ".kepub.epub"; }

  // What a copy cost the device: its logins and the commands it ran on channels of their own,
  // one for all the chunks, or one a chunk (OpenSSH logs those).
  struct Cost {
    std::size_t logins, commands;
  };
  Cost now() const { return {logins(), lab_.commands()}; }
  void expect_cost_since(const Cost& before, std::size_t logins_made, std::size_t chunks_sent) const {
    EXPECT_EQ(logins() - before.logins, logins_made);
    const std::size_t commands = writer() == Writer::InPlace ? (chunks_sent > 0 ? 1 : 0) : chunks_sent;
    if (lab_.daemon == testing::SshDaemon::OpenSsh) {
      EXPECT_EQ(lab_.commands() - before.commands, commands);
    }
  }
  // Whether, within a few seconds, the lock of copies to `d` holds no names on the device: the
  // copy gives it back, or its keeper cleans up after it as the copy's connection ends.
  bool lock_given_back(const std::string& d) const {
    return testing::device_lock_free(lab_.tree / copy_lock_path(d).substr(1));
  }
  // The copy, and the least progress above 0 that it showed: a copy that resumed shows none
  // below the point it resumed from.
  PushResult push_watched(const std::string& d, const std::string& bytes, std::uint64_t& least) {
    // Before the watcher starts, which would otherwise see the last copy's counts first.
    set_sync_progress(0, 0);
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> seen{UINT64_MAX};
    std::thread watcher([&] {
      while (running) {
        const std::uint64_t done = read_sync_counts().done;
        if (done > 0 && done < seen) seen = done;
        std::this_thread::sleep_for(100us);
      }
    });
    PushResult pushed = push(d, bytes);
    running = false;
    watcher.join();
    least = seen;
    return pushed;
  }
};

using PushParam = std::tuple<testing::SshDaemon, Writer>;

class Push : public PushBase, public ::testing::WithParamInterface<PushParam> {
 protected:
  testing::SshDaemon daemon() const override { return std::get<0>(GetParam()); }
  Writer writer() const override { return std::get<1>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Devices, Push,
                         ::testing::Combine(::testing::ValuesIn(testing::kSshDaemons),
                                            ::testing::Values(Writer::InPlace, Writer::ChunkByChunk)),
                         [](const auto& info) {
                           return std::string(testing::daemon_name(std::get<0>(info.param))) + "_" +
                                  writer_name(std::get<1>(info.param));
                         });

TEST_P(Push, CopiesBooksOfEverySizeByteForByteOverOneConnection) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t chunks;
  };
  for (const Case c : {Case{"one byte", 1, 1}, Case{"exactly 3 MiB", 3u << 20, 3}, Case{"2.5 MB", 2'500'000, 3}}) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::noise_bytes(c.size, static_cast<unsigned>(c.size));
    const std::string d = dest(std::string("It's $(reboot) `x` ") + c.name);
    const Cost before = now();
    const PushResult pushed = push(d, bytes);
    ASSERT_TRUE(pushed.ok()) << pushed.error();
    EXPECT_EQ(read_file(on_device(d)), bytes);
    EXPECT_FALSE(fs::exists(on_device(d + ".part")));
    EXPECT_EQ(read_sync_counts().done, c.size);
    EXPECT_EQ(read_sync_counts().total, c.size);
    expect_cost_since(before, 1, c.chunks);
    EXPECT_TRUE(lock_given_back(d));
  }
}

struct PartialCase {
  const char* name;
  std::size_t book;
  // Puts something in the partial file's place, given the book and the device's root.
  std::function<void(const fs::path& part, const std::string& book, const fs::path& onboard)> plant;
  // Where the copy goes on from, written in place (any start proven, back to its last chunk
  // boundary), and the chunks it sends one by one (only a start that ends on one is kept).
  std::uint64_t resumed_in_place;
  std::size_t chunks_one_by_one;
  const char* profile = "";
};

void partial_bytes(const fs::path& part, const std::string& bytes) { write_file(part, bytes); }

class PushOverPartial : public PushBase,
                        public ::testing::WithParamInterface<std::tuple<testing::SshDaemon, Writer, PartialCase>> {
 protected:
  testing::SshDaemon daemon() const override { return std::get<0>(GetParam()); }
  Writer writer() const override { return std::get<1>(GetParam()); }
};

TEST_P(PushOverPartial, ResumesOnlyTheStartOfThisBook) {
  const auto& c = std::get<2>(GetParam());
  set_profile(c.profile);
  const std::string bytes = testing::noise_bytes(c.book, 7);
  const std::string d = dest(c.name);
  c.plant(on_device(d + ".part"), bytes, lab_.onboard());
  const Cost before = now();
  std::uint64_t least = 0;
  const PushResult pushed = push_watched(d, bytes, least);
  ASSERT_TRUE(pushed.ok()) << pushed.error();
  EXPECT_EQ(read_file(on_device(d)), bytes);
  EXPECT_FALSE(fs::exists(fs::symlink_status(on_device(d + ".part"))));
  if (writer() == Writer::InPlace) {
    const std::size_t chunks = (c.book - c.resumed_in_place + kChunkBytes - 1) / kChunkBytes;
    expect_cost_since(before, 1, chunks);
    if (c.resumed_in_place > 0) {
      EXPECT_GE(least, c.resumed_in_place);
    }
  } else {
    expect_cost_since(before, 1, c.chunks_one_by_one);
  }
  // A link in the partial file's place is removed; what it pointed at is left as it was.
  if (fs::exists(lab_.onboard() / "elsewhere.bin")) {
    EXPECT_EQ(read_file(lab_.onboard() / "elsewhere.bin"), bytes.substr(0, 2 << 20));
    fs::remove(lab_.onboard() / "elsewhere.bin");
  }
}

constexpr std::uint64_t kMiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, PushOverPartial,
    ::testing::Combine(
        ::testing::ValuesIn(testing::kSshDaemons), ::testing::Values(Writer::InPlace, Writer::ChunkByChunk),
        ::testing::Values(
            PartialCase{"own_first_two_MiB", 2'500'000, [](auto& p, auto& b, auto&) { partial_bytes(p, b.substr(0, 2 * kMiB)); },
                        2 * kMiB, 1},
            PartialCase{"whole_book_of_3_MiB", 3 * kMiB, [](auto& p, auto& b, auto&) { partial_bytes(p, b); }, 3 * kMiB, 0},
            PartialCase{"another_books_two_MiB", 2'500'000,
                        [](auto& p, auto&, auto&) { partial_bytes(p, testing::noise_bytes(2 * kMiB, 99)); }, 0, 3},
            PartialCase{"own_bytes_with_one_changed", 2'500'000,
                        [](auto& p, auto& b, auto&) {
                          std::string changed = b.substr(0, 2 * kMiB);
                          changed[12345] ^= 1;
                          partial_bytes(p, changed);
                        },
                        0, 3},
            // A chunk cut short: written in place, its start is kept back to the boundary.
            PartialCase{"off_a_chunk_boundary", 2'500'000, [](auto& p, auto& b, auto&) { partial_bytes(p, b.substr(0, 1'500'000)); },
                        kMiB, 3},
            PartialCase{"as_large_as_a_book_off_the_boundary", 2'500'000, [](auto& p, auto& b, auto&) { partial_bytes(p, b); },
                        2 * kMiB, 3},
            PartialCase{"larger_than_the_book", 1'000'000,
                        [](auto& p, auto&, auto&) { partial_bytes(p, testing::noise_bytes(2 * kMiB, 7)); }, 0, 1},
            // Chunks written through a link would have gone into the link's target.
            PartialCase{"a_link_to_the_books_start_elsewhere", 2'500'000,
                        [](auto& p, auto& b, auto& onboard) {
                          write_file(onboard / "elsewhere.bin", b.substr(0, 2 * kMiB));
                          fs::create_symlink("/mnt/onboard/elsewhere.bin", p);
                        },
                        0, 3},
            PartialCase{"a_folder", 2'500'000, [](auto& p, auto&, auto&) { write_file(p / "inside", "x"); }, 0, 3},
            // The start is proven by MD5 where the device has no sha256sum.
            PartialCase{"own_first_two_MiB_without_sha256sum", 2'500'000,
                        [](auto& p, auto& b, auto&) { partial_bytes(p, b.substr(0, 2 * kMiB)); }, 2 * kMiB, 1,
                        "sha256sum() { echo 'sh: sha256sum: not found' >&2; return 127; }\n"})),
    [](const auto& info) {
      return std::string(testing::daemon_name(std::get<0>(info.param))) + "_" + writer_name(std::get<1>(info.param)) + "_" +
             std::get<2>(info.param).name;
    });

// With no command to check it, a partial file proves nothing and goes; nor can the copied book
// be checked, so it is not left in place as if it were the library's.
TEST_P(Push, ADeviceThatCannotCheckBytesDiscardsThePartialAndKeepsNoUncheckedCopy) {
  set_profile(
      "sha256sum() { echo 'sh: sha256sum: not found' >&2; return 127; }\n"
      "md5sum() { echo 'sh: md5sum: not found' >&2; return 127; }\n");
  const std::string bytes = testing::noise_bytes(2'500'000, 8);
  const std::string d = dest("Unchecked");
  write_file(on_device(d + ".part"), bytes.substr(0, 2 * kMiB));
  const Cost before = now();
  const PushResult pushed = push(d, bytes);
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error(), "the Kobo has no sha256sum or md5sum command to check the copy, so it was removed");
  expect_cost_since(before, 1, 3);
  EXPECT_FALSE(fs::exists(on_device(d)));
  EXPECT_FALSE(fs::exists(on_device(d + ".part")));
}

// Bytes added to the book by anyone else while it moves into place are caught by its digest.
TEST_P(Push, ABookThatIsNotTheLibrarysAfterTheMoveIsRemoved) {
  set_profile("mv() { command mv \"$@\" && printf x >> \"$2\"; }\n");
  const std::string bytes = testing::noise_bytes(1'500'000, 9);
  const std::string d = dest("Changed");
  const PushResult pushed = push(d, bytes);
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error(), "the copy on the Kobo differs from the library's EPUB, so it was removed — try again");
  EXPECT_FALSE(fs::exists(on_device(d)));
  set_profile("");
  ASSERT_TRUE(push(d, bytes).ok());
  EXPECT_EQ(read_file(on_device(d)), bytes);
}

// The move's size check ended with "exit 1", which ended the shell before its end marker: the
// failure came only at the step's deadline, 40 s later.
TEST_P(Push, AMoveThatFindsTheWrongSizeFailsAtOnce) {
  // Only the move measures the partial file in the login shell (the chunks run apart).
  set_profile("stat() { echo 1; }\n");
  const std::string bytes = testing::noise_bytes(1'500'000, 10);
  const std::string d = dest("Unmoved");
  const auto start = MonoClock::now();
  const PushResult pushed = push(d, bytes);
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error(), "the copy on the Kobo did not come out at the book's size — try again: the copy resumes.");
  EXPECT_LT(MonoClock::now() - start, 20s);
  EXPECT_EQ(fs::file_size(on_device(d + ".part")), bytes.size());
}

// A link that breaks in the middle of a chunk. One by one, the chunk never reaches the partial
// file, which stays on a chunk boundary; in place, it leaves the file past the last boundary,
// whose start the next copy proves. Either way the next copy resumes to the whole book.
TEST_P(Push, CutInTheMiddleOfAChunkAndResumed) {
  set_sync_progress(0, 0);
  ASSERT_TRUE(lab_.end_readers());
  const std::string bytes = testing::noise_bytes(9 * kMiB, 3);
  const std::string d = dest("Cut");
  PushResult cut = fail(std::string());
  {
    // In place the bytes run up to the channel's window ahead of what the device has written.
    testing::LinkRelay relay("127.0.0.85", lab_.ip,
                            {.cut_after = writer() == Writer::ChunkByChunk ? 5 * kMiB / 2 : 11 * kMiB / 2});
    cut = block_on(kobo_push_epub("127.0.0.85", auth(), d, bytes));
    ASSERT_TRUE(relay.cut());
  }
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(lab_.jobs_left(10s), std::vector<std::string>()) << "the cut copy left jobs on the device";
  EXPECT_TRUE(lock_given_back(d));
  EXPECT_EQ(cut.error(), "the connection to the Kobo broke during the copy — try again: the copy resumes.");
  const std::uint64_t kept = fs::file_size(on_device(d + ".part"));
  if (writer() == Writer::ChunkByChunk) {
    EXPECT_EQ(kept, 2 * kMiB);
  } else {
    EXPECT_LT(kept, 11 * kMiB / 2);
  }

  const Cost before = now();
  std::uint64_t least = 0;
  const PushResult resumed = push_watched(d, bytes, least);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(read_file(on_device(d)), bytes);
  EXPECT_GE(least, kept - kept % kMiB);
  expect_cost_since(before, 1, (bytes.size() - (kept - kept % kMiB)) / kMiB);
}

// Over a link as slow as a Kobo's Wi-Fi, the device confirms the chunks as they arrive.
TEST_P(Push, ProgressSeenFromAnotherThreadRisesToTheTotal) {
  const std::string bytes = testing::noise_bytes(6 * kMiB, 11);
  testing::LinkRelay wifi("127.0.0.86", lab_.ip, {.bytes_per_second = 6 * kMiB});
  // Before the watcher starts, which would otherwise see the last test's counts first.
  set_sync_progress(0, 0);
  std::atomic<bool> running{true};
  std::vector<SyncCounts> seen;
  std::thread watcher([&] {
    while (running) {
      seen.push_back(read_sync_counts());
      std::this_thread::sleep_for(2ms);
    }
  });
  const PushResult done = block_on(kobo_push_epub("127.0.0.86", auth(), dest("Progress"), bytes));
  running = false;
  watcher.join();
  ASSERT_TRUE(done.ok());
  std::uint64_t last = 0;
  std::set<std::uint64_t> values;
  for (const auto& s : seen) {
    EXPECT_GE(s.done, last);
    EXPECT_LE(s.done, bytes.size());
    EXPECT_EQ(s.done % kMiB, 0u);
    last = s.done;
    values.insert(s.done);
  }
  EXPECT_GE(values.size(), 3u) << "the copy's steps were not seen";
  EXPECT_EQ(read_sync_counts().done, bytes.size());
}

TEST_P(Push, StorageThatFillsUpFailsTheChunkAndSaysWhy) {
  // The tmpfs itself refuses the bytes: the chunk's size differs from its end.
  const std::string bytes = testing::noise_bytes(4 * kMiB, 5);
  const std::string d = dest("Full");
  lab_.fill_onboard(2 * kMiB + 512 * 1024);
  const PushResult full = push(d, bytes);
  ASSERT_FALSE(full.ok());
  // What part of the chunk fitted stays, as after any failed chunk; the next copy decides.
  EXPECT_EQ(full.error(),
            "the Kobo ran out of space during the copy — free space on it, then try again: the copy resumes.");
  fs::remove(lab_.onboard() / "filler");
  ASSERT_TRUE(push(d, bytes).ok());
  EXPECT_EQ(read_file(on_device(d)), bytes);
}

// Wi-Fi that drops in the middle of the bytes, and a desktop that gives up (or is closed): the
// device never hears of it. The writer, its reporter, the shell and their jobs left on the
// device stayed there for good, and so would the copy's lock.
TEST_P(Push, AQuietLinkLeavesNothingRunningOnTheDevice) {
  ASSERT_TRUE(lab_.end_readers());
  const std::string bytes = testing::noise_bytes(9 * kMiB, 12);
  const std::string d = dest("Quiet");
  PushResult quiet = fail(std::string());
  auto relay = std::make_unique<testing::LinkRelay>("127.0.0.87", lab_.ip,
                                                    testing::LinkRelay::Shape{.silent_after = 5 * kMiB});
  std::thread copier([&] { quiet = block_on(kobo_push_epub("127.0.0.87", auth(), d, bytes, {.quiet_secs = 1})); });
  for (int i = 0; i < 3000 && !relay->silent(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(relay->silent());
  EXPECT_EQ(lab_.jobs_left(60s), std::vector<std::string>());
  EXPECT_TRUE(lock_given_back(d));
  relay.reset();  // the desktop's side hears that the link is gone
  copier.join();
  ASSERT_FALSE(quiet.ok());
  EXPECT_TRUE(quiet.error() == "the Kobo stopped answering during the copy — try again: the copy resumes." ||
              quiet.error() == "the connection to the Kobo broke during the copy — try again: the copy resumes.")
      << quiet.error();
  // Nothing holds the book's lock: the next copy need not wait for it.
  const PushResult resumed = block_on(kobo_push_epub(lab_.ip, auth(), d, bytes, {.lock_wait_secs = 1}));
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(read_file(on_device(d)), bytes);
}

// A Kobo's /tmp is a small tmpfs: chunks staged there never fitted.
TEST_P(Push, ChunksNeedNoRoomInTheDevicesTmp) {
  struct SmallTmp {
    explicit SmallTmp(fs::path tmp) : tmp(std::move(tmp)) {
      ok = ::mount("tmpfs", this->tmp.c_str(), "tmpfs", MS_REMOUNT, "size=512k,mode=1777") == 0;
    }
    ~SmallTmp() { ::mount("tmpfs", tmp.c_str(), "tmpfs", MS_REMOUNT, "size=50%,mode=1777"); }
    fs::path tmp;
    bool ok = false;
  } small(lab_.tree / "tmp");
  ASSERT_TRUE(small.ok) << std::strerror(errno);
  const std::string bytes = testing::noise_bytes(2'500'000, 13);
  const std::string d = dest("Small tmp");
  const PushResult pushed = push(d, bytes);
  ASSERT_TRUE(pushed.ok()) << pushed.error();
  EXPECT_EQ(read_file(on_device(d)), bytes);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(on_device(folder_))) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"Small tmp.kepub.epub"});
}

TEST_P(Push, DeviceThatCannotBeReachedFailsAtTheProbe) {
  const PushResult r = block_on(kobo_push_epub(testing::env_text("KOBO_REFUSED_IP"), auth(), dest("Nowhere"), "abc"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "the connection to the Kobo broke (ssh connect failed: Connection refused) — wake it and try again.");
}

}  // namespace
}  // namespace shelvix
