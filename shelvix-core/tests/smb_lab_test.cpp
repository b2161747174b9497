// The SMB source against the lab's real Samba servers. Each case starts with an empty pool, also
// when several run in one process (a whole-binary run, --gtest_repeat).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/runtime.h"
#include "base/unique_fd.h"
#include "db/core_error.h"
#include "smb/smb_connection.h"
#include "smb/smb_fetch.h"
#include "smb/smb_limits.h"
#include "smb/smb_pool.h"
#include "smb/smb_read.h"
#include "smb_lab.h"

namespace shelvix {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSmbServer;
using testing::live_smb_helpers;

// Closes, as the test ends, the idle connections to every server it fetched from: the pool is
// the process's, and the next case must start without them.
class SmbLabTest : public testing::SmbLabTest {
 protected:
  // Hides the base class's method, so that each login asked for through it leaves its host on
  // record for TearDown. A login built by hand is not recorded; the test that does so expects the
  // pool to hold nothing for it afterwards.
  SmbLogin login(const std::string& at = "") {
    SmbLogin l = testing::SmbLabTest::login(at);
    std::lock_guard hold(used_lock_);  // parallel fetches ask from their own threads
    used_hosts_.insert(l.host);
    return l;
  }
  void TearDown() override {
    std::lock_guard hold(used_lock_);
    // Calls the base class's login on purpose: the one of this class would lock used_lock_ again,
    // which this thread already holds, and would insert into the set while the loop walks it.
    for (const auto& h : used_hosts_) {
      // With no idle time allowed, the lookup evicts every connection of the key.
      auto closed = smb_pool().take(smb_pool_key(testing::SmbLabTest::login(h), share), MonoClock::now(),
                                    MonoClock::duration::zero());
    }
  }

