// ffi_sync_progress: the counters of the running book copy, read without waiting for it.
#include "envelope.h"
#include "kobo/sync/sync_progress.h"

extern "C" char* ffi_sync_progress(void) {
  using namespace shelvix;
  return ffi::guarded([] { return ffi::ok_envelope(sync_progress_json()); });
}
