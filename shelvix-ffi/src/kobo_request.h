// The first steps every Kobo entry point shares: the request argument read and parsed as JSON.
#pragma once

#include "base/json.h"
#include "base/result.h"

namespace shelvix::ffi {

// The request as JSON, or the error reply's text ("null string argument", "bad config json: ...").
Result<Json, std::string> kobo_request_json(const char* params);

}  // namespace shelvix::ffi
