// The Kobo SSH link: a connection to port 22 of a numeric device address whose host key is
// checked, logged in as root, with one shell in which steps run their commands up to an end
// marker. Every failure comes back as a CommandOutput.
//
// libssh runs non-blocking on a thread of the step's own (its agent and key work may block),
// with every wait bounded by the step's deadlines; the runtime's workers only await the
// result, so a device that stalls at any step holds none of them, and the thread ends by the
// last deadline. Borrows the data folder (host keys) and the runtime.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kobo/ssh/shell_command.h"
#include "kobo/ssh/ssh_types.h"

namespace shelvix {

// Larger time-outs are taken as one day, which the clock's arithmetic can hold.
inline constexpr std::uint64_t kMaxTimeoutSecs = 24 * 60 * 60;

// What one step may print before it is stopped: a listing of a 100,000-book device is about
// 10 MB. Past it the step ends with kExitLinkFailed and the output is dropped.
inline constexpr std::uint64_t kMaxCommandOutputBytes = 64ull << 20;

struct SshLimits {
  // From the start of the step until the shell is requested: connect, host key, login, channel.
  std::chrono::milliseconds setup;
  // From the start of the commands until the marker.
  std::chrono::milliseconds commands;
};

// N + 5 s for the setup and N + 10 s for the commands.
SshLimits ssh_limits(std::uint64_t timeout_secs);

// The steps of one conversation with a device (an open, a copy) share one connection and one
// shell; each step keeps its own commands, time-out and result. The connection is made by the
// first step and made again by the step after one that left it unusable (a time-out, a broken
// link, a failed login); it closes with the object. One step at a time.
class KoboLink {
 public:
  KoboLink(std::string ip, SshAuth auth);
  KoboLink(KoboLink&&) noexcept;
  KoboLink& operator=(KoboLink&&) noexcept;
  ~KoboLink();

  const std::string& ip() const;

  // Runs `commands` in this order in the shell; the status is the last command's, see
  // CommandOutput for the link's own.
  // Commands are built by shell_command.h, so no outside text becomes shell syntax.
  asio::awaitable<CommandOutput> run(std::vector<ShellCommand> commands, SshLimits limits);
  asio::awaitable<CommandOutput> run(std::vector<ShellCommand> commands, std::uint64_t timeout_secs);
  asio::awaitable<CommandOutput> run(ShellCommand command, std::uint64_t timeout_secs);
  asio::awaitable<CommandOutput> run(ShellCode command, std::uint64_t timeout_secs);

  // Runs `command` (one shell command line) on a channel of its own whose standard input is
  // `input` and then its end: data never reaches a shell that reads commands, so nothing in it
  // can run, however the command ends. Output and status as for run(). `input` must outlive
  // the awaited step. `progressed`, when given, is shown the output each time more arrives;
  // when it answers true the step's time-out starts again (a long transfer confirmed piece by
  // piece). It runs on the step's thread.
  using Progress = std::function<bool(std::string_view output)>;
  asio::awaitable<CommandOutput> run_with_input(ShellCommand command, std::string_view input,
                                                std::uint64_t timeout_secs, Progress progressed = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One step on a connection of its own, released when it ends. The commands are run as they are
// given (see command_as_given).
asio::awaitable<CommandOutput> ssh_run_commands(std::string ip, SshAuth auth, std::vector<std::string> commands,
                                                std::uint64_t timeout_secs);
asio::awaitable<CommandOutput> ssh_run_commands(std::string ip, SshAuth auth, std::vector<std::string> commands,
                                                SshLimits limits);
asio::awaitable<CommandOutput> ssh_run_command(std::string ip, SshAuth auth, std::string command,
                                               std::uint64_t timeout_secs);

// Milliseconds that every connection adds for connecting (the address check included) and its
// login, and every step for its commands; of those, the time from the end of a step's input to
// its answer (the device at work, and one round trip). Process-wide; a book copy resets them
// when it starts.
struct SshPhaseTimes {
  std::uint64_t conn_ms = 0, auth_ms = 0, xfer_ms = 0, device_ms = 0;
};
SshPhaseTimes ssh_phase_times();
void reset_ssh_phase_times();

}  // namespace shelvix
