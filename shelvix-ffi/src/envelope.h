// The frame every entry point shares: reading text arguments, building reply envelopes, and
// the guard that keeps every fault on this side of the C boundary.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "shelvix_ffi.h"

namespace shelvix::ffi {

inline constexpr const char* kNullArgument = "null string argument";

// An owned, lossily decoded copy of a C text argument.
Result<std::string, std::string> c_str_arg(const char* p);

char* ok_envelope(const Json& payload);
char* error_envelope(const std::string& message);
char* panic_envelope();

// Runs the work of a text entry point; any exception becomes "internal panic".
template <class F>
char* guarded(F&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return panic_envelope();
  }
}

// Runs the work of a cover entry point; any exception becomes the empty buffer.
template <class F>
ByteBuf guarded_bytes(F&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return ByteBuf{nullptr, 0};
  }
}

// A buffer of exactly bytes.size() bytes, or the empty buffer.
ByteBuf make_byte_buf(std::string_view bytes);

}  // namespace shelvix::ffi
