// A device tree of a test's own: BusyBox as its /bin/sh, with every applet through it (and a
// nohup, which BusyBox lacks, as on the Kobo), /dev/null, /proc (the system's, while the tree's
// own is empty), /tmp and /mnt/onboard. A command runs chrooted into it, so a device command is
// tested by what it does to the tree rather than by its text. Needs root, as the lab's runs have.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "temp_dir.h"

namespace shelvix::testing {

class DeviceShell {
 public:
  struct Run {
    std::string output;  // standard output and standard error, interleaved
    int status = -1;
  };

  // A path of the device in the tree.
  std::filesystem::path operator/(std::string_view device_path) const;
  // `command` under the device's /bin/sh, from /, with standard input empty.
  Run run(const std::string& command) const;

 private:
  friend std::optional<DeviceShell> device_shell();
  DeviceShell() : tree_(std::make_unique<TempDir>()) {}
  std::unique_ptr<TempDir> tree_;
};

// A fresh tree; nothing without root or without /bin/busybox.
std::optional<DeviceShell> device_shell();

}  // namespace shelvix::testing
