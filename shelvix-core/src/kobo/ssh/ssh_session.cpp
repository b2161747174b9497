#include "kobo/ssh/ssh_session.h"

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "kobo/ssh/exit_marker.h"
#include "kobo/ssh/host_keys.h"
#include "kobo/ssh/ssh_link.h"
#include "kobo/ssh/ssh_login.h"

namespace shelvix {
namespace {

std::atomic<std::uint64_t> conn_ms{0}, auth_ms{0}, xfer_ms{0};

void add_elapsed_ms(std::atomic<std::uint64_t>& counter, MonoClock::time_point since) {
  counter.fetch_add(ms_since(since), std::memory_order_relaxed);
}

CommandOutput link_failed(std::string text) { return {std::move(text), kExitLinkFailed}; }
CommandOutput setup_timed_out() { return link_failed("ssh connect timed out"); }

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using OwnedKey = std::unique_ptr<ssh_key_struct, KeyFree>;

OwnedKey server_key(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return nullptr;
  return OwnedKey(key);
}

std::optional<DeviceHostKey> describe(ssh_key key) {
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  char* b64 = nullptr;
  if (!type || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return std::nullopt;
  DeviceHostKey out{type, b64};
  ssh_string_free_char(b64);
  return out;
}

// The host-key decision for the key the device presents now.
std::optional<std::string> refuse_host_key(std::string_view ip, ssh_key key) {
  auto described = describe(key);
  if (!described) return "the device's host key cannot be read";
  return verify_device_host_key(ip, *described);
}

// The command phase on one open shell channel. Channel data reaches the scanner through
// libssh's callbacks while libssh processes packets, so nothing waits unread in its buffers
// while this side waits for the socket; standard error is taken and dropped, which keeps the
// channel's window open.
class Shell {
 public:
  Shell(SshLink& link, ssh_channel channel, std::string_view ip, ssh_key accepted_key, std::string marker)
      : link_(link), channel_(channel), ip_(ip), accepted_key_(accepted_key), scanner_(std::move(marker)) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                                          void* self) -> int {
      if (!is_stderr) static_cast<Shell*>(self)->take(std::string_view(static_cast<char*>(data), len));
      return static_cast<int>(len);
    };
    callbacks_.channel_eof_function = [](ssh_session, ssh_channel, void* self) { static_cast<Shell*>(self)->ended_ = true; };
    callbacks_.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<Shell*>(self)->ended_ = true;
    };
    ssh_set_channel_callbacks(channel_, &callbacks_);
  }
  ~Shell() { ssh_remove_channel_callbacks(channel_, &callbacks_); }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Writes the commands and the marker line while collecting standard output, until the
  // marker line has ended, the deadline passes or a write fails.
  CommandOutput run(const std::vector<std::string>& commands, std::string_view marker_line,
                    std::chrono::milliseconds limit) {
    std::string input;
    for (const auto& command : commands) input.append(command).append("\n");
    input.append(marker_line).append("\n");
    const Deadline deadline = MonoClock::now() + limit;

    std::size_t written = 0;
    for (;;) {
      // Looked at on every round: the wait below returns at once while data keeps arriving.
      if (MonoClock::now() >= deadline) return {scanner_.timed_out_output(), kExitTimedOut};
      if (written < input.size()) {
        const std::size_t piece = std::min<std::size_t>(input.size() - written, 1 << 20);
        const int n = ssh_channel_write(channel_, input.data() + written, static_cast<std::uint32_t>(piece));
        if (n == SSH_ERROR) return link_failed("ssh write failed");
        written += static_cast<std::size_t>(n);
      }
      const int polled = ssh_channel_poll(channel_, 0);  // runs the callbacks for what has arrived
      if (polled == SSH_ERROR || polled == SSH_EOF) ended_ = true;
      if (overflowed_) return link_failed("command output over " + std::to_string(kMaxCommandOutputBytes >> 20) + " MiB: stopped");
      if (ended_) scanner_.finish();
      if (scanner_.result()) return *scanner_.result();
      if (auto refusal = host_key_changed()) return link_failed(*refusal);
      // A shell that has gone (an "exit", a broken link) prints no marker any more; the call
      // still ends at its deadline, like one whose commands run too long.
      if (ended_) std::this_thread::sleep_until(deadline);
      if (ended_ || !link_.wait(deadline)) return {scanner_.timed_out_output(), kExitTimedOut};
    }
  }

 private:
  void take(std::string_view bytes) {
    if (overflowed_) return;
    received_ += bytes.size();
    if (received_ > kMaxCommandOutputBytes) {
      overflowed_ = true;
      scanner_ = ExitMarkerScanner(std::string());  // drops what was collected
      return;
    }
    scanner_.feed(bytes);
  }

  // libssh gives no word of a re-key, so the key in force is compared after each wait: a
  // device that presents another key mid-session goes through the same decision.
  std::optional<std::string> host_key_changed() const {
    OwnedKey now = server_key(link_.session());
    if (!now || ssh_key_cmp(now.get(), accepted_key_, SSH_KEY_CMP_PUBLIC) == 0) return std::nullopt;
    return refuse_host_key(ip_, now.get());
  }

