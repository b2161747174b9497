#include "kobo/ssh/ssh_session.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/blocking.h"
#include "base/result.h"
#include "kobo/ssh/exit_marker.h"
#include "kobo/ssh/host_keys.h"
#include "kobo/ssh/ssh_link.h"
#include "kobo/ssh/ssh_login.h"

namespace shelvix {
namespace {

std::atomic<std::uint64_t> conn_ms{0}, auth_ms{0}, xfer_ms{0}, device_ms{0};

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

// One step's traffic on one channel: its input written as the channel's window allows while
// its standard output is collected, until the end marker's line has ended, the deadline passes
// or a write fails. Channel data reaches the scanner through libssh's callbacks while libssh
// processes packets, so nothing waits unread in its buffers while this side waits for the
// socket; standard error is taken and dropped, which keeps the channel's window open.
class ChannelRun {
  static constexpr std::chrono::seconds kShellOutputGrace{1};

 public:
  // `one_command`: the channel runs a single command, so a channel that ends without the
  // marker ends the step at once, as a link that failed. A shell that has gone (killed, or an
  // "exit") ends the step at once too, as kExitShellEnded: the device answered, and said so.
  ChannelRun(SshLink& link, ssh_channel channel, std::string_view ip, ssh_key accepted_key, std::string marker,
             bool one_command)
      : link_(link),
        channel_(channel),
        ip_(ip),
        accepted_key_(accepted_key),
        scanner_(std::move(marker)),
        one_command_(one_command) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                                          void* self) -> int {
      if (!is_stderr) static_cast<ChannelRun*>(self)->take(std::string_view(static_cast<char*>(data), len));
      return static_cast<int>(len);
    };
    callbacks_.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ChannelRun*>(self)->ended_ = true;
    };
    callbacks_.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ChannelRun*>(self)->ended_ = true;
      static_cast<ChannelRun*>(self)->done_ = true;
    };
    callbacks_.channel_exit_status_function = [](ssh_session, ssh_channel, int, void* self) {
      static_cast<ChannelRun*>(self)->done_ = true;
    };
    callbacks_.channel_exit_signal_function = [](ssh_session, ssh_channel, const char*, int, const char*, const char*,
                                                 void* self) { static_cast<ChannelRun*>(self)->done_ = true; };
    ssh_set_channel_callbacks(channel_, &callbacks_);
  }
  ~ChannelRun() { ssh_remove_channel_callbacks(channel_, &callbacks_); }
  ChannelRun(const ChannelRun&) = delete;
  ChannelRun& operator=(const ChannelRun&) = delete;

  // Writes `input` (then the channel's end of file, with `eof_after`) while collecting, for at
  // most `limit`, which starts again each time `progressed` says so.
  CommandOutput run(std::string_view input, bool eof_after, Deadline deadline, std::chrono::milliseconds limit = {},
                    const KoboLink::Progress& progressed = {}) {
    std::size_t written = 0;
    std::size_t shown = 0;  // output bytes `progressed` has seen
    bool eof_sent = !eof_after;
    for (;;) {
      // Looked at on every round (the wait below returns at once while data keeps arriving), and
      // judged only once what has arrived is read: a desktop that slept past the deadline (a
      // closed lid) finds the answer that came in time waiting on the connection.
      const bool late = MonoClock::now() >= deadline;
      const std::uint64_t received_before = received_;
      // Input the command has not read by its end is not sent: the channel is going.
      const bool writing = !late && !scanner_.result() && !ended_;
      while (writing && written < input.size() && !write_pending()) {
        const std::size_t piece = std::min<std::size_t>(input.size() - written, 1 << 20);
        const int n = ssh_channel_write(channel_, input.data() + written, static_cast<std::uint32_t>(piece));
        if (n == SSH_ERROR) return link_failed("ssh write failed");
        if (n == 0) break;  // the window is closed
        written += static_cast<std::size_t>(n);
      }
      if (writing && !eof_sent && written == input.size()) {
        if (ssh_channel_send_eof(channel_) == SSH_ERROR) return link_failed("ssh write failed");
        eof_sent = true;
      }
      if (!input_sent_ && written == input.size() && !write_pending()) {
        input_sent_ = true;
        input_sent_at_ = MonoClock::now();
      }
      if (one_command_ && ended_) {
        // libssh's channel poll reads nothing more after the channel's end of file; this waits
        // for what is left, the exit status and the close, without blocking.
        if (ssh_channel_get_exit_status(channel_) == SSH_ERROR) done_ = true;
      } else {
        const int polled = ssh_channel_poll(channel_, 0);  // runs the callbacks for what has arrived
        if (polled == SSH_ERROR || polled == SSH_EOF) ended_ = true;
        if (polled == SSH_ERROR) link_lost_ = true;
      }
      if (overflowed_) {
        return link_failed("command output over " + std::to_string(kMaxCommandOutputBytes >> 20) + " MiB: stopped");
      }
      if (progressed && scanner_.received().size() != shown) {
        shown = scanner_.received().size();
        if (progressed(scanner_.received())) deadline = MonoClock::now() + limit;
      }
      if (ended_) scanner_.finish();
      // A command's channel is closed only once the device has seen the command end: Dropbear,
      // given the close first, can end the next channel it opens instead.
      if (scanner_.result() && (!one_command_ || done_)) {
        if (input_sent_) add_elapsed_ms(device_ms, input_sent_at_);
        return *scanner_.result();
      }
      if (late && MonoClock::now() >= deadline && received_ == received_before) {
        return scanner_.result() ? *scanner_.result() : timed_out();
      }
      if (auto refusal = host_key_changed()) return link_failed(*refusal);
      if (ended_ && !scanner_.result() && one_command_) return link_failed(scanner_.collected());
      if (!one_command_ && !scanner_.result() && (ended_ || done_)) {
        // The link itself gone ends it just as the shell's end would: it is told as a link.
        if (link_lost_ || ssh_is_connected(link_.session()) == 0) {
          return link_failed(std::string("ssh connection lost: ") + ssh_get_error(link_.session()));
        }
        // A shell that has gone prints no marker any more. Its end of output may come after its
        // exit status (a job of its may hold its output a moment): a moment for what is left.
        if (!shell_gone_at_) shell_gone_at_ = MonoClock::now();
        if (ended_ || MonoClock::now() - *shell_gone_at_ >= kShellOutputGrace) {
          return {scanner_.collected(), kExitShellEnded};
        }
      }
      // The poll may have taken the device's window adjust: with input left, an open window and
      // nothing held back by libssh, no socket event is due, so write on at once.
      if (writing && written < input.size() && ssh_channel_window_size(channel_) > 0 && !write_pending()) continue;
      const Deadline wake = shell_gone_at_ ? std::min(deadline, *shell_gone_at_ + kShellOutputGrace) : deadline;
      if (!late) link_.wait(wake);
    }
  }

 private:
  bool write_pending() const { return (ssh_get_poll_flags(link_.session()) & SSH_WRITE_PENDING) != 0; }
  CommandOutput timed_out() const { return {scanner_.timed_out_output(), kExitTimedOut}; }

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
  bool one_command_;
  bool ended_ = false;  // end of file or close
  bool done_ = false;   // the device's exit status or close
  bool link_lost_ = false;  // the session failed under the channel
  std::optional<MonoClock::time_point> shell_gone_at_;  // a shell's exit status, before its output ended
  bool input_sent_ = false;
  MonoClock::time_point input_sent_at_;
  std::uint64_t received_ = 0;
  bool overflowed_ = false;
  ssh_channel_callbacks_struct callbacks_{};
};

