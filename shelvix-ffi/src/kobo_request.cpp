#include "kobo_request.h"

#include "envelope.h"

namespace shelvix::ffi {

Result<Json, std::string> kobo_request_json(const char* params) {
  auto text = c_str_arg(params);
  if (!text) return fail(std::move(text.error()));
  auto json = parse_json(*text);
  if (!json) return fail("bad config json: " + json.error());
  return std::move(*json);
}

}  // namespace shelvix::ffi
