// What the test lab (lab/lab.sh) tells the tests through the environment. No test framework
// here: the Qt tests use it as the GoogleTest ones do.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace shelvix::testing {

inline std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The suite's own run sets this: a test that needs a lab server then fails instead of skipping.
inline bool lab_required() { return env_text("SHELVIX_REQUIRE_LAB") == "1"; }

// The lab's shared read-only Samba server: its address, share, login and the share's folder here.
struct SmbLab {
  std::string host, share, user, pass, share_dir;
};
inline std::optional<SmbLab> smb_lab() {
  if (env_text("SHELVIX_LAB") != "1" || env_text("SHELVIX_SMB_HOST").empty()) return std::nullopt;
  return SmbLab{env_text("SHELVIX_SMB_HOST"), env_text("SHELVIX_SMB_SHARE"), env_text("SHELVIX_SMB_USER"),
                env_text("SHELVIX_SMB_PASS"), env_text("SHELVIX_SMB_DIR")};
}

// The lab's SMB writer: a user of its own who may write the same folder through a share of its
// own, as Calibre on another computer writes the library the reader reads.
struct SmbWriterLab {
  std::string share, user, pass;
};
inline std::optional<SmbWriterLab> smb_writer_lab() {
  if (env_text("SHELVIX_LAB") != "1" || env_text("SHELVIX_SMB_WRITER_USER").empty()) return std::nullopt;
  return SmbWriterLab{env_text("SHELVIX_SMB_WRITER_SHARE"), env_text("SHELVIX_SMB_WRITER_USER"),
                      env_text("SHELVIX_SMB_WRITER_PASS")};
}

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

// The same for a Qt Test function: QSKIP, or QFAIL when the lab is required.
#define LAB_OR_QSKIP(name, lookup)                                                          \
  auto name##_found = (lookup);                                                             \
  if (!name##_found) {                                                                      \
    if (::shelvix::testing::lab_required()) QFAIL("not running in the lab: " #lookup);     \
    QSKIP("needs the lab (lab/lab.sh)");                                                    \
  }                                                                                         \
  [[maybe_unused]] const auto& name = *name##_found
