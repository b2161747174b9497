// The keys of a Kobo request as the entry points read them.
#include <gtest/gtest.h>

#include "kobo/ssh/kobo_params.h"
#include "kobo/ssh/ssh_keys.h"
#include "kobo/ssh/ssh_session.h"
#include "temp_dir.h"

namespace shelvix {
namespace {

// Dereferences the parse result unchecked, so the text handed in must be valid JSON.
Json parsed(const char* text) { return *parse_json(text); }

TEST(KoboParams, IpIsTakenAsGivenUnlessMissingOrBlank) {
  EXPECT_EQ(kobo_ip(parsed(R"({"ip":"10.0.0.2"})")), "10.0.0.2");
  EXPECT_EQ(kobo_ip(parsed(R"({"ip":" 10.0.0.2"})")), " 10.0.0.2");
  EXPECT_EQ(kobo_ip(parsed(R"({"ip":"   "})")), std::nullopt);
  EXPECT_EQ(kobo_ip(parsed(R"({"ip":"\u3000\t"})")), std::nullopt);
  EXPECT_EQ(kobo_ip(parsed(R"({"ip":""})")), std::nullopt);
  EXPECT_EQ(kobo_ip(parsed(R"({"ip":5})")), std::nullopt);
  EXPECT_EQ(kobo_ip(parsed(R"({})")), std::nullopt);
  EXPECT_EQ(kobo_ip(parsed(R"([])")), std::nullopt);
  EXPECT_EQ(kobo_ip(parsed(R"("10.0.0.2")")), std::nullopt);
}

struct TimeoutCase {
  const char* name;
  const char* request;
  std::uint64_t expected;
};

// Only a non-negative integer written as such is taken; 5.0 and 1e2 are whole numbers but still
// give the default of 10. Zero is a real value and does not fall back to it.
const TimeoutCase kTimeouts[] = {
    {"absent", R"({})", 10},
    {"zero", R"({"timeout_secs":0})", 0},
    {"integer", R"({"timeout_secs":30})", 30},
    {"largest", R"({"timeout_secs":18446744073709551615})", UINT64_MAX},
    {"fraction", R"({"timeout_secs":2.5})", 10},
    {"whole_float", R"({"timeout_secs":5.0})", 10},
    {"exponent", R"({"timeout_secs":1e2})", 10},
    {"negative", R"({"timeout_secs":-3})", 10},
    {"string", R"({"timeout_secs":"30"})", 10},
    {"null", R"({"timeout_secs":null})", 10},
    {"not_an_object", R"([30])", 10},
};

class KoboTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(KoboTimeout, Read) { EXPECT_EQ(kobo_timeout_secs(parsed(GetParam().request)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, KoboTimeout, ::testing::ValuesIn(kTimeouts),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty or non-string password counts as absent, but a single blank is a password. std::get
// throws when the variant holds the other kind, so each line also checks which kind was chosen.
// The key path keeps its tilde at this stage.
TEST(KoboParams, CredentialsArePasswordThenKeyFileThenTheDefaultKey) {
  testing::TempHome home;
  EXPECT_EQ(std::get<SshPassword>(kobo_auth(parsed(R"({"password":"pw","key_file":"/k"})"))).text, "pw");
  EXPECT_EQ(std::get<SshPassword>(kobo_auth(parsed(R"({"password":" "})"))).text, " ");
  EXPECT_EQ(std::get<SshKeyFile>(kobo_auth(parsed(R"({"password":"","key_file":"~/k"})"))).path, "~/k");
  EXPECT_EQ(std::get<SshKeyFile>(kobo_auth(parsed(R"({"password":"","key_file":""})"))).path, default_ssh_key_path());
  EXPECT_EQ(std::get<SshKeyFile>(kobo_auth(parsed(R"({"password":7})"))).path, default_ssh_key_path());
}

}  // namespace
}  // namespace shelvix

namespace shelvix {
namespace {

// The clamp has to come before the addition: UINT64_MAX + 5 would wrap round to 4 seconds. The
// extra seconds go on top, so the largest limits lie 5 and 10 seconds above kMaxTimeoutSecs.
TEST(SshLimits, FiveAndTenSecondsOverTheTimeoutClampedToADay) {
  using std::chrono::seconds;
  EXPECT_EQ(ssh_limits(0).setup, seconds(5));
  EXPECT_EQ(ssh_limits(0).commands, seconds(10));
  EXPECT_EQ(ssh_limits(120).setup, seconds(125));
  EXPECT_EQ(ssh_limits(UINT64_MAX).setup, seconds(kMaxTimeoutSecs + 5));
  EXPECT_EQ(ssh_limits(UINT64_MAX).commands, seconds(kMaxTimeoutSecs + 10));
}

}  // namespace
}  // namespace shelvix
