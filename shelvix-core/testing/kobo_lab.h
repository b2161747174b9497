// The fake Kobo of the test lab (lab/services/kobo.sh), as the environment it leaves names it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "lab_env.h"

namespace shelvix::testing {

struct KoboLab {
  std::string ip;          // sshd with the lab's root password and authorized keys
  std::string alone_ip;    // the same sshd on an address only one test uses
  std::string silent_ip;   // accepts connections and never answers
  std::string refused_ip;  // nothing listens
  std::string password;
  std::filesystem::path key_ed25519, key_rsa;  // authorized
  std::filesystem::path key_stranger;          // not authorized
  std::filesystem::path key_locked;            // authorized, behind a pass phrase
  std::filesystem::path sshd_log, tree;
};

inline std::optional<KoboLab> kobo_lab() {
  const auto env = env_text;
  if (env("SHELVIX_LAB") != "1" || env("KOBO_IP").empty()) return std::nullopt;
  return KoboLab{env("KOBO_IP"),          env("KOBO_IP_ALONE"),     env("KOBO_SILENT_IP"), env("KOBO_REFUSED_IP"),
                 env("KOBO_PASSWORD"),    env("KOBO_KEY_ED25519"),  env("KOBO_KEY_RSA"),   env("KOBO_KEY_STRANGER"),
                 env("KOBO_KEY_LOCKED"),  env("KOBO_SSHD_LOG"),     env("KOBO_TREE")};
}

}  // namespace shelvix::testing

// Binds `lab` to the fake Kobo; outside the lab the test is skipped, or fails when the lab is
// required. For test bodies and SetUp.
#define KOBO_LAB_OR_SKIP(lab)                                                          \
  auto lab##_found = ::shelvix::testing::kobo_lab();                                   \
  if (!lab##_found) {                                                                  \
    if (::shelvix::testing::lab_required()) FAIL() << "the fake Kobo is not running";  \
    GTEST_SKIP() << "needs the lab (lab/lab.sh)";                                      \
  }                                                                                    \
  const ::shelvix::testing::KoboLab& lab = *lab##_found
