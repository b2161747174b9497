// The book copy against the spare fake Kobo: real BusyBox commands on a size-limited tmpfs and
// an sshd that can go away mid-copy.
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

}  // namespace
}  // namespace shelvix