 private:
  // Guards used_hosts_.
  std::mutex used_lock_;
  std::set<std::string> used_hosts_;
};

// The record is shared by the test and the fetch it is lent to, so a test can watch chunks_done
// from its own thread while a read is still running.
SharedFetchStats new_stats() { return std::make_shared<Guarded<FetchStats>>(); }

// Copies the whole record under one lock, which lasts until the copy is made, so the fields of a
// snapshot belong to the same moment.
FetchStats snapshot(const SharedFetchStats& s) { return *s->lock(); }

// Runs the fetch to its end on the calling thread; a test that must act during a fetch calls this
// from std::async. Without a stats argument no record is lent, and the default cap refuses no
// size.
SmbFetch fetch(const SmbLogin& login, const std::string& share, const std::string& path,
               SharedFetchStats stats = nullptr, std::uint64_t max_bytes = UINT64_MAX) {
  return block_on(smb_fetch_pooled(login, share, path, std::move(stats), max_bytes));
}

// Waits until the condition holds; abandoned work unwinds on the runtime's threads. The limit
// only bounds a failing test: a loaded machine may take seconds to connect and read a chunk.
template <class F>
bool eventually(F&& condition) {
  for (const auto end = MonoClock::now() + 30s; MonoClock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the limit: the condition may have come true during the last sleep.
  return condition();
}

// Shortens the source's seconds-long times for one test.
class Timings {
 public:
  // smb_timings() is one object for the whole process. It is saved before a test changes it and
  // put back by the destructor, also when an ASSERT leaves the test early; otherwise the short
  // times would reach the next case.
  Timings() : saved_(smb_timings()) {}
  ~Timings() { smb_timings() = saved_; }
  // Gives the live object, not the saved copy, so an assignment through it takes effect at once.
  SmbTimings* operator->() { return &smb_timings(); }

 private:
  SmbTimings saved_;
};

TEST_F(SmbLabTest, FetchesWholeFilesByteForByteWithTheirStatistics) {
  for (std::string path : {"Calibre Library/metadata.db", "big.bin"}) {
    auto stats = new_stats();
    auto got = fetch(login(), share, path, stats);
    ASSERT_TRUE(got.bytes.ok()) << path << ": " << got.bytes.error().message;
    const std::string expected = local_bytes(path);
    ASSERT_EQ(got.bytes->size(), expected.size()) << path;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two files of up to 100 MB.
    EXPECT_TRUE(*got.bytes == expected) << path;
    const FetchStats shared = snapshot(stats);
    EXPECT_EQ(got.stats.bytes, expected.size());
    EXPECT_EQ(got.stats.chunks_total, smb_chunk_count(expected.size()));
    EXPECT_EQ(got.stats.chunks_done, got.stats.chunks_total);
    // as_const gives both pointers the same type, const FetchStats*; without it the list would mix
    // two pointer types and the loop would not compile. The result's own statistics and the lent
    // record must agree.
    for (const FetchStats* s : {&std::as_const(got.stats), &shared}) {
      EXPECT_EQ(s->bytes, expected.size());
      EXPECT_EQ(s->evict_n, 0u);
    }
    EXPECT_EQ(shared.chunks_done, got.stats.chunks_done);
    EXPECT_EQ(shared.read_ms, got.stats.read_ms);
    EXPECT_EQ(shared.pooled, got.stats.pooled);
  }
}

TEST_F(SmbLabTest, TheSecondFetchOfAKeyReusesThePooledConnection) {
  auto first = fetch(login(), share, "odd/A.txt");
  ASSERT_TRUE(first.bytes.ok()) << first.bytes.error().message;
  EXPECT_EQ(first.stats.pooled, PoolUse::Miss);
  EXPECT_EQ(first.stats.chunks_done, 0u) << "no record lent, no chunk counters";
  EXPECT_EQ(smb_pool().idle_count(smb_pool_key(login(), share)), 1u);

  // Another file than the first: the key is made of the login and the share, so the path plays no
  // part in finding the connection.
  auto stats = new_stats();
  auto second = fetch(login(), share, "1mib.bin", stats);
  ASSERT_TRUE(second.bytes.ok()) << second.bytes.error().message;
  EXPECT_EQ(second.stats.pooled, PoolUse::Hit);
  EXPECT_EQ(snapshot(stats).pooled, PoolUse::Hit);
  EXPECT_EQ(second.stats.evict_n, 0u);
  EXPECT_LE(second.stats.connect_ms, first.stats.connect_ms);
  // Two fetches, one helper process: the second started none of its own.
  EXPECT_EQ(live_smb_helpers(), 1u);

  // Another password is another key: nothing shared.
  SmbLogin other = login();
  other.password += "x";
  EXPECT_EQ(smb_pool().idle_count(smb_pool_key(other, share)), 0u);
}

// The fetch leaves its connection idle in the pool, so the helper is still running and its entries
// under /proc can be read. There, environ shows the environment the process was started with.
TEST_F(SmbLabTest, TheHelperGetsNoPasswordOnItsCommandLineOrInItsEnvironment) {
  ASSERT_TRUE(fetch(login(), share, "odd/A.txt").bytes.ok());
  const auto helpers = testing::child_processes(::getpid(), "shelvix-smb-helper");
  ASSERT_EQ(helpers.size(), 1u);
  for (const char* what : {"cmdline", "environ"}) {
    const std::string text = testing::read_file("/proc/" + std::to_string(helpers[0]) + "/" + what);
    EXPECT_EQ(text.find(pass), std::string::npos) << what;
  }
}

TEST_F(SmbLabTest, TheMachinesClientConfigurationChangesNothing) {
  // In a mount namespace of this test alone, a machine smb.conf that allows only SMB1, which
  // the lab's servers refuse: the helpers must not read it.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Comes before the bind mount: with shared propagation that mount would also appear in the
  // machine's own namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const auto conf = tmp / "smb.conf";
  testing::write_file(conf, "[global]\nclient min protocol = NT1\nclient max protocol = NT1\n");
  // A bind mount needs an existing target, so the machine must have a smb.conf at this path. The
  // mount covers the file and leaves its content alone.
  ASSERT_EQ(::mount(conf.c_str(), "/etc/samba/smb.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  auto got = fetch(login(), share, "odd/A.txt");
  ASSERT_TRUE(got.bytes.ok()) << got.bytes.error().message;
  EXPECT_EQ(*got.bytes, "plain A\n");
}

// The count rounds up at 1 MiB a chunk: exactly 1 MiB is one chunk, one byte more makes two, and 3
// MiB and one byte make four.
TEST_F(SmbLabTest, ChunksFollowTheFileSize) {
  struct Case {
    const char* path;
    std::uint64_t chunks;
  } cases[] = {{"1mib.bin", 1}, {"1mib-plus-1.bin", 2}, {"3mib-plus-1.bin", 4}};
  for (const auto& c : cases) {
    auto stats = new_stats();
    auto got = fetch(login(), share, c.path, stats);
    ASSERT_TRUE(got.bytes.ok()) << c.path << ": " << got.bytes.error().message;
    EXPECT_TRUE(*got.bytes == local_bytes(c.path)) << c.path;
    EXPECT_EQ(got.stats.chunks_total, c.chunks) << c.path;
    EXPECT_EQ(got.stats.chunks_done, c.chunks) << c.path;
  }
}

// "%41" is the URL form of "A", and both files lie in the same folder with different contents:
// decoding the name would read "plain A" instead of "percent file". Backslashes count as
// separators, and extra separators at the start, at the end or doubled are dropped.
TEST_F(SmbLabTest, NamesAreSentAsTheyAreWrittenWhateverTheirCharacters) {
  struct Case {
    const char* path;
    const char* content;
  } cases[] = {
      {"odd/%41.txt", "percent file\n"},
      {"odd/A.txt", "plain A\n"},
      {"odd/a b#;\xC3\xBC+.txt", "spaces and marks\n"},
      {"\\odd\\A.txt\\", "plain A\n"},
      {"/folder//inner.txt", "inside a folder\n"},
  };
  for (const auto& c : cases) {
    auto got = fetch(login(), share, c.path);
    ASSERT_TRUE(got.bytes.ok()) << c.path << ": " << got.bytes.error().message;
    EXPECT_EQ(*got.bytes, c.content) << c.path;
  }
}

// The table has two groups. A failed login, share or connect leaves pooled at NotApplicable, since
// no connection came about; a failure on the file itself comes after the connect and reports Miss.
// Just the refused port earns a second attempt, as a wrong password or a missing share would fail
// the same way again.
TEST_F(SmbLabTest, FailuresArriveAsTheirKindWithTheClientsText) {
  Timings timings;
  timings->connect_retry_pause = 600ms;
  struct Case {
    const char* name;
    std::string host, share, password, path;
    SmbError::Kind kind;
    std::string message;  // a part of it
    bool retried;         // the connect made a second attempt after the pause
    PoolUse pooled;
  } cases[] = {
      {"wrong_password", host, share, "wrong", "odd/A.txt", SmbError::Kind::Auth, "logon failure", false,
       PoolUse::NotApplicable},
      {"missing_share", host, "nosuch", pass, "odd/A.txt", SmbError::Kind::NotFound, "STATUS_BAD_NETWORK_NAME", false,
       PoolUse::NotApplicable},
      {"closed_port", "127.0.0.2", share, pass, "odd/A.txt", SmbError::Kind::Network, "connection refused", true,
       PoolUse::NotApplicable},
      {"missing_file", host, share, pass, "nosuch.bin", SmbError::Kind::NotFound, "object name not found", false,
       PoolUse::Miss},
      {"directory", host, share, pass, "folder", SmbError::Kind::Network, "not a file", false, PoolUse::Miss},
      {"share_root", host, share, pass, "", SmbError::Kind::Network, "not a file", false, PoolUse::Miss},
      {"empty_file", host, share, pass, "empty.bin", SmbError::Kind::Empty, "empty file", false, PoolUse::Miss},
  };
  for (const auto& c : cases) {
    SmbLogin l{c.host, user, c.password, ""};
    auto stats = new_stats();
    // The counter runs on for the whole process, so each case compares it with its value from
    // before.
    const std::uint64_t retries = smb_connect_retries();
    const auto start = std::chrono::steady_clock::now();
    auto got = fetch(l, c.share, c.path, stats);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.bytes.ok()) << c.name;
    EXPECT_EQ(got.bytes.error().kind, c.kind) << c.name << ": " << got.bytes.error().message;
    EXPECT_NE(got.bytes.error().message.find(c.message), std::string::npos) << c.name << ": " << got.bytes.error().message;
    EXPECT_EQ(smb_connect_retries() - retries, c.retried ? 1u : 0u) << c.name;
    if (c.retried) {
      EXPECT_GE(took, 600ms) << c.name << ": the second attempt waits for the pause";
    }
    EXPECT_EQ(got.stats.pooled, c.pooled) << c.name;
    EXPECT_EQ(got.stats.bytes, 0u) << c.name;
    EXPECT_EQ(got.stats.chunks_total, 0u) << c.name;
    if (c.pooled == PoolUse::NotApplicable) {
      EXPECT_EQ(snapshot(stats).pooled, PoolUse::NotApplicable) << c.name << ": the record stays untouched";
    }
    EXPECT_EQ(smb_pool().idle_count(smb_pool_key(l, c.share)), 0u) << c.name << ": a failed read never pools";
    if (c.kind == SmbError::Kind::Auth) {
      EXPECT_EQ(core_error_from_smb(got.bytes.error()).kind, CoreError::Kind::LoginFailed);
    }
  }
  // The four cases that did connect closed their helpers too, instead of leaving them idle in the
  // pool.
  EXPECT_EQ(live_smb_helpers(), 0u);
}

// Another client holds the file open and lets nobody else in.
class FileHolder {
 public:
  // Returns once the file is held, so a fetch that starts after it is sure to meet the lock.
  FileHolder(const std::string& host, const std::string& share, const std::string& path, const std::string& user,
             const std::string& pass) {
    // Prints "held" after the open has succeeded, then blocks on its standard input; that keeps
    // the process, its connection and the open file alive until release(). ShareAccess=0 is what
    // makes the server refuse other opens.
    static const char* kScript = R"(
import sys
from samba.samba3 import libsmb_samba_internal as libsmb
from samba.samba3 import param as s3param
from samba import credentials
host, share, path, user, pw = sys.argv[1:6]
lp = s3param.get_context(); lp.load("/dev/null")
creds = credentials.Credentials(); creds.guess(lp); creds.set_username(user); creds.set_password(pw)
conn = libsmb.Conn(host, share, lp, creds)
conn.create(path, DesiredAccess=0x80000000, ShareAccess=0)
print("held", flush=True)
sys.stdin.read()
)";
    // Close-on-exec keeps the test's own pipe ends out of the script. The copies made on
    // descriptors 0 and 1 do not carry the flag, so they stay open in it.
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"python3", "-c", kScript, host, share, path, user, pass};
    // The pointers lead into args, which must stay unchanged until the spawn returns. The null at
    // the end closes the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // Reads byte by byte up to the five characters of "held" and its line feed. If the script
    // fails first, the read meets the end of the pipe, because the test has closed its own copy of
    // the writing end; the text is then too short and the check below fails instead of hanging.
    std::string said;
    char c = 0;
    while (said.size() < 5 && ::read(stdout_, &c, 1) == 1) said += c;
    EXPECT_EQ(said, "held\n");
  }
  ~FileHolder() { release(); }
  // May be called twice, by the test and then by the destructor: pid_ at 0 marks that nothing is
  // left to end. Waiting for the killed process leaves no zombie behind.
  void release() {
    if (pid_ <= 0) return;
    ::close(stdin_);
    ::close(stdout_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1, stdout_ = -1;
};

// Three tries with 200 ms after each make at least 600 ms, which the read time must contain. A
// pause between the tries alone would give 400 ms.
TEST_F(SmbLabTest, AFileLockedByAnotherClientIsTriedThreeTimesWithAPauseAfterEach) {
  Timings timings;
  timings->sharing_pause = 200ms;
  FileHolder holder(host, share, "locked-1.bin", user, pass);
  auto stats = new_stats();
  auto got = fetch(login(), share, "locked-1.bin", stats);
  ASSERT_FALSE(got.bytes.ok());
  EXPECT_EQ(got.bytes.error().kind, SmbError::Kind::Sharing);
  EXPECT_NE(got.bytes.error().message.find("sharing violation"), std::string::npos) << got.bytes.error().message;
  EXPECT_GE(got.stats.read_ms, 600u);
  EXPECT_EQ(snapshot(stats).read_ms, got.stats.read_ms);
  CoreError e = core_error_from_smb(got.bytes.error());
  EXPECT_EQ(e.kind, CoreError::Kind::Unreachable);
  // rfind from position 0 finds the text at the very start or not at all, so this checks a prefix.
  EXPECT_EQ(e.detail.rfind("sharing violation: ", 0), 0u) << e.detail;
}

// Sees the server close a file of the share. smbd opens a file before it checks its share modes
// and closes it again when it refuses the open: while a FileHolder keeps the file, the next
// close is another client's refused open.
class FileCloseWatch {
 public:
  // Make it after the FileHolder has its file and before the fetch starts: an earlier watch could
  // see other closes, a later one could miss the refused open.
  explicit FileCloseWatch(const std::filesystem::path& file) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_TRUE(fd_) << std::strerror(errno);
    EXPECT_GE(::inotify_add_watch(fd_.get(), file.c_str(), IN_CLOSE_NOWRITE), 0) << file << ": " << std::strerror(errno);
  }
  // False when the time runs out. The events are not taken apart: the watch covers one file and
  // one kind of event, so any event is the awaited close.
  bool wait(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    alignas(inotify_event) char events[4096];
    return ::read(fd_.get(), events, sizeof events) > 0;
  }

 private:
  UniqueFd fd_;
};

TEST_F(SmbLabTest, AFileReleasedDuringThePauseIsReadAfterIt) {
  FileHolder holder(host, share, "locked-2.bin", user, pass);
  // Released once the first open has been refused, however long the connect before it took.
  FileCloseWatch closes(std::filesystem::path(share_dir) / "locked-2.bin");
  // Waits on its own thread, since the fetch below blocks this one. The holder's release() takes
  // no lock; later.get() makes sure it has finished before the destructor calls it again.
  auto later = std::async(std::launch::async, [&] {
    const bool refused = closes.wait(10s);
    holder.release();
    return refused;
  });
  auto got = fetch(login(), share, "locked-2.bin");
  EXPECT_TRUE(later.get()) << "the server never refused an open";
  ASSERT_TRUE(got.bytes.ok()) << got.bytes.error().message;
  EXPECT_EQ(*got.bytes, local_bytes("locked-2.bin"));
  // This test leaves the timings alone, so the pause is the source's own and lasts at least a
  // second.
  EXPECT_GE(got.stats.read_ms, 1000u) << "the read time includes the pause";
}

// Starts a read of big.bin and stalls the server once the first chunks have arrived; tells when.
template <class Read>
auto stall_during(PrivateSmbServer& server, const SharedFetchStats& stats, Read&& read,
                  MonoClock::time_point* stalled_at = nullptr) {
  // The read runs on its own thread, while this one watches the lent record. Waiting for a
  // finished chunk puts the stall inside the read and not in the connect.
  auto pending = std::async(std::launch::async, std::forward<Read>(read));
  EXPECT_TRUE(eventually([&] { return snapshot(stats).chunks_done >= 1; }));
  if (stalled_at) *stalled_at = MonoClock::now();
  server.stall();
  return pending.get();
}

TEST_F(SmbLabTest, AStalledChunkEndsTheReadAtTheChunkLimit) {
  Timings timings;
  timings->chunk_limit = 1s;
  PrivateSmbServer server("127.0.0.21");
  // Reads over a connection of its own, without the pool: a pooled fetch would answer the stall
  // with a reconnect, and the error of the first read would not be seen.
  SmbConnection conn = make_smb_connection(login(server.address()));
  smb_connect_once(conn, user, pass, "");
  ASSERT_TRUE(block_on(smb_connect_with_retry(conn, share)).ok());
  auto stats = new_stats();
  const auto start = std::chrono::steady_clock::now();
  auto got = stall_during(server, stats, [&] { return block_on(smb_read_file_chunked(conn, "big.bin", stats, UINT64_MAX)); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(got.ok());
  const FetchStats s = snapshot(stats);
  EXPECT_LT(s.chunks_done, 96u);
  // The message counts chunks from 1, so the stalled one is the number done plus one. 100000000
  // bytes are 95.4 chunks of 1 MiB, hence 96.
  EXPECT_EQ(got.error(), "chunk read timed out after 1s (chunk " + std::to_string(s.chunks_done + 1) +
                             "/96, 100000000 bytes)");
  EXPECT_TRUE(is_network_error(got.error()));
  EXPECT_EQ(classify_smb_error(got.error()).kind, SmbError::Kind::Network);
}

// Nothing resumes the server here: the fresh connection relies on stall() without an argument
// holding up the connection in use while new ones are still served.
TEST_F(SmbLabTest, AStalledPooledReadIsRetriedOnceOverAFreshConnection) {
  Timings timings;
  timings->chunk_limit = 1s;
  PrivateSmbServer server("127.0.0.22");
  auto stats = new_stats();
  MonoClock::time_point stalled_at;
  auto got = stall_during(
      server, stats, [&] { return fetch(login(server.address()), share, "big.bin", stats); }, &stalled_at);
  const std::uint64_t since_stall = ms_since(stalled_at);
  ASSERT_TRUE(got.bytes.ok()) << got.bytes.error().message;
  EXPECT_TRUE(*got.bytes == local_bytes("big.bin"));
  EXPECT_EQ(got.stats.pooled, PoolUse::Miss);
  // Exactly 96, though the stalled read had finished some chunks: the count starts again with the
  // second read.
  EXPECT_EQ(got.stats.chunks_done, 96u);
  // The stalled read began before the stall and ended at its chunk limit after it; the
  // reconnect and the read over the new connection both came after that.
  EXPECT_LE(got.stats.connect_ms + got.stats.read_ms, since_stall)
      << "the time of the one read over the new connection, the reconnect apart";
  EXPECT_EQ(live_smb_helpers(), 1u) << "the stalled connection is closed";
}

// A 3 GiB metadata.db was fetched whole (48 s, 3.1 GB of memory) only to fail by its size.
TEST_F(SmbLabTest, AFileOverTheCallersCapIsRefusedByItsSizeBeforeAnyChunk) {
  // The process id keeps runs side by side from using the same file.
  const std::string name = "sparse-" + std::to_string(::getpid()) + ".bin";
  const auto local = std::filesystem::path(share_dir) / name;
  testing::write_file(local, "");
  std::filesystem::resize_file(local, 3ull << 30);  // sparse: nothing is written
  chmod(local.c_str(), 0644);
  const auto start = std::chrono::steady_clock::now();
  auto stats = new_stats();
  // The cap is 512 MiB, 536870912 bytes, against a file of 3221225472.
  auto got = fetch(login(), share, name, stats, 512u << 20);
  // Removed before the first ASSERT, which could leave the test and the file behind.
  std::filesystem::remove(local);
  ASSERT_FALSE(got.bytes.ok());
  EXPECT_EQ(got.bytes.error().kind, SmbError::Kind::TooLarge);
  EXPECT_EQ(got.bytes.error().message, "unusable size " + std::to_string(3ull << 30));
  EXPECT_EQ(core_error_display(core_error_from_smb(got.bytes.error())),
            "Calibre database unreadable: unusable size " + std::to_string(3ull << 30));
  EXPECT_EQ(snapshot(stats).chunks_done, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The cap itself passes; one byte under it does not.
  const std::uint64_t size = local_bytes("odd/A.txt").size();
  // The file holds "plain A" and a line feed, 8 bytes: a cap of 8 lets it through, a cap of 7
  // gives TooLarge.
  EXPECT_TRUE(fetch(login(), share, "odd/A.txt", nullptr, size).bytes.ok());
  EXPECT_EQ(fetch(login(), share, "odd/A.txt", nullptr, size - 1).bytes.error().kind, SmbError::Kind::TooLarge);
}

TEST_F(SmbLabTest, AFileThatEndsBeforeItsSizeIsAShortReadNeverPartOfAFile) {
  // The share is read-only for its clients, not for the test: the file shrinks mid-read.
  const std::string name = "shrinking-" + std::to_string(::getpid()) + ".bin";
  const auto local = std::filesystem::path(share_dir) / name;
  testing::write_file(local, std::string(100000000, 's'));
  chmod(local.c_str(), 0644);
  // Ends the file inside its eleventh chunk, far below the size the reader was given at the open.
  const std::uint64_t cut = 10 * kSmbChunkBytes + 500000;
  auto stats = new_stats();
  auto pending = std::async(std::launch::async, [&] { return fetch(login(), share, name, stats); });
  // One finished chunk proves that the size has been taken; a file cut earlier would simply be
  // read whole at its new size.
  EXPECT_TRUE(eventually([&] { return snapshot(stats).chunks_done >= 1; }));
  std::filesystem::resize_file(local, cut);
  auto got = pending.get();
  std::filesystem::remove(local);
  ASSERT_FALSE(got.bytes.ok());
  const std::string& m = got.bytes.error().message;
  EXPECT_EQ(got.bytes.error().kind, SmbError::Kind::Network);
  EXPECT_EQ(m.rfind("short read: ", 0), 0u) << m;
  EXPECT_NE(m.find(" of 100000000 bytes"), std::string::npos) << m;
  // "short read: " has 12 characters, so the number starts at position 12, and stoull stops at the
  // blank after it.
  EXPECT_LT(std::stoull(m.substr(12)), 100000000u) << m;
  EXPECT_EQ(got.stats.bytes, 0u);
  EXPECT_EQ(got.stats.pooled, PoolUse::Miss) << "no reconnect for a short read";
}

TEST_F(SmbLabTest, AServerRestartedUnderAPooledConnectionCostsOneReconnect) {
  PrivateSmbServer server("127.0.0.23");
  auto first = fetch(login(server.address()), share, "odd/A.txt");
  ASSERT_TRUE(first.bytes.ok()) << first.bytes.error().message;
  // Back at the same address, the server has the same pool key, so the next fetch finds the
  // connection that died with the restart. The read over it fails, and the reconnect turns the
  // reported Hit into a Miss.
  server.down();
  server.up();
  auto stats = new_stats();
  auto again = fetch(login(server.address()), share, "1mib.bin", stats);
  ASSERT_TRUE(again.bytes.ok()) << again.bytes.error().message;
  EXPECT_TRUE(*again.bytes == local_bytes("1mib.bin"));
  EXPECT_EQ(again.stats.pooled, PoolUse::Miss) << "hit, then the reconnect";
  EXPECT_EQ(snapshot(stats).pooled, PoolUse::Miss);
  EXPECT_EQ(again.stats.chunks_done, 1u);
  EXPECT_EQ(live_smb_helpers(), 1u);
}

TEST_F(SmbLabTest, ARefusedConnectSucceedsOnTheSecondAttemptAfterThePause) {
  Timings timings;
  // Longer than the lab may take to start a server (5 s at most), so the server is up by then.
  timings->connect_retry_pause = 10s;
  PrivateSmbServer server("127.0.0.25");
  server.down();
  // Read before the fetch starts, so that the wait below sees the retry of this fetch and not an
  // earlier one.
  const std::uint64_t retries = smb_connect_retries();
  const auto start = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return fetch(login(server.address()), share, "odd/A.txt"); });
  // Up once the first attempt has been refused and the pause has begun.
  EXPECT_TRUE(eventually([&] { return smb_connect_retries() > retries; }));
  server.up();
  auto got = pending.get();
  ASSERT_TRUE(got.bytes.ok()) << got.bytes.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(got.stats.pooled, PoolUse::Miss);
  // The pause counts as connect time: 10 s are 10000 ms.
  EXPECT_GE(got.stats.connect_ms, 10000u);
}

TEST_F(SmbLabTest, AClientProcessThatDiesCostsOneReconnectAndNothingElse) {
  ASSERT_TRUE(fetch(login(), share, "odd/A.txt").bytes.ok());
  const auto helpers = testing::child_processes(::getpid(), "shelvix-smb-helper");
  ASSERT_EQ(helpers.size(), 1u);
  ::kill(helpers[0], SIGSEGV);
  // The pool still lists the connection of the killed helper, so this fetch takes it, fails on it
  // and connects anew. The single helper counted at the end is the new one.
  auto got = fetch(login(), share, "1mib.bin");
  ASSERT_TRUE(got.bytes.ok()) << got.bytes.error().message;
  EXPECT_TRUE(*got.bytes == local_bytes("1mib.bin"));
  EXPECT_EQ(got.stats.pooled, PoolUse::Miss) << "hit, then the reconnect";
  EXPECT_EQ(live_smb_helpers(), 1u);
}

TEST_F(SmbLabTest, AnAbandonedFetchClosesItsConnectionAndLeavesThePoolUsable) {
  PrivateSmbServer server("127.0.0.24");
  // Stalled before any connection exists, so the fetch hangs from the start and the 300 ms
  // deadline is what ends it.
  server.stall(true);
  auto abandoned = block_on(with_deadline(smb_fetch_pooled(login(server.address()), share, "odd/A.txt", nullptr, UINT64_MAX), 300ms));
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_TRUE(eventually([] { return live_smb_helpers() == 0; })) << "the helper in hand is killed";
  // The next fetch uses the same server and could not finish while it is stalled.
  server.resume();
  auto got = fetch(login(server.address()), share, "odd/A.txt");
  ASSERT_TRUE(got.bytes.ok()) << got.bytes.error().message;
  EXPECT_EQ(got.stats.pooled, PoolUse::Miss);
}

TEST_F(SmbLabTest, AConnectionIdlePastTheLimitIsEvictedByTheNextLookup) {
  Timings timings;
  timings->pool_idle_limit = 200ms;
  ASSERT_TRUE(fetch(login(), share, "odd/A.txt").bytes.ok());
  // 300 ms of rest against a limit of 200 ms. The old connection stays in the pool until the next
  // lookup, which is why the eviction appears in the statistics of the second fetch.
  std::this_thread::sleep_for(300ms);
  auto got = fetch(login(), share, "odd/A.txt");
  ASSERT_TRUE(got.bytes.ok());
  EXPECT_EQ(got.stats.pooled, PoolUse::Miss);
  EXPECT_EQ(got.stats.evict_n, 1u);
  EXPECT_EQ(live_smb_helpers(), 1u);
}

TEST_F(SmbLabTest, ParallelFetchesEachUseTheirOwnConnection) {
  // The futures must be kept: one from std::async that is dropped waits for its task at once, and
  // the fetches would run one after another.
  std::vector<std::future<SmbFetch>> running;
  for (int i = 0; i < 10; ++i) {
    running.push_back(std::async(std::launch::async, [&] { return fetch(login(), share, "3mib-plus-1.bin"); }));
  }
  const std::string expected = local_bytes("3mib-plus-1.bin");
  for (auto& r : running) {
    auto got = r.get();
    ASSERT_TRUE(got.bytes.ok()) << got.bytes.error().message;
    EXPECT_TRUE(*got.bytes == expected);
  }
  const auto idle = smb_pool().idle_count(smb_pool_key(login(), share));
  EXPECT_GE(idle, 1u);
  // Ten fetches may leave at most eight idle connections for a key. The number can be lower, since
  // a fetch that starts late may take a connection that an earlier one has given back.
  EXPECT_LE(idle, 8u);
  EXPECT_EQ(live_smb_helpers(), idle) << "a connection the pool had no room for is closed";
}

}  // namespace
}  // namespace shelvix
