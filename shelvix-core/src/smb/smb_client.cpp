#include "smb/smb_client.h"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace shelvix {

// The helper's pid, and a pidfd for it where the kernel has them (valgrind has none). A late
// time-out must never reach another process that was given the same pid: signals go through
// the pidfd, or through the pid only while it is still ours, which the lock makes sure of.
struct SmbClient::Process {
  pid_t pid;
  int pidfd;
  std::mutex lock;
  bool reaped = false;
  std::atomic<bool> timed_out{false};

  Process(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ~Process() {
    if (pidfd >= 0) ::close(pidfd);
  }
  void kill() {
    std::lock_guard hold(lock);
    signal_locked();
  }
  void time_out() {
    timed_out = true;
    kill();
  }
  void reap() {
    std::lock_guard hold(lock);
    signal_locked();
    while (!reaped && ::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }

 private:
  void signal_locked() {
    if (reaped) return;
    if (pidfd >= 0) {
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    } else {
      ::kill(pid, SIGKILL);
    }
  }
};

namespace {

// Moves a descriptor above the helper's fixed numbers, so that no dup2 onto them can clobber
// another source or leave close-on-exec set.
bool lift(UniqueFd& fd) {
  if (fd.get() > wire::kBufferFd) return true;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, wire::kBufferFd + 1));
  if (!moved) return false;
  fd = std::move(moved);
  return true;
}

// 0 or an errno. The helper gets `channel` and `buffer` at its fixed numbers; stdin, stdout
// (where the client library may print) and stderr go to /dev/null.
int spawn_helper(int channel, int buffer, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_adddup2(&actions, channel, wire::kHelperFd);
  posix_spawn_file_actions_adddup2(&actions, buffer, wire::kBufferFd);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // Nothing of the caller's environment but the temporary folder reaches the client library.
  std::string tmpdir;
  std::vector<char*> env;
  if (const char* t = std::getenv("TMPDIR")) {
    tmpdir = std::string("TMPDIR=") + t;
    env.push_back(tmpdir.data());
  }
  env.push_back(nullptr);
  std::string name = wire::kHelperName;
  char* argv[] = {name.data(), nullptr};
  const int rc = posix_spawn(&pid, smb_helper_path().c_str(), &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

const std::filesystem::path& smb_helper_path() {
  static const std::filesystem::path path = [] {
    std::filesystem::path image;
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&smb_helper_path), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) &&
        map && map->l_name && map->l_name[0]) {
      image = map->l_name;
    } else {
      // Linked into the program itself.
      std::error_code ec;
      image = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(image, ec);
    return (ec ? image : canonical).parent_path() / wire::kHelperName;
  }();
  return path;
}

void SmbClient::Unmap::operator()(const char* p) const { ::munmap(const_cast<char*>(p), wire::kSharedBytes); }

SmbClient::~SmbClient() { reap(); }

void SmbClient::reap() {
  if (process_) {
    process_->reap();
    process_.reset();
  }
  socket_.reset();
  buffer_.reset();
  inbox_.clear();
  reads_.clear();
}

SmbClient::Reply<SmbClient::Done> SmbClient::ensure_started(const asio::any_io_executor& ex) {
  if (broken_) return fail(*broken_);
  if (process_) return Done{};
  auto start_failed = [this](int e) {
    broken_ = SmbClientError{SmbClientError::Kind::StartFailed, e};
    return Reply<Done>(fail(*broken_));
  };
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return start_failed(errno);
  UniqueFd parent(sv[0]), child(sv[1]);
  UniqueFd memory(::memfd_create("shelvix-smb-buffer", MFD_CLOEXEC));
  if (memory.get() < 0 || ::ftruncate(memory.get(), wire::kSharedBytes) != 0) return start_failed(errno);
  void* view = ::mmap(nullptr, wire::kSharedBytes, PROT_READ, MAP_SHARED, memory.get(), 0);
  if (view == MAP_FAILED) return start_failed(errno);
  buffer_.reset(static_cast<const char*>(view));
  if (!lift(child) || !lift(memory)) return start_failed(errno);
  pid_t pid = 0;
  if (const int rc = spawn_helper(child.get(), memory.get(), pid); rc != 0) return start_failed(rc);
  process_ = std::make_shared<Process>(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  socket_.emplace(ex);
  socket_->assign(asio::local::stream_protocol(), parent.release());
  return Done{};
}

SmbClientError SmbClient::broke() {
  if (!broken_) broken_ = SmbClientError{SmbClientError::Kind::Ended, 0};
  if (process_) process_->kill();
  return *broken_;
}

SmbClient::Reply<SmbClient::Done> SmbClient::post(const asio::any_io_executor& ex, wire::Op op,
                                                  std::string_view body) {
  if (auto started = ensure_started(ex); !started) return fail(started.error());
  // Written at once: requests are a few bytes, at most three are ever unanswered and the
  // helper takes each before it answers, so the socket always has room; a wait on the
  // runtime would only add a hop.
  const std::string request = wire::request(op, body);
  std::error_code ec;
  asio::write(*socket_, asio::buffer(request), ec);
  if (ec) return fail(broke());
  return Done{};
}

asio::awaitable<bool> SmbClient::fill_inbox(std::size_t n) {
  char buf[4096];
  while (inbox_.size() < n) {
    std::error_code ec;
    const std::size_t got =
        co_await socket_->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation means the caller abandoned the work: unwind, and the helper dies with us.
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) {
      broke();
      co_return false;
    }
    inbox_.append(buf, got);
  }
  co_return true;
}

asio::awaitable<SmbClient::Reply<std::string>> SmbClient::reply() {
  // With reads queued, replies may arrive back to back: what is read beyond one stays in the inbox.
  if (!co_await fill_inbox(wire::kReplyHeader)) co_return fail(*broken_);
  const auto status = static_cast<wire::Status>(inbox_[0]);
  std::uint32_t len = 0;
  std::memcpy(&len, inbox_.data() + 1, sizeof len);
  if (len > wire::kMaxRequestBody || (status == wire::Status::Errno && len != sizeof(std::int32_t))) {
    co_return fail(broke());
  }
  if (!co_await fill_inbox(wire::kReplyHeader + len)) co_return fail(*broken_);
  std::string body = inbox_.substr(wire::kReplyHeader, len);
  inbox_.erase(0, wire::kReplyHeader + len);
  if (status == wire::Status::Ok) co_return body;
  std::string_view view = body;
  std::int32_t e = EIO;
  wire::take(view, e);
  co_return fail(SmbClientError{SmbClientError::Kind::Errno, e});
}

asio::awaitable<SmbClient::Reply<std::string>> SmbClient::call(wire::Op op, std::string_view body) {
  // Replies come in the order of the requests: reads still queued (left behind by a failed
  // read) are answered first.
  while (!reads_.empty()) {
    if (auto r = co_await finish_read(); !r || !*r) co_return fail(r ? broke() : r.error());
  }
  if (auto sent = post(co_await asio::this_coro::executor, op, body); !sent) co_return fail(sent.error());
  co_return co_await reply();
}

asio::awaitable<SmbClient::Reply<SmbClient::Done>> SmbClient::connect(std::string_view share_url,
                                                                      std::string_view workgroup,
                                                                      std::string_view user,
                                                                      std::string_view password) {
  // A new attempt may replace a helper that ended; its context held nothing worth keeping.
  if (broken_ && broken_->kind == SmbClientError::Kind::Ended) {
    reap();
    broken_.reset();
  }
  std::string body;
  for (auto s : {share_url, workgroup, user, password}) wire::put_text(body, s);
  auto r = co_await call(wire::Op::Connect, body);
  if (!r) co_return fail(r.error());
  co_return Done{};
}

asio::awaitable<SmbClient::Reply<OpenedFile>> SmbClient::open(std::string_view url) {
  std::string body;
  wire::put_text(body, url);
  auto r = co_await call(wire::Op::Open, body);
  if (!r) co_return fail(r.error());
  std::string_view in = *r;
  OpenedFile f;
  std::uint8_t regular = 0;
  if (!wire::take(in, f.size) || !wire::take(in, regular)) co_return fail(broke());
  f.regular = regular != 0;
  co_return f;
}

asio::awaitable<SmbClient::Reply<RemoteStat>> SmbClient::stat(std::string_view url) {
  std::string body;
  wire::put_text(body, url);
  auto r = co_await call(wire::Op::Stat, body);
  if (!r) co_return fail(r.error());
  std::string_view in = *r;
  RemoteStat st;
  if (!wire::take(in, st.size) || !wire::take(in, st.modified_ns) || !wire::take(in, st.changed_ns)) co_return fail(broke());
  co_return st;
}

asio::awaitable<SmbClient::Reply<SmbClient::Done>> SmbClient::watch(std::string_view url) {
  std::string body;
  wire::put_text(body, url);
  auto r = co_await call(wire::Op::Watch, body);
  if (!r) co_return fail(r.error());
  co_return Done{};
}

void SmbClient::arm_deadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit) {
  deadline_.emplace(ex, limit);
  deadline_->async_wait([process = process_](std::error_code ec) {
    if (!ec) process->time_out();
  });
}

