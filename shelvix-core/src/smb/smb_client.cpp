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
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace shelvix {

// The helper's pid and a pidfd for it: signals go through the pidfd, so a late time-out can
// never reach another process that was given the same pid.
struct SmbClient::Process {
  pid_t pid;
  int pidfd;
  std::atomic<bool> timed_out{false};

  Process(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ~Process() { ::close(pidfd); }
  void kill() { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }
  void time_out() {
    timed_out = true;
    kill();
  }
};

namespace {

int close_on_error(int fd, int e) {
  ::close(fd);
  return e;
}

// 0 or an errno. `child` becomes the helper's kHelperFd; stdin, stdout (where the client
// library may print) and stderr go to /dev/null.
int spawn_helper(int child, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_adddup2(&actions, child, wire::kHelperFd);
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

SmbClient::~SmbClient() { reap(); }

void SmbClient::reap() {
  if (!process_) return;
  process_->kill();
  while (::waitpid(process_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  process_.reset();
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
  int parent = sv[0], child = sv[1];
  // A dup2 onto the same number would keep close-on-exec set.
  if (child == wire::kHelperFd) {
    const int moved = ::fcntl(child, F_DUPFD_CLOEXEC, wire::kHelperFd + 1);
    ::close(child);
    if (moved < 0) return start_failed(close_on_error(parent, errno));
    child = moved;
  }
  pid_t pid = 0;
  const int rc = spawn_helper(child, pid);
  ::close(child);
  if (rc != 0) return start_failed(close_on_error(parent, rc));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return start_failed(close_on_error(parent, e));
  }
  process_ = std::make_shared<Process>(pid, pidfd);
  socket_.emplace(ex);
  socket_->assign(asio::local::stream_protocol(), parent);
  return Done{};
}

SmbClientError SmbClient::broke() {
  if (!broken_) broken_ = SmbClientError{SmbClientError::Kind::Ended, 0};
  if (process_) process_->kill();
  return *broken_;
}

SmbClientError SmbClient::errno_of(std::string_view body) {
  std::int32_t e = EIO;
  wire::take(body, e);
  return SmbClientError{SmbClientError::Kind::Errno, e};
}

asio::awaitable<SmbClient::Reply<SmbClient::Header>> SmbClient::send(wire::Op op, std::string_view body) {
  if (auto started = ensure_started(co_await asio::this_coro::executor); !started) co_return fail(started.error());
  const std::string request = wire::request(op, body);
  std::error_code ec;
  co_await asio::async_write(*socket_, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  char header[wire::kReplyHeader];
  if (ec || !co_await receive(header, sizeof header)) co_return fail(broke());
  Header h{static_cast<wire::Status>(header[0]), 0};
  std::memcpy(&h.len, header + 1, sizeof h.len);
  if (h.status == wire::Status::Errno && h.len != sizeof(std::int32_t)) co_return fail(broke());
  co_return h;
}

asio::awaitable<bool> SmbClient::receive(char* dest, std::size_t n) {
  std::error_code ec;
  co_await asio::async_read(*socket_, asio::buffer(dest, n), asio::redirect_error(asio::use_awaitable, ec));
  // Cancellation means the caller abandoned the work: unwind, and the helper dies with us.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) broke();
  co_return !ec;
}

asio::awaitable<SmbClient::Reply<std::string>> SmbClient::call(wire::Op op, std::string_view body) {
  auto h = co_await send(op, body);
  if (!h) co_return fail(h.error());
  if (h->len > wire::kMaxRequestBody) co_return fail(broke());
  std::string out(h->len, '\0');
  if (!co_await receive(out.data(), out.size())) co_return fail(*broken_);
  if (h->status != wire::Status::Ok) co_return fail(errno_of(out));
  co_return out;
}

asio::awaitable<SmbClient::Reply<SmbClient::Done>> SmbClient::connect(std::string_view share_url,
                                                                      std::string_view workgroup,
                                                                      std::string_view user,
                                                                      std::string_view password) {
  // A new attempt may replace a helper that ended; its context held nothing worth keeping.
  if (broken_ && broken_->kind == SmbClientError::Kind::Ended) {
    reap();
    socket_.reset();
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

asio::awaitable<SmbClient::Reply<std::optional<std::uint32_t>>> SmbClient::read(std::uint64_t offset, char* dest,
                                                                                std::uint32_t n,
                                                                                std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  if (auto started = ensure_started(ex); !started) co_return fail(started.error());
  asio::steady_timer deadline(ex, limit);
  deadline.async_wait([process = process_](std::error_code ec) {
    if (!ec) process->time_out();
  });
  std::string body;
  wire::put(body, offset);
  wire::put(body, n);
  auto h = co_await send(wire::Op::Read, body);
  bool whole = false;
  std::int32_t e = 0;
  if (h && h->status == wire::Status::Ok && h->len <= n) {
    whole = co_await receive(dest, h->len);
  } else if (h && h->status == wire::Status::Errno) {
    whole = co_await receive(reinterpret_cast<char*>(&e), sizeof e);
  } else if (h) {
    broke();
  }
  deadline.cancel();
  // A reply that arrived whole counts, even when the deadline passed in the same moment.
  if (whole && h->status == wire::Status::Errno) co_return fail(SmbClientError{SmbClientError::Kind::Errno, e});
  if (whole) co_return std::optional<std::uint32_t>(h->len);
  if (process_ && process_->timed_out) co_return std::optional<std::uint32_t>();
  co_return fail(*broken_);
}

asio::awaitable<SmbClient::Reply<SmbClient::Done>> SmbClient::close() {
  auto r = co_await call(wire::Op::Close, {});
  if (!r) co_return fail(r.error());
  co_return Done{};
}

}  // namespace shelvix
