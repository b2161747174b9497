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
