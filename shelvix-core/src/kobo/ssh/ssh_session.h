// The Kobo SSH link: each call opens one SSH connection to port 22 of a numeric device address,
// checks the device's host key, logs in as root, runs its commands in one shell up to an end
// marker and closes the connection. Every failure comes back as a CommandOutput.
//
// libssh runs non-blocking on a thread of the call's own (its agent and key work may block),
// with every wait bounded by the call's deadlines; the runtime's workers only await the
// result, so a device that stalls at any step holds none of them, and the thread ends by the
// last deadline. Borrows the data folder (host keys) and the runtime.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kobo/ssh/ssh_types.h"

namespace shelvix {

// Larger time-outs are taken as one day, which the clock's arithmetic can hold.
inline constexpr std::uint64_t kMaxTimeoutSecs = 24 * 60 * 60;

// What one call may print before it is stopped: a listing of a 100,000-book device is about
// 10 MB. Past it the call ends with kExitLinkFailed and the output is dropped.
inline constexpr std::uint64_t kMaxCommandOutputBytes = 64ull << 20;

struct SshLimits {
  // From the start of the call until the shell is requested: connect, host key, login, channel.
  std::chrono::milliseconds setup;
  // From the start of the commands until the marker.
  std::chrono::milliseconds commands;
};

// N + 5 s for the setup and N + 10 s for the commands.
SshLimits ssh_limits(std::uint64_t timeout_secs);

// Runs `commands` in this order in one shell of the device at `ip` (exactly as the request gave
// it). The status is the last command's; see CommandOutput for the link's own.
asio::awaitable<CommandOutput> ssh_run_commands(std::string ip, SshAuth auth, std::vector<std::string> commands,
                                                std::uint64_t timeout_secs);
asio::awaitable<CommandOutput> ssh_run_commands(std::string ip, SshAuth auth, std::vector<std::string> commands,
                                                SshLimits limits);
asio::awaitable<CommandOutput> ssh_run_command(std::string ip, SshAuth auth, std::string command,
                                               std::uint64_t timeout_secs);

// Milliseconds that every connected call adds: connecting (the address check included), the
// login, and everything after it. Process-wide; a book copy resets them when it starts.
struct SshPhaseTimes {
  std::uint64_t conn_ms = 0, auth_ms = 0, xfer_ms = 0;
};
SshPhaseTimes ssh_phase_times();
void reset_ssh_phase_times();

}  // namespace shelvix