  SshLink& link_;
  ssh_channel channel_;
  std::string_view ip_;
  ssh_key accepted_key_;
  ExitMarkerScanner scanner_;
  bool ended_ = false;
  std::uint64_t received_ = 0;
  bool overflowed_ = false;
  ssh_channel_callbacks_struct callbacks_{};
};

CommandOutput run_session(const DeviceAddress& address, const std::string& ip, const SshAuth& auth,
                          const std::vector<std::string>& commands, SshLimits limits, MonoClock::time_point start) {
  const Deadline setup = start + limits.setup;
  SshLink::Failure failure;
  auto link = SshLink::open(address, setup, failure);
  if (!link) return failure.timed_out ? setup_timed_out() : link_failed("ssh connect failed: " + failure.text);
  ssh_session session = link->session();

  const auto connected = link->drive([&] { return ssh_connect(session); }, SSH_AGAIN, setup);
  if (!connected) return setup_timed_out();
  if (*connected != SSH_OK) return link_failed(std::string("ssh connect failed: ") + ssh_get_error(session));
  const OwnedKey key = server_key(session);
  if (!key) return link_failed(std::string("ssh connect failed: ") + ssh_get_error(session));
  if (auto refusal = refuse_host_key(ip, key.get())) return link_failed("ssh connect failed: " + *refusal);

  const auto login_start = MonoClock::now();
  add_elapsed_ms(conn_ms, start);
  const LoginOutcome login = ssh_login(*link, ip, auth, setup);
  add_elapsed_ms(auth_ms, login_start);
  if (login.kind == LoginOutcome::Kind::TimedOut) return setup_timed_out();
  if (login.kind == LoginOutcome::Kind::Refused) {
    return {"SSH auth failed for " + ip + " (" + login.detail + ") — check Settings → Kobo.", kExitLoginFailed};
  }

  const auto phase_start = MonoClock::now();
  const CommandOutput result = [&] {
    // Freed with the session, which sends nothing of its own for it.
    ssh_channel channel = ssh_channel_new(session);
    if (!channel) return link_failed(std::string("ssh channel failed: ") + ssh_get_error(session));
    const auto opened = link->drive([&] { return ssh_channel_open_session(channel); }, SSH_AGAIN, setup);
    if (!opened) return setup_timed_out();
    if (*opened != SSH_OK) return link_failed(std::string("ssh channel failed: ") + ssh_get_error(session));
    // Sent without waiting for the answer: a refused shell simply never prints the marker.
    if (ssh_channel_request_shell(channel) == SSH_ERROR) return link_failed("ssh shell refused");
    const std::string marker = next_exit_marker();
    return Shell(*link, channel, ip, key.get(), marker).run(commands, exit_marker_line(marker), limits.commands);
  }();
  add_elapsed_ms(xfer_ms, phase_start);
  return result;
}

// Runs `work` on a thread of its own and resumes the awaiting coroutine on its executor with
// the result (or the exception).
template <class T, class Work>
asio::awaitable<T> on_own_thread(Work work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [](auto handler, Work work) {
        auto executor = asio::get_associated_executor(handler);
        std::thread([handler = std::move(handler), work = std::move(work), executor]() mutable {
          std::exception_ptr error;
          T value{};
          try {
            value = work();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
          });
        }).detach();
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace

SshLimits ssh_limits(std::uint64_t timeout_secs) {
  const auto n = std::chrono::seconds(std::min(timeout_secs, kMaxTimeoutSecs));
  return {n + std::chrono::seconds(5), n + std::chrono::seconds(10)};
}

asio::awaitable<CommandOutput> ssh_run_commands(std::string ip, SshAuth auth, std::vector<std::string> commands,
                                                SshLimits limits) {
  const auto start = MonoClock::now();
  auto address = parse_device_address(ip);
  if (!address) co_return link_failed("bad kobo ip: " + ip);
  auto session = [address = std::move(*address), ip, auth = std::move(auth), commands = std::move(commands), limits,
                  start] { return run_session(address, ip, auth, commands, limits, start); };
  co_return co_await on_own_thread<CommandOutput>(std::move(session));
}

asio::awaitable<CommandOutput> ssh_run_commands(std::string ip, SshAuth auth, std::vector<std::string> commands,
                                                std::uint64_t timeout_secs) {
  return ssh_run_commands(std::move(ip), std::move(auth), std::move(commands), ssh_limits(timeout_secs));
}

asio::awaitable<CommandOutput> ssh_run_command(std::string ip, SshAuth auth, std::string command,
                                               std::uint64_t timeout_secs) {
  return ssh_run_commands(std::move(ip), std::move(auth), std::vector<std::string>{std::move(command)}, timeout_secs);
}

SshPhaseTimes ssh_phase_times() { return {conn_ms.load(), auth_ms.load(), xfer_ms.load()}; }

void reset_ssh_phase_times() {
  conn_ms = 0;
  auth_ms = 0;
  xfer_ms = 0;
}

}  // namespace shelvix
