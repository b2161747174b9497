/*
 * Reads the address, credentials and time limit from a request's JSON, with a fallback for each
 * value that cannot be used.
 */
#include "kobo/ssh/kobo_params.h"

#include "kobo/ssh/ssh_keys.h"
#include "base/white_space.h"

namespace shelvix {

std::optional<std::string> kobo_ip(const Json& params) {
  const Json* ip = json_member(params, "ip");
  if (!ip || !ip->is_string()) return std::nullopt;
  auto text = ip->get<std::string>();
  // The trimmed text serves only for this test; the caller gets the original.
  if (trim_white_space(text).empty()) return std::nullopt;
  return text;
}

SshAuth kobo_auth(const Json& params) {
  if (auto password = json_text(params, "password"); !password.empty()) return SshPassword{std::move(password)};
  if (auto key = json_text(params, "key_file"); !key.empty()) return SshKeyFile{key};
  return SshKeyFile{default_ssh_key_path()};
}

std::uint64_t kobo_timeout_secs(const Json& params) {
  const Json* t = json_member(params, "timeout_secs");
  if (t && t->is_number_unsigned()) return t->get<std::uint64_t>();
  // A non-negative integer can also be stored as signed, so both kinds are accepted; -5 and 2.5
  // fall through to the default of 10.
  if (t && t->is_number_integer() && t->get<std::int64_t>() >= 0) return t->get<std::uint64_t>();
  return kDefaultKoboTimeoutSecs;
}

}  // namespace shelvix
