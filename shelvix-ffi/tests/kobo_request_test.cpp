// What every Kobo entry point refuses before it addresses a device, the requests that reach the
// link (which refuses an unusable address inside the "ok" reply without touching the network),
// and what the C interface reads of a Kobo request beyond the SSH link's keys.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "kobo_request.h"
#include "reply_text.h"
#include "temp_dir.h"

namespace shelvix::ffi {
namespace {

// Holds the Kobo entry points to common request rules, first for requests refused outright and
// then for those that get as far as the link. The refusal table is crossed with the list of
// entries, so a new entry or a new bad request is one row and is tested in all combinations. The
// link table pairs each request with its own entry, because the shape of the reply differs between
// them. The last test reads book ids directly with kobo_book_id, without an entry point.
Json parsed(const char* text) { return *parse_json(text); }

struct KoboEntry {
  const char* name;
  char* (*call)(const char*);
  const char* missing_ip;
  Json needs;  // the keys the entry reads before "ip"
};

// The sync entry looks at its library keys before "ip", so they are supplied for it; without them
// its refusal could be about the library instead. The hand-off entries word a missing address
// differently, hence a text per entry.
const KoboEntry kKoboEntries[] = {
    {"exec", ffi_kobo_exec, "missing ip", Json::object()},
    {"open", ffi_kobo_open, "missing ip", Json::object()},
    {"sync", ffi_kobo_sync, "missing ip", {{"source", "local"}, {"local_dir", "/lib"}, {"book_id", 1}}},
    {"handoff_status", ffi_handoff_status, "not configured: Kobo IP", Json::object()},
    {"handoff_install", ffi_handoff_install, "not configured: Kobo IP", Json::object()},
};

struct RefusedCase {
  const char* name;
  std::optional<Json> request;  // nothing: a null argument; a string: the text as it is
  const char* reply;            // nullptr: the entry's missing-ip text
  bool prefix = false;          // the reply begins with `reply`
};

// A row with nullptr takes the text of the entry it is run with. The null argument and the broken
// JSON fail before any key is read, so their reply is the same for each entry.
const RefusedCase kRefused[] = {
    {"null_argument", std::nullopt, R"({"error":"null string argument"})"},
    {"broken_json", Json(R"({"ip":"10.0.0.2","password":"s3cr3t)"), R"({"error":"bad config json: )", true},
    {"not_an_object", Json::array(), nullptr},
    {"no_ip", Json{{"cmd", "echo ok"}, {"title", "Dune"}, {"password", "pw"}}, nullptr},
    {"blank_ip", Json{{"ip", "   "}, {"password", "pw"}}, nullptr},
    {"ip_not_text", Json{{"ip", 5}}, nullptr},
};

class KoboEntryRefuses : public ::testing::TestWithParam<std::tuple<KoboEntry, RefusedCase>> {};

TEST_P(KoboEntryRefuses, BeforeAddressingTheDevice) {
  const auto& [entry, c] = GetParam();
  std::string text;
  // A string holds text that must go out as it stands. Printed as JSON it would be quoted and
  // escaped, and so become valid input instead of broken input.
  if (c.request && c.request->is_string()) {
    text = c.request->get<std::string>();
  } else if (c.request) {
    Json request = *c.request;
    // Keys can be merged into an object alone, so the array row is sent unchanged. The request is
    // copied first because the table's rows are const and shared by all entries.
    if (request.is_object()) request.update(entry.needs);
    text = print_json(request);
  }
  const std::string reply = take(entry.call(c.request ? text.c_str() : nullptr));
  // For the exec entry this gives {"error":"missing ip"}, and for the hand-off entries
  // {"error":"not configured: Kobo IP"}.
  const std::string expected = c.reply ? c.reply : R"({"error":")" + std::string(entry.missing_ip) + R"("})";
  if (c.prefix) {
    // The text after the prefix is the JSON parser's own, so just the start is fixed.
    EXPECT_EQ(reply.rfind(expected, 0), 0u) << reply;
  } else {
    EXPECT_EQ(reply, expected);
  }
  // Checked for each row, though it matters for the broken JSON, the one request that holds this
  // password: the parser's message must not quote it.
  EXPECT_EQ(reply.find("s3cr3t"), std::string::npos) << reply;
}

INSTANTIATE_TEST_SUITE_P(EveryEntry, KoboEntryRefuses,
                         ::testing::Combine(::testing::ValuesIn(kKoboEntries), ::testing::ValuesIn(kRefused)),
                         [](const auto& info) {
                           // Joins both names, as in "exec_null_argument". The names need to be
                           // unique within the suite and made of letters, digits and underscores,
                           // which the table names must keep to.
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

struct LinkCase {
  const char* name;
  char* (*entry)(const char*);
  const char* params;
  const char* reply;
};

// The same kind of bad address comes back in different shapes. exec answers with a code and the
// output, open with status "failed" and a message, and the hand-off status adds "installed":
// false. The hand-off install gives an "error" reply even though the request reached the link.
const LinkCase kReachTheLink[] = {
    {"exec_ip_with_leading_blank", ffi_kobo_exec, R"({"ip":" 127.0.0.1","password":"pw"})",
     R"({"ok":{"code":-1,"output":"bad kobo ip:  127.0.0.1"}})"},
    {"exec_host_name", ffi_kobo_exec, R"({"ip":"kobo.local","cmd":"echo ok"})",
     R"({"ok":{"code":-1,"output":"bad kobo ip: kobo.local"}})"},
    {"exec_with_port", ffi_kobo_exec, R"({"ip":"10.0.0.2:22"})", R"({"ok":{"code":-1,"output":"bad kobo ip: 10.0.0.2:22"}})"},
    {"exec_invalid_utf8_replaced", ffi_kobo_exec, "{\"ip\":\"\xFF\"}",
     "{\"ok\":{\"code\":-1,\"output\":\"bad kobo ip: \xEF\xBF\xBD\"}}"},
    {"open_host_name", ffi_kobo_open, R"({"ip":"kobo.local","title":"Dune","author":"Frida Holm"})",
     R"({"ok":{"code":-1,"message":"Kobo is sleeping or unreachable at kobo.local — press power button to wake.\nbad kobo ip: kobo.local","status":"failed"}})"},
    {"open_ip_with_spaces_goes_on", ffi_kobo_open, R"({"ip":" 10.0.0.2 ","password":"pw"})",
     R"({"ok":{"code":-1,"message":"Kobo is sleeping or unreachable at  10.0.0.2  — press power button to wake.\nbad kobo ip:  10.0.0.2 ","status":"failed"}})"},
    {"open_local_library_without_folder_is_no_error", ffi_kobo_open,
     R"({"ip":"kobo.local","book_id":3,"source":"local","local_dir":""})",
     R"({"ok":{"code":-1,"message":"Kobo is sleeping or unreachable at kobo.local — press power button to wake.\nbad kobo ip: kobo.local","status":"failed"}})"},
    {"open_book_id_as_text_is_no_error", ffi_kobo_open, R"({"ip":"kobo.local","book_id":"42"})",
     R"({"ok":{"code":-1,"message":"Kobo is sleeping or unreachable at kobo.local — press power button to wake.\nbad kobo ip: kobo.local","status":"failed"}})"},
    {"handoff_status_ip_with_leading_blank", ffi_handoff_status, R"({"ip":" 127.0.0.1","password":"pw"})",
     R"({"ok":{"code":-1,"installed":false,"output":"bad kobo ip:  127.0.0.1"}})"},
    {"handoff_install_host_name", ffi_handoff_install, R"({"ip":"kobo","password":"pw"})",
     R"({"error":"handoff install failed: bad kobo ip: kobo"})"},
};

class KoboEntryReachesTheLink : public ::testing::TestWithParam<LinkCase> {
  testing::TempHome home_;
};

TEST_P(KoboEntryReachesTheLink, Reply) { EXPECT_EQ(take(GetParam().entry(GetParam().params)), GetParam().reply); }

INSTANTIATE_TEST_SUITE_P(Table, KoboEntryReachesTheLink, ::testing::ValuesIn(kReachTheLink),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KoboRequest, BookIdIsASigned64BitInteger) {
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":42})")), 42);
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":-5})")), -5);
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":9223372036854775807})")), INT64_MAX);
  // One above INT64_MAX still parses as an unsigned number. It must give no id, since a plain
  // conversion would wrap it to a negative one.
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":9223372036854775808})")), std::nullopt);
  // The value is whole, but the decimal point makes it a floating-point number for the parser, and
  // those are not taken as ids.
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":12.0})")), std::nullopt);
  EXPECT_EQ(kobo_book_id(parsed(R"({"book_id":"12"})")), std::nullopt);
  EXPECT_EQ(kobo_book_id(parsed(R"({})")), std::nullopt);
}

}  // namespace
}  // namespace shelvix::ffi
