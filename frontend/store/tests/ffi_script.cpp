/*
 * Plays the core for the tests: a test queues one reply, the next entry point consumes it and
 * notes its own name and parameters, and the release functions take the memory back. One global
 * Script behind a mutex holds the queued reply, the last request, the pointers still out and the
 * counters. Texts and non-empty buffers come from malloc and enter the live set, which is how a
 * release tells its own memory from foreign memory.
 */
#include "ffi_script.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace {

struct Script {
  std::optional<std::string> next;
  std::string lastCall;
  std::string lastParams;
  std::set<const void*> live;
  int freeStringCalls = 0;
  int freeBytesCalls = 0;
  int foreignFrees = 0;
};

std::mutex mutex;
Script script;

// The caller must already hold the mutex, which is not recursive; locking here again would
// deadlock.
char* allocText(const char* text) {
  char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(out, text);
  script.live.insert(out);
  return out;
}

char* answer(const char* name, const char* params) {
  std::lock_guard lock(mutex);
  script.lastCall = name;
  script.lastParams = params ? params : "";
  // Empties the slot, so a queued reply serves one call and the call after it gets null.
  const auto next = std::exchange(script.next, std::nullopt);
  return next ? allocText(next->c_str()) : nullptr;
}

void release(const void* p) {
  // A pointer that is unknown or was already released is counted, not freed, so a double release
  // becomes a number to check instead of a crash.
  if (script.live.erase(p)) {
    std::free(const_cast<void*>(p));
  } else {
    ++script.foreignFrees;
  }
}

}  // namespace

extern "C" {

char* script_reply(const char* text) {
  std::lock_guard lock(mutex);
  return allocText(text);
}

void script_next_reply(const char* text) {
  std::lock_guard lock(mutex);
  script.next = text ? std::optional<std::string>(text) : std::nullopt;
}

ByteBuf script_bytes(const char* data, size_t len) {
  // An empty buffer never enters the live set and so never counts as outstanding.
  if (!len) return {nullptr, 0};
  std::lock_guard lock(mutex);
  auto* out = static_cast<uint8_t*>(std::malloc(len));
  std::memcpy(out, data, len);
  script.live.insert(out);
  return {out, len};
}

// Points into the Script's own string, so it holds only until the next entry-point call or reset.
const char* script_last_call(void) { return script.lastCall.c_str(); }
const char* script_last_params(void) { return script.lastParams.c_str(); }
int script_free_string_calls(void) { return script.freeStringCalls; }
int script_free_bytes_calls(void) { return script.freeBytesCalls; }
int script_outstanding(void) { return int(script.live.size()); }
int script_foreign_frees(void) { return script.foreignFrees; }

void script_reset(void) {
  std::lock_guard lock(mutex);
  for (const void* p : script.live) std::free(const_cast<void*>(p));
  script = Script{};
}

void ffi_free_string(char* reply) {
  std::lock_guard lock(mutex);
  ++script.freeStringCalls;
  if (reply) release(reply);
}

void ffi_free_bytes(ByteBuf buf) {
  std::lock_guard lock(mutex);
  ++script.freeBytesCalls;
  if (buf.data && buf.len) release(buf.data);
}

char* ffi_version(void) { return answer("ffi_version", nullptr); }
char* ffi_handoff_status(const char* params) { return answer("ffi_handoff_status", params); }
char* ffi_handoff_install(const char* params) { return answer("ffi_handoff_install", params); }
char* ffi_kobo_exec(const char* params) { return answer("ffi_kobo_exec", params); }
char* ffi_kobo_open(const char* params) { return answer("ffi_kobo_open", params); }
char* ffi_kobo_sync(const char* params) { return answer("ffi_kobo_sync", params); }
char* ffi_sync_progress(void) { return answer("ffi_sync_progress", nullptr); }

}  // extern "C"
