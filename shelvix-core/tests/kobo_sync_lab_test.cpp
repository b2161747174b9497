// The book copy against the spare fake Kobo, behind OpenSSH and behind Dropbear: real BusyBox
// commands on a size-limited tmpfs, a device profile that takes commands away or changes them,
// and a link that breaks in the middle of a chunk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/runtime.h"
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

// How the device takes the chunks: its dd writes each one in place as it arrives (BusyBox 1.35),
// or, on a device whose dd lacks those flags (older BusyBox builds; taken away here in the
// device's profile, which the copy's probe reads), each chunk comes on a channel of its own.
enum class Writer { InPlace, ChunkByChunk };

constexpr const char* kNoExactWriter =
    "dd() { case \"$*\" in *fullblock*) echo 'dd: invalid oflag' >&2; return 1;; esac; command dd \"$@\"; }\n";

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
    lab_.set_profile((writer() == Writer::ChunkByChunk ? kNoExactWriter : "") + text);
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

// Whether, within a few seconds, no process of the lab (the devices' among them) has `text` on
// its command line: the commands a copy starts on the device end with it, or with its link.
bool no_command_left_naming(const std::string& text) {
  const auto running = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);  // gone already: nothing
      const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
      if (cmdline.find(text) != std::string::npos) return true;
    }
    return false;
  };
  for (const auto until = MonoClock::now() + 10s; MonoClock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (!running()) return true;
  }
  return false;
}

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
  EXPECT_EQ(pushed.error(), "size-mismatch:1 — retry resumes");
  EXPECT_LT(MonoClock::now() - start, 20s);
  EXPECT_EQ(fs::file_size(on_device(d + ".part")), bytes.size());
}

// A link that breaks in the middle of a chunk. One by one, the chunk never reaches the partial
// file, which stays on a chunk boundary; in place, it leaves the file past the last boundary,
// whose start the next copy proves. Either way the next copy resumes to the whole book.
TEST_P(Push, CutInTheMiddleOfAChunkAndResumed) {
  set_sync_progress(0, 0);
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
  EXPECT_TRUE(no_command_left_naming(d + ".part")) << "the cut copy left its writer or reporter on the device";
  EXPECT_EQ(cut.error().rfind("Kobo kept ", 0), 0u) << cut.error();
  EXPECT_NE(cut.error().find(" bytes — retry resumes ("), std::string::npos) << cut.error();
  const std::uint64_t kept = fs::file_size(on_device(d + ".part"));
  if (writer() == Writer::ChunkByChunk) {
    EXPECT_EQ(cut.error().rfind("Kobo kept ? of 3145728 bytes — retry resumes (2097152/9437184 done)", 0), 0u) << cut.error();
    EXPECT_EQ(kept, 2 * kMiB);
  } else {
    EXPECT_LT(kept, 11 * kMiB / 2);
  }

  const Cost before = now();
  std::uint64_t least = 0;
  ASSERT_TRUE(push_watched(d, bytes, least).ok());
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
  EXPECT_EQ(full.error().rfind("Kobo kept ", 0), 0u) << full.error();
  EXPECT_NE(full.error().find(" of 3145728 bytes — retry resumes (2097152/4194304 done): "), std::string::npos) << full.error();
  EXPECT_NE(full.error().find("No space left on device"), std::string::npos) << full.error();
  fs::remove(lab_.onboard() / "filler");
  ASSERT_TRUE(push(d, bytes).ok());
  EXPECT_EQ(read_file(on_device(d)), bytes);
}

TEST_P(Push, DeviceThatCannotBeReachedFailsAtTheProbe) {
  const PushResult r = block_on(kobo_push_epub(testing::env_text("KOBO_REFUSED_IP"), auth(), dest("Nowhere"), "abc"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ssh connect failed: Connection refused");
}

}  // namespace
}  // namespace shelvix