SmbClient::Reply<SmbClient::Done> SmbClient::queue_read(const asio::any_io_executor& ex, std::uint64_t offset,
                                                        std::uint32_t n, std::chrono::milliseconds limit) {
  if (auto started = ensure_started(ex); !started) return fail(started.error());
  if (reads_.size() >= wire::kBufferSlots - 1) throw std::logic_error("more than two SMB reads queued");
  // Round the slots: the reads queued and the one finished last are the last three given out.
  const QueuedRead read{offset, std::min(n, wire::kBufferBytes), next_slot_, limit};
  next_slot_ = (next_slot_ + 1) % wire::kBufferSlots;
  if (reads_.empty()) arm_deadline(ex, limit);
  reads_.push_back(read);
  std::string body;
  wire::put(body, read.offset);
  wire::put(body, read.n);
  wire::put(body, static_cast<std::uint8_t>(read.slot));
  return post(ex, wire::Op::Read, body);
}

asio::awaitable<SmbClient::Reply<std::optional<ReadChunk>>> SmbClient::finish_read() {
  if (reads_.empty()) throw std::logic_error("no SMB read queued");
  const auto ex = co_await asio::this_coro::executor;
  auto r = co_await reply();
  const QueuedRead read = reads_.front();
  reads_.pop_front();
  if (deadline_) deadline_->cancel();
  // A reply that arrived whole counts, even when the deadline passed in the same moment.
  if (r) {
    std::string_view in = *r;
    std::uint32_t got = 0;
    std::uint8_t watched = 0;
    WatchedLook look;
    std::int32_t err = 0;
    if (!wire::take(in, got) || got > read.n || !wire::take(in, watched) || !wire::take(in, look.size) ||
        !wire::take(in, err) || watched > static_cast<std::uint8_t>(wire::Watched::NotThere)) {
      co_return fail(broke());
    }
    look.there = watched == static_cast<std::uint8_t>(wire::Watched::There);
    look.err = err;
    // The helper is now on the next read: its time runs from here.
    if (!reads_.empty()) arm_deadline(ex, reads_.front().limit);
    co_return std::optional<ReadChunk>(ReadChunk{read.offset, read.n,
                                                 std::string_view(buffer_.get() + read.slot * wire::kBufferBytes, got),
                                                 watched ? std::optional(look) : std::nullopt});
  }
  if (process_ && process_->timed_out) co_return std::optional<ReadChunk>();
  co_return fail(r.error());
}

asio::awaitable<SmbClient::Reply<SmbClient::Done>> SmbClient::close() {
  auto r = co_await call(wire::Op::Close, {});
  if (!r) co_return fail(r.error());
  co_return Done{};
}

}  // namespace shelvix
