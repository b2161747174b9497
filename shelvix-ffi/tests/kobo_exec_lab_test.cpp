// ffi_kobo_exec against the fake Kobo of the lab.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "kobo_lab.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

namespace {

using shelvix::Json;

// Runs commands on the lab's fake Kobo through the C interface and compares the whole JSON reply,
// so key order and escaping count too. Each test takes the lab or is skipped, and the exec helper
// prints the request, copies the reply and gives the buffer back with ffi_free_string. A command
// that fails or a login that is refused is expected inside "ok", told apart by its code.
std::string exec(const Json& params) {
  char* reply = ffi_kobo_exec(shelvix::print_json(params).c_str());
  std::string text = reply ? reply : "(null)";
  ffi_free_string(reply);
  return text;
}

class KoboExecLab : public ::testing::Test {
 protected:
  shelvix::testing::TempHome home_;
  shelvix::testing::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
};

TEST_F(KoboExecLab, EchoOk) {
  LAB_OR_SKIP(lab, ::shelvix::testing::kobo_lab());
  EXPECT_EQ(exec({{"ip", lab.ip}, {"password", lab.password}, {"cmd", "echo ok"}, {"timeout_secs", 6}}),
            R"({"ok":{"code":0,"output":"ok"}})");
  // The raw string keeps both backslashes, so C++ hands over one "\\t" escape that the device's
  // printf turns into a tab, and the reply prints it as \t again. The closing false makes the exit
  // code 1, which is still an "ok" reply.
  EXPECT_EQ(exec({{"ip", lab.ip}, {"key_file", lab.key_ed25519.string()}, {"cmd", "printf 'a\\tb'; false"}}),
            R"({"ok":{"code":1,"output":"a\tb"}})");
}

TEST_F(KoboExecLab, EmptyCommandStillLogsIn) {
  LAB_OR_SKIP(lab, ::shelvix::testing::kobo_lab());
  EXPECT_EQ(exec({{"ip", lab.ip}, {"password", lab.password}}), R"({"ok":{"code":0,"output":""}})");
}

TEST_F(KoboExecLab, FailedLoginComesBackInsideTheOkReply) {
  LAB_OR_SKIP(lab, ::shelvix::testing::kobo_lab());
  // The key file is the one EchoOk logs in with, so this reply also shows that a rejected password
  // is not rescued by a key that would have worked.
  const std::string reply = exec({{"ip", lab.ip}, {"password", "Wr0ng-pw"}, {"key_file", lab.key_ed25519.string()}});
  EXPECT_EQ(reply, R"({"ok":{"code":255,"output":"SSH auth failed for )" + lab.ip +
                       R"( (password rejected) — check Settings → Kobo."}})");
}

TEST_F(KoboExecLab, HugeTimeoutIsTakenAsADay) {
  LAB_OR_SKIP(lab, ::shelvix::testing::kobo_lab());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exec({{"ip", lab.refused_ip}, {"password", "pw"}, {"timeout_secs", UINT64_MAX}}),
            R"({"ok":{"code":-1,"output":"ssh connect failed: Connection refused"}})");
  // A day to try in: a refusal still comes back at once rather than being tried again.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
