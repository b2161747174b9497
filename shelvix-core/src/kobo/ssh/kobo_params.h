// The keys of a Kobo request (KoboParams) that reach the SSH link: the address, the credentials
// and a command's time limit. A key that is absent or of another JSON type counts as its
// default, and a request that is not an object has no keys. Borrows the default key path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "kobo/ssh/ssh_types.h"

namespace shelvix {

inline constexpr std::uint64_t kDefaultKoboTimeoutSecs = 10;

// "ip" exactly as given, surrounding white space included; nothing when it is missing, not a
// string, or only white space.
std::optional<std::string> kobo_ip(const Json& params);

// A non-empty "password"; else a non-empty "key_file", used as it is; else the default key path.
SshAuth kobo_auth(const Json& params);

// "timeout_secs" when it is a non-negative JSON integer, else 10.
std::uint64_t kobo_timeout_secs(const Json& params);

}  // namespace shelvix
