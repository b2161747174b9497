// ffi_kobo_open's request rules: the error replies, and the outcome of an address the link
// refuses without touching the network.
#include <gtest/gtest.h>

#include <string>

#include "reply_text.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

namespace {

// Checks what ffi_kobo_open answers when no device can be reached, by comparing the full reply
// text of each request in a table. A request without a usable "ip" gets an "error" reply. One
// whose "ip" is text but no address gets an "ok" reply with status "failed", made of the wake hint
// and the link's reason on a second line. Replies go through take, and each row's name becomes the
// name of its test.
struct RequestCase {
  const char* name;
  const char* params;
  const char* reply;
};

// The rows with a library or a book id use a host name as "ip" and expect just the address
// failure. That shows that an empty "local_dir" or a book id given as text does not turn the reply
// into an error.
const RequestCase kRequests[] = {
    {"not_an_object", "[]", R"({"error":"missing ip"})"},
    {"no_ip", R"({"title":"Dune","password":"pw"})", R"({"error":"missing ip"})"},
    {"blank_ip", R"({"ip":"   ","title":"Dune"})", R"({"error":"missing ip"})"},
    {"ip_not_text", R"({"ip":5})", R"({"error":"missing ip"})"},
    {"host_name", R"({"ip":"kobo.local","title":"Dune","author":"Frida Holm"})",
     R"({"ok":{"code":-1,"message":"Kobo is sleeping or unreachable at kobo.local — press power button to wake.\nbad kobo ip: kobo.local","status":"failed"}})"},
    {"ip_with_spaces_goes_on", R"({"ip":" 10.0.0.2 ","password":"pw"})",
     R"({"ok":{"code":-1,"message":"Kobo is sleeping or unreachable at  10.0.0.2  — press power button to wake.\nbad kobo ip:  10.0.0.2 ","status":"failed"}})"},
    {"local_library_without_folder_is_no_error",
     R"({"ip":"kobo.local","book_id":3,"source":"local","local_dir":""})",
     R"({"ok":{"code":-1,"message":"Kobo is sleeping or unreachable at kobo.local — press power button to wake.\nbad kobo ip: kobo.local","status":"failed"}})"},
    {"book_id_as_text_is_no_error", R"({"ip":"kobo.local","book_id":"42"})",
     R"({"ok":{"code":-1,"message":"Kobo is sleeping or unreachable at kobo.local — press power button to wake.\nbad kobo ip: kobo.local","status":"failed"}})"},
};

class KoboOpenRequest : public ::testing::TestWithParam<RequestCase> {
  shelvix::testing::TempHome home_;
};

TEST_P(KoboOpenRequest, Reply) { EXPECT_EQ(take(ffi_kobo_open(GetParam().params)), GetParam().reply); }

INSTANTIATE_TEST_SUITE_P(Table, KoboOpenRequest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KoboOpen, NullAndUnparsableArguments) {
  EXPECT_EQ(take(ffi_kobo_open(nullptr)), R"({"error":"null string argument"})");
  // The closing quote and brace are left off, so parsing fails inside the password. The two checks
  // below want the fixed start of the message and no trace of the password after it.
  const std::string bad = take(ffi_kobo_open(R"({"ip":"10.0.0.2","password":"s3cr3t)"));
  EXPECT_EQ(bad.rfind(R"({"error":"bad config json: )", 0), 0u) << bad;
  EXPECT_EQ(bad.find("s3cr3t"), std::string::npos);
}

}  // namespace
