// ffi_cover: a book's cover within 15 s, as a JPEG thumbnail when it exceeds the box; the
// core's cover cache keeps it under the book path and the record's cover hash, once it decodes.
#include "base/runtime.h"
#include "covers/covers.h"
#include "envelope.h"

using namespace shelvix;

extern "C" ByteBuf ffi_cover(const char* config, const char* book_path, const char* cover_hash, uint32_t width,
                             uint32_t height) {
  return ffi::guarded_bytes([&]() -> ByteBuf {
    auto config_text = ffi::c_str_arg(config);
    auto path = ffi::c_str_arg(book_path);
    if (!config_text || !path) return {};
    auto hash = ffi::c_str_arg(cover_hash ? cover_hash : "");
    if (!hash) return {};
    auto parsed = parse_json(*config_text);
    if (!parsed) return {};
    auto location = parse_library_source(*parsed);
    if (!location) return {};
    // Without a box the cover goes back as found.
    CoverFit fit;
    if (width != 0 && height != 0) fit = [=](std::string_view bytes) { return make_thumbnail(bytes, width, height); };
    auto bytes = cover_fetch_with_timeout(*location, *path, *hash, kCoverTimeLimit, fit);
    if (!bytes) return {};
    return ffi::make_byte_buf(*bytes);
  });
}
