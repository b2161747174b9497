// The fake Kobo of the test lab (lab/services/kobo.sh), as the environment it leaves names it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounded.h"
#include "lab_env.h"
#include "temp_dir.h"

namespace shelvix::testing {

// The SSH server of a fake Kobo: OpenSSH's sshd outside the device's tree, or Dropbear run
// inside it, as a real Kobo runs it.
enum class SshDaemon { OpenSsh, Dropbear };
inline constexpr SshDaemon kSshDaemons[] = {SshDaemon::OpenSsh, SshDaemon::Dropbear};

// A name that can stand in a test's name.
inline const char* daemon_name(SshDaemon daemon) { return daemon == SshDaemon::Dropbear ? "Dropbear" : "OpenSSH"; }

// How many times `line` stands in a daemon's log.
inline std::size_t log_count(const std::filesystem::path& log, std::string_view line) {
  const std::string text = read_file(log);
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The password logins of root that the daemon's log records.
inline std::size_t password_logins(const std::filesystem::path& log, SshDaemon daemon) {
  return log_count(log, daemon == SshDaemon::Dropbear ? "Password auth succeeded for 'root'" : "Accepted password for root");
}

// The names in a device lock's folder (shelvix-core/src/kobo/device/lock.sh), sorted, a writer's
// as "TICKET/w.ID"; none for a folder that is not there. A lock that no one holds or waits for
// has none: its folder may stay, empty.
inline std::vector<std::string> device_lock_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  if (std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::directory) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    names.push_back(name);
    if (entry.symlink_status(ec).type() != std::filesystem::file_type::directory) continue;
    for (const auto& inner : std::filesystem::directory_iterator(entry.path(), ec)) {
      names.push_back(name + "/" + inner.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether, within `within`, the device lock in `folder` holds no names.
inline bool device_lock_free(const std::filesystem::path& folder,
                             std::chrono::milliseconds within = std::chrono::seconds(10)) {
  return eventually(within, [&] { return device_lock_names(folder).empty(); });
}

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
  std::string dropbear_ip;  // Dropbear serving the same tree from inside it, same password
  std::filesystem::path dropbear_log;
};

inline std::optional<KoboLab> kobo_lab() {
  const auto env = env_text;
  if (env("SHELVIX_LAB") != "1" || env("KOBO_IP").empty()) return std::nullopt;
  return KoboLab{env("KOBO_IP"),          env("KOBO_IP_ALONE"),     env("KOBO_SILENT_IP"), env("KOBO_REFUSED_IP"),
                 env("KOBO_PASSWORD"),    env("KOBO_KEY_ED25519"),  env("KOBO_KEY_RSA"),   env("KOBO_KEY_STRANGER"),
                 env("KOBO_KEY_LOCKED"),  env("KOBO_SSHD_LOG"),     env("KOBO_TREE"),      env("KOBO_DROPBEAR_IP"),
                 env("KOBO_DROPBEAR_LOG")};
}

}  // namespace shelvix::testing
