// ffi_handoff_status and ffi_handoff_install: the KOReader hand-off patch on the Kobo.
#include "base/runtime.h"
#include "envelope.h"
#include "kobo/sync/handoff_patch.h"
#include "kobo_request.h"

namespace {

constexpr const char* kNoKoboIp = "not configured: Kobo IP";

}  // namespace

// Once the request names a device, a finished check is reported under "ok" whatever its exit code;
// the installed flag is worked out from that same result.
extern "C" char* ffi_handoff_status(const char* params) {
  using namespace shelvix;
  return ffi::guarded([&] {
    auto target = ffi::kobo_target(params, kNoKoboIp);
    if (!target) return ffi::error_envelope(target.error());
    const CommandOutput check = block_on(check_stacking_fix(std::move(target->ip), std::move(target->auth)));
    return ffi::ok_envelope(Json{{"code", check.code}, {"installed", stacking_fix_found(check)}, {"output", check.output}});
  });
}

extern "C" char* ffi_handoff_install(const char* params) {
  using namespace shelvix;
  return ffi::guarded([&] {
    auto target = ffi::kobo_target(params, kNoKoboIp);
    if (!target) return ffi::error_envelope(target.error());
    // Unlike the status check, a failed installation becomes an error reply. Finding the patch
    // already there counts as success, told apart by the status "already".
    auto installed = block_on(install_stacking_fix(std::move(target->ip), std::move(target->auth)));
    if (!installed) return ffi::error_envelope(installed.error());
    return ffi::ok_envelope(Json{{"output", installed->output}, {"status", installed->already ? "already" : "installed"}});
  });
}
