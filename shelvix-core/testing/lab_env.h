// What the test lab (lab/lab.sh) tells the tests through the environment.
#pragma once

#include <cstdlib>
#include <string>

namespace shelvix::testing {

inline std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The suite's own run sets this: a test that needs a lab server then fails instead of skipping.
inline bool lab_required() { return env_text("SHELVIX_REQUIRE_LAB") == "1"; }

}  // namespace shelvix::testing

// Binds `name` to what `lookup` (an optional part of the lab) holds; without it the GoogleTest
// test is skipped, or fails when the lab is required. For test bodies and SetUp.
#define LAB_OR_SKIP(name, lookup)                                                         \
  auto name##_found = (lookup);                                                           \
  if (!name##_found) {                                                                    \
    if (::shelvix::testing::lab_required()) FAIL() << "not running in the lab: " #lookup; \
    GTEST_SKIP() << "needs the lab (lab/lab.sh)";                                         \
  }                                                                                       \
  const auto& name = *name##_found
