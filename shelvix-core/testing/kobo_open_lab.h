// The fake Kobos of the book-open tests (lab/services/kobo.sh): devices of their own, so that
// their books and launchers can be set per test. Tests that use them take the CTest lock
// "kobo_open_devices".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kobo_lab.h"

namespace shelvix::testing {

struct KoboOpenLab {
  KoboLab base;                                // the password, the silent address, ...
  std::string ip;                              // KOReader at /mnt/onboard/.adds/koreader
  std::filesystem::path tree;
  std::string fallback_ip;                     // KOReader only at /mnt/onboard/koreader
  std::filesystem::path fallback_tree;
  std::string bare_ip;                         // no KOReader that runs
  std::filesystem::path bare_tree;
  std::string empty_ip;                        // no book, never written to
};

inline std::optional<KoboOpenLab> kobo_open_lab() {
  auto base = kobo_lab();
  if (!base || env_text("KOBO_OPEN_IP").empty()) return std::nullopt;
  return KoboOpenLab{*base,
                     env_text("KOBO_OPEN_IP"),
                     env_text("KOBO_OPEN_TREE"),
                     env_text("KOBO_FALLBACK_IP"),
                     env_text("KOBO_FALLBACK_TREE"),
                     env_text("KOBO_BARE_IP"),
                     env_text("KOBO_BARE_TREE"),
                     env_text("KOBO_EMPTY_IP")};
}

}  // namespace shelvix::testing
