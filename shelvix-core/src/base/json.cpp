#include "base/json.h"

#include <array>

namespace shelvix {
namespace {

// Deep enough for any request of ours, shallow enough that printing and freeing a hostile
// value cannot exhaust the stack.
constexpr int kMaxDepth = 256;

struct TooDeep {};

// nlohmann's message is "[json.exception.parse_error.N] parse error at line L, column C:
// syntax error while parsing CONTEXT - KIND; last read: 'TOKEN'; expected WHAT". Everything
// but TOKEN is fixed text; TOKEN is input and is dropped.
std::string describe_parse_error(const nlohmann::json::parse_error& e) {
  std::string msg = e.what();
  if (auto close = msg.find("] "); msg.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    msg.erase(0, close + 2);
  }
  constexpr std::string_view kLastRead = "; last read: '";
  auto token = msg.find(kLastRead);
  if (token == std::string::npos) return msg;
  std::string head = msg.substr(0, token);
  static constexpr std::array<std::string_view, 16> kExpected = {
      "<uninitialized>", "true literal", "false literal", "null literal", "string literal",
      "number literal",  "'['",          "'{'",           "']'",          "'}'",
      "':'",             "','",          "<parse error>", "end of input", "'[', '{', or a literal",
      "unknown token"};
  for (auto what : kExpected) {
    std::string tail = "; expected " + std::string(what);
    if (msg.size() >= tail.size() + token && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0) {
      return head + tail;
    }
  }
  return head;
}

}  // namespace

std::string print_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json, std::string> parse_json(std::string_view text) {
  // The parser tells the depth of the container around an event, so a value opening another
  // level counts one more: objects and arrays then meet the same limit.
  Json::parser_callback_t guard = [](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (depth + (opens ? 1 : 0) > kMaxDepth) throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), guard);
  } catch (const Json::parse_error& e) {
    return fail(describe_parse_error(e));
  } catch (const Json::out_of_range&) {
    // a number too large for a double; the message quotes it
    return fail(std::string("syntax error - number out of range"));
  } catch (const TooDeep&) {
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
}

const Json* json_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string json_text(const Json& object, const char* key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_string()) return {};
  return member->get<std::string>();
}

}  // namespace shelvix
