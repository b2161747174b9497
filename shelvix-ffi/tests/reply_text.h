// Test support: a reply of the C interface as text, given back to the core at once.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "shelvix_ffi.h"

inline std::string take(char* reply) {
  EXPECT_NE(reply, nullptr);
  std::string text = reply ? reply : "";
  ffi_free_string(reply);
  return text;
}
