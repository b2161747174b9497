// The first steps every Kobo entry point shares (the request argument read and parsed as JSON,
// the device it addresses), and the book a request names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "kobo/ssh/ssh_types.h"

namespace shelvix::ffi {

// The request as JSON, or the error reply's text ("null string argument", "bad config json: ...").
Result<Json, std::string> kobo_request_json(const char* params);

// The device a request addresses: its "ip" as given and its credentials.
struct KoboTarget {
  Json request;
  std::string ip;
  SshAuth auth;
};
// The error reply's text is the reader's, or `missing_ip` when "ip" does not count.
Result<KoboTarget, std::string> kobo_target(const char* params, const char* missing_ip);

// "book_id" when it is a JSON integer that fits 64 signed bits.
std::optional<std::int64_t> kobo_book_id(const Json& request);

}  // namespace shelvix::ffi
