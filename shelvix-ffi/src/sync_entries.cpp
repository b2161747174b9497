// ffi_kobo_sync copies a book the Kobo lacks and opens it; ffi_sync_progress reads the copy's
// counters without waiting for it.
#include "base/runtime.h"
#include "envelope.h"
#include "kobo/open_outcome.h"
#include "kobo/ssh/kobo_params.h"
#include "kobo/sync/sync_and_open.h"
#include "kobo/sync/sync_progress.h"
#include "kobo_request.h"

extern "C" char* ffi_kobo_sync(const char* params) {
  using namespace shelvix;
  return ffi::guarded([&] {
    auto request = ffi::kobo_request_json(params);
    if (!request) return ffi::error_envelope(request.error());
    // The library first: a request without one fails on it whatever else it lacks.
    auto library = parse_library_source(*request);
    if (!library) return ffi::error_envelope(library.error());
    auto ip = kobo_ip(*request);
    if (!ip) return ffi::error_envelope("missing ip");
    const auto book_id = ffi::kobo_book_id(*request);
    if (!book_id) return ffi::error_envelope("missing book_id");
    const KoboOpenOutcome outcome =
        block_on(kobo_sync_and_open(std::move(*ip), kobo_auth(*request), std::move(*library), *book_id));
    return ffi::ok_envelope(kobo_open_result_json(outcome));
  });
}

extern "C" char* ffi_sync_progress(void) {
  using namespace shelvix;
  return ffi::guarded([] { return ffi::ok_envelope(sync_progress_json()); });
}