// One logged-in connection and its shell. The shell's channel is freed with the session, which
// sends nothing of its own for it; a command's channel is closed when its step ends.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>, CommandOutput> open(const DeviceAddress& address, const std::string& ip,
                                                                 const SshAuth& auth, SshLimits limits,
                                                                 MonoClock::time_point start) {
    const Deadline setup = start + limits.setup;
    SshLink::Failure failure;
    auto link = SshLink::open(address, setup, failure);
    if (!link) return fail(failure.timed_out ? setup_timed_out() : link_failed("ssh connect failed: " + failure.text));
    ssh_session session = link->session();

    const auto connected = link->drive([&] { return ssh_connect(session); }, SSH_AGAIN, setup);
    if (!connected) return fail(setup_timed_out());
    if (*connected != SSH_OK) return fail(link_failed(std::string("ssh connect failed: ") + ssh_get_error(session)));
    OwnedKey key = server_key(session);
    if (!key) return fail(link_failed(std::string("ssh connect failed: ") + ssh_get_error(session)));
    if (auto refusal = refuse_host_key(ip, key.get())) return fail(link_failed("ssh connect failed: " + *refusal));

    const auto login_start = MonoClock::now();
    add_elapsed_ms(conn_ms, start);
    const LoginOutcome login = ssh_login(*link, ip, auth, setup);
    add_elapsed_ms(auth_ms, login_start);
    if (login.kind == LoginOutcome::Kind::TimedOut) return fail(setup_timed_out());
    if (login.kind == LoginOutcome::Kind::Refused) {
      return fail(CommandOutput{"SSH auth failed for " + ip + " (" + login.detail + ") — check Settings → Kobo.",
                                kExitLoginFailed});
    }

    const auto phase_start = MonoClock::now();
    auto connection = std::unique_ptr<Connection>(new Connection(std::move(*link), std::move(key), ip));
    auto shell = connection->open_channel(setup);
    if (shell) {
      // Sent without waiting for the answer: a refused shell simply never prints the marker.
      if (ssh_channel_request_shell(*shell) == SSH_ERROR) shell = fail(link_failed("ssh shell refused"));
    }
    add_elapsed_ms(xfer_ms, phase_start);
    if (!shell) return fail(std::move(shell.error()));
    connection->shell_ = *shell;
    return connection;
  }

  CommandOutput shell(const std::vector<std::string>& commands, std::chrono::milliseconds limit) {
    const auto phase_start = MonoClock::now();
    const std::string marker = next_exit_marker();
    std::string input;
    for (const auto& command : commands) input.append(command).append("\n");
    input.append(exit_marker_line(marker)).append("\n");
    CommandOutput out = ChannelRun(link_, shell_, ip_, key_.get(), marker, false).run(input, false, phase_start + limit);
    add_elapsed_ms(xfer_ms, phase_start);
    return out;
  }

  CommandOutput exec(const std::string& command, std::string_view input, std::chrono::milliseconds limit,
                     const KoboLink::Progress& progressed) {
    const auto phase_start = MonoClock::now();
    const Deadline deadline = phase_start + limit;
    CommandOutput out = [&] {
      auto channel = open_channel(deadline);
      if (!channel) return std::move(channel.error());
      const std::string marker = next_exit_marker();
      const std::string line = command + "\n" + exit_marker_line(marker);
      CommandOutput result;
      {
        // Before the request: its answer may come with the command's first output.
        ChannelRun run(link_, *channel, ip_, key_.get(), marker, true);
        const auto requested = link_.drive([&] { return ssh_channel_request_exec(*channel, line.c_str()); }, SSH_AGAIN, deadline);
        if (!requested) {
          result = {"\n(timed out)", kExitTimedOut};
        } else if (*requested != SSH_OK) {
          result = link_failed(std::string("ssh exec refused: ") + ssh_get_error(link_.session()));
        } else {
          result = run.run(input, true, deadline, limit, progressed);
        }
      }
      // The device has reported the command's end by now (or the step failed); its own close
      // is not waited for.
      ssh_channel_close(*channel);
      ssh_channel_free(*channel);
      return result;
    }();
    add_elapsed_ms(xfer_ms, phase_start);
    return out;
  }

 private:
  Connection(SshLink link, OwnedKey key, std::string ip) : link_(std::move(link)), key_(std::move(key)), ip_(std::move(ip)) {}

  Result<ssh_channel, CommandOutput> open_channel(Deadline deadline) {
    ssh_session session = link_.session();
    ssh_channel channel = ssh_channel_new(session);
    if (!channel) return fail(link_failed(std::string("ssh channel failed: ") + ssh_get_error(session)));
    const auto opened = link_.drive([&] { return ssh_channel_open_session(channel); }, SSH_AGAIN, deadline);
    if (!opened) return fail(setup_timed_out());
    if (*opened != SSH_OK) return fail(link_failed(std::string("ssh channel failed: ") + ssh_get_error(session)));
    return channel;
  }

  SshLink link_;
  OwnedKey key_;
  std::string ip_;
  ssh_channel shell_ = nullptr;
};

