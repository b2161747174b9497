// The spare fake Kobo of the test lab (lab/services/kobo.sh): a device of its own for tests that
// change it (its launcher, its free space, its sshd), run one at a time under a CTest lock.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "lab_env.h"
#include "temp_dir.h"

namespace shelvix::testing {

struct KoboSpareLab {
  std::string ip;
  std::string password;
  std::filesystem::path tree;  // the device's root, as this machine sees it
  std::filesystem::path sshd_log;
  std::filesystem::path ctl;  // "stop" ends its listener, "start" brings it back, "cut" drops connections

  std::filesystem::path onboard() const { return tree / "mnt/onboard"; }
  std::filesystem::path launcher() const { return onboard() / ".adds/koreader/koreader.sh"; }

  // The lab's fake KOReader launcher, in the form KOReader's own has its start line.
  static constexpr const char* kLauncher =
      "#!/bin/sh\n"
      "if [ \"$0\" != \"/tmp/koreader.sh\" ]; then\n"
      "    cp \"$0\" /tmp/koreader.sh\n"
      "    chmod +x /tmp/koreader.sh\n"
      "    exec \"/tmp/koreader.sh\" \"$@\"\n"
      "fi\n"
      "printf '%s\\n' \"$1\" >>/tmp/koreader-args\n"
      "exec /mnt/onboard/.adds/koreader/reader.lua \"$@\"\n";

  // Puts `text` (the fake launcher by default) in the launcher's place, executable, without
  // the hand-off patch or the launcher's backup.
  void reset_launcher(const std::string& text = kLauncher) const {
    std::error_code ec;
    std::filesystem::remove_all(onboard() / ".adds/koreader/patches", ec);
    std::filesystem::remove_all(onboard() / ".adds/koreader/koreader.sh.orig-handoff", ec);
    write_file(launcher(), text);
    std::filesystem::permissions(launcher(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
  }
  // The device's login shell reads /etc/profile: a test takes a command away there, or
  // changes it, with a shell function of the command's name (BusyBox runs its commands
  // inside the shell, so the function wins). Nothing by default.
  std::filesystem::path profile() const { return tree / "etc/profile"; }
  void set_profile(const std::string& text) const { write_file(profile(), text); }
  void clear_profile() const {
    std::error_code ec;
    std::filesystem::remove(profile(), ec);
  }
  // Leaves nothing on the device but KOReader: what earlier tests copied there is gone.
  void remove_books() const {
    for (const auto& entry : std::filesystem::directory_iterator(onboard())) {
      if (entry.path().filename() != ".adds") std::filesystem::remove_all(entry.path());
    }
  }
  // The SSH logins the device has accepted so far.
  std::size_t logins() const { return log_lines("Accepted password for root"); }
  // The commands the device has started on channels of their own (not in a shell).
  std::size_t commands() const { return log_lines("Starting session: command"); }
  std::size_t log_lines(std::string_view text) const {
    const std::string log = read_file(sshd_log);
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Runs the control script; true when it succeeded.
  bool control(const char* what) const { return std::system((ctl.string() + " " + what).c_str()) == 0; }
};

// Book bytes that differ from those of any other seed at almost every position.
inline std::string noise_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

inline std::optional<KoboSpareLab> kobo_spare_lab() {
  if (env_text("SHELVIX_LAB") != "1" || env_text("KOBO_SPARE_IP").empty()) return std::nullopt;
  return KoboSpareLab{env_text("KOBO_SPARE_IP"), env_text("KOBO_PASSWORD"), env_text("KOBO_SPARE_TREE"),
                      env_text("KOBO_SPARE_LOG"), env_text("KOBO_SPARE_CTL")};
}

}  // namespace shelvix::testing

// Binds `lab` to the spare fake Kobo; outside the lab the test is skipped, or fails when the lab
// is required.
#define KOBO_SPARE_OR_SKIP(lab)                                                              \
  auto lab##_found = ::shelvix::testing::kobo_spare_lab();                                   \
  if (!lab##_found) {                                                                        \
    if (::shelvix::testing::lab_required()) FAIL() << "the spare fake Kobo is not running";  \
    GTEST_SKIP() << "needs the lab (lab/lab.sh)";                                            \
  }                                                                                          \
  const ::shelvix::testing::KoboSpareLab& lab = *lab##_found
