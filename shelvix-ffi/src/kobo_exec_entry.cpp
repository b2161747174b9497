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
    auto request = ffi::kobo_request_json(params);
    if (!request) return ffi::error_envelope(request.error());
    auto ip = kobo_ip(*request);
    if (!ip) return ffi::error_envelope("missing ip");
    const CommandOutput out = block_on(
        ssh_run_command(std::move(*ip), kobo_auth(*request), json_text(*request, "cmd"), kobo_timeout_secs(*request)));
    return ffi::ok_envelope(Json{{"code", out.code}, {"output", out.output}});
  });
}
