/*
 * Turns a caller's request text into parsed JSON and then into a device target, stopping at the
 * first failure with the text for an error reply.
 */
#include "kobo_request.h"

#include <limits>

#include "envelope.h"
#include "kobo/ssh/kobo_params.h"

namespace shelvix::ffi {

Result<Json, std::string> kobo_request_json(const char* params) {
  auto text = c_str_arg(params);
  if (!text) return fail(std::move(text.error()));
  auto json = parse_json(*text);
  if (!json) return fail("bad config json: " + json.error());
  return std::move(*json);
}

Result<KoboTarget, std::string> kobo_target(const char* params, const char* missing_ip) {
  auto request = kobo_request_json(params);
  if (!request) return fail(std::move(request.error()));
  auto ip = kobo_ip(*request);
  if (!ip) return fail(std::string(missing_ip));
  // The credentials must be read before the request is moved into the result, as they come from
  // the same JSON.
  SshAuth auth = kobo_auth(*request);
  return KoboTarget{std::move(*request), std::move(*ip), std::move(auth)};
}

std::optional<std::int64_t> kobo_book_id(const Json& request) {
  const Json* id = json_member(request, "book_id");
  if (!id || !id->is_number_integer()) return std::nullopt;
  // An unsigned 9223372036854775808 also counts as an integer here, but would turn negative when
  // read as int64.
  if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return id->get<std::int64_t>();
}

}  // namespace shelvix::ffi
