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
    auto request = ffi::kobo_request_with_ip(params, "missing ip");
    if (!request) return ffi::error_envelope(request.error());
    const Json& json = request->json;
    const CommandOutput out = block_on(
        ssh_run_command(std::move(request->ip), kobo_auth(json), json_text(json, "cmd"), kobo_timeout_secs(json)));
    return ffi::ok_envelope(Json{{"code", out.code}, {"output", out.output}});
  });
}
