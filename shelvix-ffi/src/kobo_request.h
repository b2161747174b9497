// The first steps every Kobo entry point shares: the request argument read and parsed as JSON,
// and its device address.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace shelvix::ffi {

// The request as JSON, or the error reply's text ("null string argument", "bad config json: ...").
Result<Json, std::string> kobo_request_json(const char* params);

struct KoboRequest {
  Json json;
  std::string ip;  // exactly as given
};

// The request and its "ip", or the error reply's text: the reader's, or `missing_ip` when the
// request has no usable address.
Result<KoboRequest, std::string> kobo_request_with_ip(const char* params, const char* missing_ip);

}  // namespace shelvix::ffi
