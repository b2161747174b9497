// The fake Kobos of the book-open tests (lab/services/kobo.sh): devices of their own, so that
// their books and launchers can be set per test. Tests that use them take the CTest lock
// "kobo_open_devices". The first, the empty and the unmounted device are served by OpenSSH and
// by Dropbear, each on an address of its own.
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
  std::string unmounted_ip;                    // /mnt/onboard is no mount point; never written to
  std::string dropbear_ip, empty_dropbear_ip, unmounted_dropbear_ip;  // the same three by Dropbear

  // The address of the first, the empty or the unmounted device behind `daemon`.
  const std::string& ip_for(SshDaemon daemon) const { return daemon == SshDaemon::Dropbear ? dropbear_ip : ip; }
  const std::string& empty_ip_for(SshDaemon daemon) const {
    return daemon == SshDaemon::Dropbear ? empty_dropbear_ip : empty_ip;
  }
  const std::string& unmounted_ip_for(SshDaemon daemon) const {
    return daemon == SshDaemon::Dropbear ? unmounted_dropbear_ip : unmounted_ip;
  }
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
                     env_text("KOBO_EMPTY_IP"),
                     env_text("KOBO_UNMOUNTED_IP"),
                     env_text("KOBO_OPEN_DROPBEAR_IP"),
                     env_text("KOBO_EMPTY_DROPBEAR_IP"),
                     env_text("KOBO_UNMOUNTED_DROPBEAR_IP")};
}

}  // namespace shelvix::testing