// A step that leaves the shell in an unknown state (still running, gone, or the link broken)
// leaves the connection unusable for the next one.
bool leaves_connection_usable(const CommandOutput& out) {
  return out.code != kExitTimedOut && out.code != kExitLinkFailed && out.code != kExitShellEnded;
}

}  // namespace

struct KoboLink::State {
  std::string ip;
  SshAuth auth;
  std::unique_ptr<Connection> connection;

  template <class Step>
  CommandOutput step(const DeviceAddress& address, SshLimits limits, MonoClock::time_point start, Step&& body) {
    if (!connection) {
      auto opened = Connection::open(address, ip, auth, limits, start);
      if (!opened) return std::move(opened.error());
      connection = std::move(*opened);
    }
    CommandOutput out = body(*connection);
    if (!leaves_connection_usable(out)) connection.reset();
    return out;
  }
};

SshLimits ssh_limits(std::uint64_t timeout_secs) {
  const auto n = std::chrono::seconds(std::min(timeout_secs, kMaxTimeoutSecs));
  return {n + std::chrono::seconds(5), n + std::chrono::seconds(10)};
}

KoboLink::KoboLink(std::string ip, SshAuth auth) : state_(std::make_shared<State>()) {
  state_->ip = std::move(ip);
  state_->auth = std::move(auth);
}
KoboLink::KoboLink(KoboLink&&) noexcept = default;
KoboLink& KoboLink::operator=(KoboLink&&) noexcept = default;
KoboLink::~KoboLink() = default;

