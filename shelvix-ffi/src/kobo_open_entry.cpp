// ffi_kobo_open: find a book on the Kobo and start it in KOReader. Problems of the request are
// error replies; everything once the device is addressed is an outcome in the "ok" reply.
#include "base/runtime.h"
#include "db/library_config.h"
#include "envelope.h"
#include "kobo/open/open_book.h"
#include "kobo_request.h"

extern "C" char* ffi_kobo_open(const char* params) {
  using namespace shelvix;
  return ffi::guarded([&] {
    auto target = ffi::kobo_target(params, "missing ip");
    if (!target) return ffi::error_envelope(target.error());
    const Json& json = target->request;
    // A local source without a folder is no library: the open goes on from title and author.
    auto location = parse_library_source(json);
    const auto book_id = ffi::kobo_book_id(json);
    std::optional<LibraryBook> library;
    if (location && book_id) library = LibraryBook{std::move(*location), *book_id};
    const KoboOpenOutcome outcome = block_on(kobo_open_book(std::move(target->ip), std::move(target->auth),
                                                            json_text(json, "title"), json_text(json, "author"),
                                                            std::move(library)));
    return ffi::ok_envelope(kobo_open_result_json(outcome));
  });
}
