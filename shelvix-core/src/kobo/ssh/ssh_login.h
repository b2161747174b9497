// The login as root on a connected session: the request's key file or password, then the
// IdentityFile entries of ~/.ssh/config for the device, the SSH agent's first four identities
// and the default key files, within one budget of five authentication requests. Borrows the
// key files of ssh_keys.h and the agent relay. Internal to the SSH link.
#pragma once

#include <string>
#include <string_view>

#include "kobo/ssh/ssh_link.h"
#include "kobo/ssh/ssh_types.h"

namespace shelvix {

inline constexpr unsigned kLoginAttemptBudget = 5;
inline constexpr std::size_t kAgentIdentitiesOffered = 4;

struct LoginOutcome {
  enum class Kind { Authenticated, Refused, TimedOut } kind;
  std::string detail;  // what was tried and why it failed, when refused
};

// Every wait ends at the deadline: a device that stops answering mid-login gives TimedOut.
LoginOutcome ssh_login(SshLink& link, std::string_view address, const SshAuth& auth, Deadline deadline);

}  // namespace shelvix
