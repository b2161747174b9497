#include "kobo/ssh/kobo_params.h"

#include <limits>

#include "kobo/ssh/ssh_keys.h"
#include "base/white_space.h"

namespace shelvix {
namespace {

const Json* member(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> kobo_ip(const Json& params) {
  const Json* ip = member(params, "ip");
  if (!ip || !ip->is_string()) return std::nullopt;
  auto text = ip->get<std::string>();
  if (trim_white_space(text).empty()) return std::nullopt;
  return text;
}

SshAuth kobo_auth(const Json& params) {
  if (auto password = json_text(params, "password"); !password.empty()) return SshPassword{std::move(password)};
  if (auto key = json_text(params, "key_file"); !key.empty()) return SshKeyFile{key};
  return SshKeyFile{default_ssh_key_path()};
}

std::uint64_t kobo_timeout_secs(const Json& params) {
  const Json* t = member(params, "timeout_secs");
  if (t && t->is_number_unsigned()) return t->get<std::uint64_t>();
  if (t && t->is_number_integer() && t->get<std::int64_t>() >= 0) return t->get<std::uint64_t>();
  return kDefaultKoboTimeoutSecs;
}

std::optional<std::int64_t> kobo_book_id(const Json& params) {
  const Json* id = member(params, "book_id");
  if (!id || !id->is_number_integer()) return std::nullopt;
  if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return id->get<std::int64_t>();
}

}  // namespace shelvix
