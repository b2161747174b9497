// The hand-off entry points against the spare fake Kobo: the reply of each state.
#include <gtest/gtest.h>

#include "base/json.h"
#include "kobo_spare_lab.h"
#include "reply_text.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

namespace {

TEST(HandoffEntriesLab, StatusInstallAndAlready) {
  LAB_OR_SKIP(lab, ::shelvix::testing::kobo_spare_lab());
  shelvix::testing::TempHome home;
  shelvix::testing::ScopedEnv no_agent{"SSH_AUTH_SOCK", std::nullopt};
  lab.reset_launcher();
  const std::string request = shelvix::print_json({{"ip", lab.ip}, {"password", lab.password}});
  EXPECT_EQ(take(ffi_handoff_status(request.c_str())), R"({"ok":{"code":0,"installed":false,"output":"missing"}})");
  const std::string first = take(ffi_handoff_install(request.c_str()));
  EXPECT_EQ(first, R"({"ok":{"output":"ok","status":"installed"}})");
  EXPECT_EQ(take(ffi_handoff_status(request.c_str())), R"({"ok":{"code":0,"installed":true,"output":"ok"}})");
  EXPECT_EQ(take(ffi_handoff_install(request.c_str())), R"({"ok":{"output":"ok","status":"already"}})");
}

// A launcher that only names the hand-off file, beside an empty patch file, is not the fix.
TEST(HandoffEntriesLab, StatusWantsTheExactHookAndPatch) {
  LAB_OR_SKIP(lab, ::shelvix::testing::kobo_spare_lab());
  shelvix::testing::TempHome home;
  shelvix::testing::ScopedEnv no_agent{"SSH_AUTH_SOCK", std::nullopt};
  lab.reset_launcher("#!/bin/sh\nrm -f /tmp/koreader-handoff\nexec \"/tmp/koreader.sh\" \"$@\"\n");
  shelvix::testing::write_file(lab.onboard() / ".adds/koreader/patches/2-handoff.lua", "");
  const std::string request = shelvix::print_json({{"ip", lab.ip}, {"password", lab.password}});
  EXPECT_EQ(take(ffi_handoff_status(request.c_str())), R"({"ok":{"code":0,"installed":false,"output":"missing"}})");
}

}  // namespace
