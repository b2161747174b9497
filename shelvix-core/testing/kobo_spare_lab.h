// The spare fake Kobo of the test lab (lab/services/kobo.sh): a device of its own for tests that
// change it (its launcher, its free space, its SSH server), run one at a time under a CTest lock.
// One tree, served by OpenSSH and by Dropbear on addresses of their own.
#pragma once

#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kobo_lab.h"
#include "lab_env.h"
#include "temp_dir.h"

namespace shelvix::testing {

struct KoboSpareLab {
  SshDaemon daemon;
  std::string ip;
  std::string password;
  std::filesystem::path tree;  // the device's root, as this machine sees it
  std::filesystem::path log;   // the daemon's
  std::filesystem::path ctl;   // "stop" ends the daemon's listener, "start" brings it back

  const char* name() const { return daemon_name(daemon); }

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
    write_launcher(text);
  }
  // Replaces only the launcher, as a KOReader update does; the patch and the backup stay.
  void write_launcher(const std::string& text) const {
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
  // Fills /mnt/onboard with the file "filler" until `leave` bytes are free (a multiple of the
  // 4 KiB page, which is what the tmpfs counts in).
  void fill_onboard(std::uint64_t leave) const {
    std::ofstream filler(onboard() / "filler", std::ios::binary | std::ios::app);
    const std::string page(4096, 'f');
    while (filler && std::filesystem::space(onboard()).available > leave) {
      filler.write(page.data(), page.size());
      filler.flush();
    }
  }
  struct Process {
    int pid;
    std::string comm;
  };
  // The processes running on this device. All devices share one /proc, so a process counts
  // only when its root is this device's tree.
  std::vector<Process> processes() const {
    std::vector<Process> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "root", ec) != tree || ec) continue;
      std::string comm;
      std::getline(std::ifstream(entry.path() / "comm"), comm);
      found.push_back({std::stoi(pid), comm});
    }
    return found;
  }
  // What runs on the device besides its SSH server ("pid comm" each), once nothing of that
  // kind is left or `patience` has passed.
  std::vector<std::string> jobs_left(std::chrono::seconds patience) const {
    std::vector<std::string> left;
    for (const auto until = std::chrono::steady_clock::now() + patience;;) {
      left.clear();
      for (const Process& p : processes()) {
        if (p.comm != "sshd" && p.comm != "dropbear") left.push_back(std::to_string(p.pid) + " " + p.comm);
      }
      if (left.empty() || std::chrono::steady_clock::now() > until) return left;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Ends the fake readers (reader.lua) still running on this device, by pid, and waits until
  // they are gone: a reader left by an earlier test would take a hand-off meant for a new one.
  bool end_readers() const {
    std::vector<std::filesystem::path> ended;
    for (const Process& p : processes()) {
      if (p.comm == "reader.lua" && ::kill(p.pid, SIGTERM) == 0) ended.push_back("/proc/" + std::to_string(p.pid));
    }
    for (int i = 0; i < 500; ++i) {
      std::erase_if(ended, [](const std::filesystem::path& p) { return !std::filesystem::exists(p); });
      if (ended.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Leaves nothing on the device but KOReader: what earlier tests copied there is gone.
  void remove_books() const {
    for (const auto& entry : std::filesystem::directory_iterator(onboard())) {
      if (entry.path().filename() != ".adds") std::filesystem::remove_all(entry.path());
    }
  }
  // The SSH logins this daemon of the device has accepted so far.
  std::size_t logins() const { return password_logins(log, daemon); }
  // The commands OpenSSH has started on channels of their own (not in a shell); Dropbear
  // does not log them.
  std::size_t commands() const { return log_count(log, "Starting session: command"); }

  // Runs the control script; true when it succeeded.
  bool control(const char* what) const { return std::system((ctl.string() + " " + what).c_str()) == 0; }
};

// A /tmp of the device that cannot take what a copy puts there, for as long as the object lives:
// a tmpfs of its own mounted over the device's /tmp, which comes back as it was afterwards.
class OddDeviceTmp {
 public:
  enum class Kind {
    ReadOnly,
    OutOfInodes,  // no file or link can be made
    OutOfBytes,   // files and links can be made, but no byte written
    FewInodes,    // room for `free_inodes` files, folders and links in all
  };
  OddDeviceTmp(const KoboSpareLab& lab, Kind kind, int free_inodes = 0) : tmp_(lab.tree / "tmp") {
    const bool read_only = kind == Kind::ReadOnly;
    // The folder itself takes one.
    const std::string options =
        kind == Kind::OutOfInodes || kind == Kind::FewInodes
            ? "nr_inodes=" + std::to_string(kind == Kind::FewInodes ? free_inodes + 1 : 1) + ",mode=1777"
            : std::string("size=64k,mode=1777");
    mounted_ = ::mount("tmpfs", tmp_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
    if (mounted_ && kind == Kind::OutOfBytes) {
      std::ofstream filler(tmp_ / "filler", std::ios::binary);
      const std::string page(4096, 'f');
      while (filler.write(page.data(), page.size()) && filler.flush()) {
      }
    }
  }
  ~OddDeviceTmp() {
    if (mounted_) ::umount2(tmp_.c_str(), MNT_DETACH);
  }
  OddDeviceTmp(const OddDeviceTmp&) = delete;
  OddDeviceTmp& operator=(const OddDeviceTmp&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path tmp_;
  bool mounted_ = false;
};

// A device profile whose dd lacks the flags that let it write exactly a given count of its input
// in place (older BusyBox builds): the copy then sends the book chunk by chunk.
inline constexpr const char* kNoExactWriterProfile =
    "dd() { case \"$*\" in *fullblock*) echo 'dd: invalid oflag' >&2; return 1;; esac; command dd \"$@\"; }\n";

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

inline std::optional<KoboSpareLab> kobo_spare_lab(SshDaemon daemon = SshDaemon::OpenSsh) {
  const bool dropbear = daemon == SshDaemon::Dropbear;
  const std::string ip = env_text(dropbear ? "KOBO_SPARE_DROPBEAR_IP" : "KOBO_SPARE_IP");
  if (env_text("SHELVIX_LAB") != "1" || ip.empty()) return std::nullopt;
  return KoboSpareLab{daemon,
                      ip,
                      env_text("KOBO_PASSWORD"),
                      env_text("KOBO_SPARE_TREE"),
                      env_text(dropbear ? "KOBO_SPARE_DROPBEAR_LOG" : "KOBO_SPARE_LOG"),
                      env_text(dropbear ? "KOBO_SPARE_DROPBEAR_CTL" : "KOBO_SPARE_CTL")};
}

}  // namespace shelvix::testing
