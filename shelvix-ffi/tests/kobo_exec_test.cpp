// ffi_kobo_exec's request rules: what is refused with an error reply, and what reaches the
// link (which refuses an unusable address inside the "ok" reply without touching the network).
#include <gtest/gtest.h>

#include <string>

#include "shelvix_ffi.h"
#include "temp_dir.h"

namespace {

// Feeds raw request text to ffi_kobo_exec and compares the complete reply, without a device. A
// table holds one request and its exact reply per row, and a parameterized test runs each row
// under its own name. The exec helper turns a null reply into "(null)", so that it shows up as a
// mismatch, and frees the buffer after copying it.
std::string exec(const char* params) {
  char* reply = ffi_kobo_exec(params);
  std::string text = reply ? reply : "(null)";
  ffi_free_string(reply);
  return text;
}

struct RequestCase {
  const char* name;
  const char* params;
  const char* reply;
};

const RequestCase kRequests[] = {
    {"not_an_object", "[]", R"({"error":"missing ip"})"},
    {"no_ip", R"({"cmd":"echo ok","password":"pw"})", R"({"error":"missing ip"})"},
    {"blank_ip", R"({"ip":"   "})", R"({"error":"missing ip"})"},
    {"ip_not_text", R"({"ip":5})", R"({"error":"missing ip"})"},
    {"ip_with_leading_blank", R"({"ip":" 127.0.0.1","password":"pw"})",
     R"({"ok":{"code":-1,"output":"bad kobo ip:  127.0.0.1"}})"},
    {"host_name", R"({"ip":"kobo.local","cmd":"echo ok"})", R"({"ok":{"code":-1,"output":"bad kobo ip: kobo.local"}})"},
    {"with_port", R"({"ip":"10.0.0.2:22"})", R"({"ok":{"code":-1,"output":"bad kobo ip: 10.0.0.2:22"}})"},
    {"invalid_utf8_replaced", "{\"ip\":\"\xFF\"}", "{\"ok\":{\"code\":-1,\"output\":\"bad kobo ip: \xEF\xBF\xBD\"}}"},
};

class KoboExecRequest : public ::testing::TestWithParam<RequestCase> {
  shelvix::testing::TempHome home_;
};

TEST_P(KoboExecRequest, Reply) { EXPECT_EQ(exec(GetParam().params), GetParam().reply); }

INSTANTIATE_TEST_SUITE_P(Table, KoboExecRequest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KoboExec, NullAndUnparsableArguments) {
  EXPECT_EQ(exec(nullptr), R"({"error":"null string argument"})");
  // The password's string is left open, so the parser stops inside it, the place where an error
  // text could easily quote it.
  const std::string bad = exec(R"({"ip":"10.0.0.2","password":"s3cr3t)");
  // rfind with position 0 can match at the start alone, so this is a prefix check; the parser's
  // own words after it are left open.
  EXPECT_EQ(bad.rfind(R"({"error":"bad config json: )", 0), 0u) << bad;
  EXPECT_EQ(bad.find("s3cr3t"), std::string::npos);
}

}  // namespace
