/*
 * Marvek Shelvix core: the whole C interface.
 *
 * Text arguments are NUL-terminated UTF-8 (invalid sequences are read as U+FFFD); flags are
 * one byte, 0 or 1. Every text reply is a JSON object {"ok": payload} or {"error": message},
 * allocated by the core: give it back to ffi_free_string exactly once. A cover is a ByteBuf:
 * give it back to ffi_free_bytes. A reply may be a null pointer. Every function may be
 * called from any thread; the blocking ones return only when their work is complete.
 */
#ifndef SHELVIX_FFI_H
#define SHELVIX_FFI_H

#include <stddef.h>
#include <stdint.h>

#if defined(SHELVIX_FFI_BUILD)
#define SHELVIX_API __attribute__((visibility("default")))
#else
#define SHELVIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Cover bytes; data is null and len 0 on any failure. */
typedef struct ByteBuf {
  uint8_t* data;
  size_t len;
} ByteBuf;

/* {"ok":{"version":"0.1.0"}} */
SHELVIX_API char* ffi_version(void);
SHELVIX_API void ffi_free_string(char* reply);
SHELVIX_API void ffi_free_bytes(ByteBuf buf);

/* Library requests; config is the LibraryConfig JSON. */
SHELVIX_API char* ffi_last_diag(void);
/* cover_hash: the book record's "cover_hash" (or null), which changes with the cover. */
SHELVIX_API ByteBuf ffi_cover(const char* config, const char* book_path, const char* cover_hash, uint32_t width,
                              uint32_t height);
SHELVIX_API char* ffi_browse(const char* config, const char* mode, uint8_t descending, uint8_t alternate);
SHELVIX_API char* ffi_list_books(const char* config, const char* filter, uint8_t descending, uint8_t by_author,
                                 uint8_t by_date);
SHELVIX_API char* ffi_book_count(const char* config);
SHELVIX_API char* ffi_book_details(const char* config, int64_t id);
SHELVIX_API char* ffi_search(const char* config, const char* params);

/* Kobo requests; params is the request's JSON. */
SHELVIX_API char* ffi_handoff_status(const char* params);
SHELVIX_API char* ffi_handoff_install(const char* params);
SHELVIX_API char* ffi_kobo_exec(const char* params);
SHELVIX_API char* ffi_kobo_open(const char* params);
SHELVIX_API char* ffi_kobo_sync(const char* params);
SHELVIX_API char* ffi_sync_progress(void);

#ifdef __cplusplus
}
#endif

#endif /* SHELVIX_FFI_H */
