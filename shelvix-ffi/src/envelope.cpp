#include "envelope.h"

#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "shelvix_version.h"

namespace shelvix::ffi {
namespace {

char* heap_text(const std::string& text) {
  // A NUL inside would cut the reply short: the caller gets no reply instead.
  if (text.find('\0') != std::string::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

char* envelope(const char* key, const Json& value) {
  Json object = Json::object();
  object[key] = value;
  return heap_text(print_json(object));
}

}  // namespace

Result<std::string, std::string> c_str_arg(const char* p) {
  if (!p) return fail(std::string(kNullArgument));
  return utf8_lossy(p);
}

char* ok_envelope(const Json& payload) { return envelope("ok", payload); }
char* error_envelope(const std::string& message) { return envelope("error", message); }
char* panic_envelope() { return heap_text(R"({"error":"internal panic"})"); }

ByteBuf make_byte_buf(std::string_view bytes) {
  if (bytes.empty()) return {nullptr, 0};
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (!data) return {nullptr, 0};
  std::memcpy(data, bytes.data(), bytes.size());
  return {data, bytes.size()};
}

}  // namespace shelvix::ffi

extern "C" {

char* ffi_version(void) {
  // No guard needed: the only failure is allocation, which gives a null reply.
  return shelvix::ffi::heap_text(R"({"ok":{"version":")" SHELVIX_CORE_VERSION R"("}})");
}

void ffi_free_string(char* reply) { std::free(reply); }

void ffi_free_bytes(ByteBuf buf) {
  if (buf.data && buf.len) std::free(buf.data);
}

}  // extern "C"
