// The hand-off entry points against the spare fake Kobo: the reply of each state.
#include <gtest/gtest.h>

#include "base/json.h"
#include "kobo_spare_lab.h"
#include "reply_text.h"
#include "shelvix_ffi.h"
#include "temp_dir.h"

namespace {

TEST(HandoffEntriesLab, StatusInstallAndAlready) {
  KOBO_SPARE_OR_SKIP(lab);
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

}  // namespace