const std::string& KoboLink::ip() const { return state_->ip; }

asio::awaitable<CommandOutput> KoboLink::run(std::vector<ShellCommand> built, SshLimits limits) {
  const auto start = MonoClock::now();
  auto address = parse_device_address(state_->ip);
  if (!address) co_return link_failed("bad kobo ip: " + state_->ip);
  std::vector<std::string> commands;
  for (ShellCommand& command : built) commands.push_back(std::move(command).text());
  // The thread holds the state, so a step outlives an abandoned caller safely.
  auto work = [state = state_, address = std::move(*address), commands = std::move(commands), limits, start] {
    return state->step(address, limits, start, [&](Connection& c) { return c.shell(commands, limits.commands); });
  };
  // Named before it is awaited: GCC 12 destroys temporaries inside a co_await twice.
  auto running = on_own_thread(std::move(work));
  co_return co_await std::move(running);
}

asio::awaitable<CommandOutput> KoboLink::run(std::vector<ShellCommand> commands, std::uint64_t timeout_secs) {
  return run(std::move(commands), ssh_limits(timeout_secs));
}

asio::awaitable<CommandOutput> KoboLink::run(ShellCommand command, std::uint64_t timeout_secs) {
  std::vector<ShellCommand> commands;
  commands.push_back(std::move(command));
  return run(std::move(commands), ssh_limits(timeout_secs));
}

asio::awaitable<CommandOutput> KoboLink::run(ShellCode command, std::uint64_t timeout_secs) {
  return run(shell_code(command), timeout_secs);
}

asio::awaitable<CommandOutput> KoboLink::run_with_input(ShellCommand built, std::string_view input,
                                                        std::uint64_t timeout_secs, Progress progressed) {
  const auto start = MonoClock::now();
  const SshLimits limits = ssh_limits(timeout_secs);
  auto address = parse_device_address(state_->ip);
  if (!address) co_return link_failed("bad kobo ip: " + state_->ip);
  auto work = [state = state_, address = std::move(*address), command = std::move(built).text(), input, limits, start,
               progressed = std::move(progressed)] {
    return state->step(address, limits, start,
                       [&](Connection& c) { return c.exec(command, input, limits.commands, progressed); });
  };
  auto running = on_own_thread(std::move(work));
  co_return co_await std::move(running);
}

asio::awaitable<CommandOutput> ssh_run_commands(std::string ip, SshAuth auth, std::vector<std::string> commands,
                                                SshLimits limits) {
  KoboLink link(std::move(ip), std::move(auth));
  std::vector<ShellCommand> given;
  for (std::string& command : commands) given.push_back(command_as_given(std::move(command)));
  auto running = link.run(std::move(given), limits);
  co_return co_await std::move(running);
}

asio::awaitable<CommandOutput> ssh_run_commands(std::string ip, SshAuth auth, std::vector<std::string> commands,
                                                std::uint64_t timeout_secs) {
  return ssh_run_commands(std::move(ip), std::move(auth), std::move(commands), ssh_limits(timeout_secs));
}

asio::awaitable<CommandOutput> ssh_run_command(std::string ip, SshAuth auth, std::string command,
                                               std::uint64_t timeout_secs) {
  return ssh_run_commands(std::move(ip), std::move(auth), std::vector<std::string>{std::move(command)}, timeout_secs);
}

SshPhaseTimes ssh_phase_times() { return {conn_ms.load(), auth_ms.load(), xfer_ms.load(), device_ms.load()}; }

void reset_ssh_phase_times() {
  conn_ms = 0;
  auth_ms = 0;
  xfer_ms = 0;
  device_ms = 0;
}

}  // namespace shelvix
