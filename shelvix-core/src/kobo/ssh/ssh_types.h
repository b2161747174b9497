// The values every Kobo SSH call takes and gives: the credentials of one request and the
// result of running commands on the device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace shelvix {

// A device password; never printed, logged or stored.
struct SshPassword {
  std::string text;
};

struct SshKeyFile {
  std::filesystem::path path;
};

// Exactly one of a (non-empty) password or a key file; the user is always root.
using SshAuth = std::variant<SshPassword, SshKeyFile>;

// What a call printed and its status: the last command's exit status, 124 after the command
// deadline, 255 for a failed login, -1 for a link that failed or broke (output says why), -2
// for a shell on the device that ended before its commands did (output: what it printed).
struct CommandOutput {
  std::string output;
  std::int32_t code = 0;

  bool operator==(const CommandOutput&) const = default;
};

inline constexpr std::int32_t kExitTimedOut = 124;
inline constexpr std::int32_t kExitLoginFailed = 255;
inline constexpr std::int32_t kExitLinkFailed = -1;
inline constexpr std::int32_t kExitShellEnded = -2;

}  // namespace shelvix
