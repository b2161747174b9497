// ffi_kobo_exec: one shell command on the Kobo. Running the caller's command is its purpose;
// whatever happens once the device is addressed comes back in the "ok" reply.
#include "base/runtime.h"
#include "envelope.h"
#include "kobo/ssh/kobo_params.h"
#include "kobo/ssh/ssh_session.h"
#include "kobo_request.h"

extern "C" char* ffi_kobo_exec(const char* params) {
  using namespace shelvix;
  return ffi::guarded([&] {
    auto target = ffi::kobo_target(params, "missing ip");
    if (!target) return ffi::error_envelope(target.error());
    const Json& json = target->request;
    const CommandOutput out = block_on(ssh_run_command(std::move(target->ip), std::move(target->auth),
                                                       json_text(json, "cmd"), kobo_timeout_secs(json)));
    return ffi::ok_envelope(Json{{"code", out.code}, {"output", out.output}});
  });
}
