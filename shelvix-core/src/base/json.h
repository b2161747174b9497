// JSON as the core reads and writes it: compact, keys in ascending byte order at every level,
// raw UTF-8, only the short escapes and \u00XX for other control characters.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace shelvix {

using Json = nlohmann::json;

// Compact text of a value. Invalid UTF-8 inside a string is printed as U+FFFD.
std::string print_json(const Json& value);

// Parses JSON text. The error names only the position and the kind of syntax error: request
// texts carry passwords, so no part of the input may appear in it.
Result<Json, std::string> parse_json(std::string_view text);

// Member `key` of an object; nothing when it is absent or `object` is no object.
const Json* json_member(const Json& object, const char* key);
// Member `key` of an object when it is a string, else the empty text.
std::string json_text(const Json& object, const char* key);

}  // namespace shelvix
