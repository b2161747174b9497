// A stand-in for the core's shared library, for what the real core cannot be made to do (a
// null reply, a broken envelope) and for the Kobo entry points: it exports the release
// functions, the version entry and the Kobo entries with the core's C signatures, answers each
// call with the scripted reply, records the request, and counts what comes back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "shelvix_ffi.h"

#define SCRIPT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* A reply text allocated as the core allocates it. */
SCRIPT_API char* script_reply(const char* text);
/* The reply of the next entry-point call; null makes that call return null. */
SCRIPT_API void script_next_reply(const char* text);
/* A cover buffer of len bytes, allocated as the core allocates it. */
SCRIPT_API ByteBuf script_bytes(const char* data, size_t len);

/* The last entry point called and its first text argument. */
SCRIPT_API const char* script_last_call(void);
SCRIPT_API const char* script_last_params(void);

/* Every call of the two release functions, null and empty ones included. */
SCRIPT_API int script_free_string_calls(void);
SCRIPT_API int script_free_bytes_calls(void);
/* Texts and buffers handed out and not yet given back, and releases of anything else. */
SCRIPT_API int script_outstanding(void);
SCRIPT_API int script_foreign_frees(void);
SCRIPT_API void script_reset(void);

#ifdef __cplusplus
}
#endif
