#include "device_shell.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace shelvix::testing {

fs::path DeviceShell::operator/(std::string_view device_path) const {
  while (!device_path.empty() && device_path.front() == '/') device_path.remove_prefix(1);
  return tree_->path() / device_path;
}

namespace {

// `argv` run with standard input empty, inside `root` when one is given; its output and status.
DeviceShell::Run run_in(const char* root, const std::vector<const char*>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<const char*> args = argv;
  args.push_back(nullptr);
  const char* envp[] = {"PATH=/bin", "HOME=/", nullptr};
  // The device's /proc, as a Kobo has: the system's, over the tree's own while it is empty (a
  // test may plant files there, or remove it), in a mount namespace of the command's own, so
  // that nothing is left mounted once it has ended.
  const std::string proc = root ? std::string(root) + "/proc" : std::string();
  std::error_code ec;
  const bool system_proc = root && fs::is_directory(proc, ec) && fs::is_empty(proc, ec);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe in the child of a threaded process.
    const int none = ::open("/dev/null", O_RDONLY);
    if (none < 0 || ::dup2(none, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(126);
    if (system_proc && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      ::mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    if (root && (::chroot(root) != 0 || ::chdir("/") != 0)) ::_exit(126);
    ::execve(args[0], const_cast<char**>(args.data()), const_cast<char**>(envp));
    ::_exit(127);
  }
  ::close(out[1]);
  DeviceShell::Run result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace

DeviceShell::Run DeviceShell::run(const std::string& command) const {
  return run_in(tree_->path().c_str(), {"/bin/sh", "-c", command.c_str()});
}

std::optional<DeviceShell> device_shell() {
  if (::geteuid() != 0 || !fs::exists("/bin/busybox")) return std::nullopt;
  DeviceShell shell;
  const fs::path root = shell.tree_->path();
  for (const char* dir : {"bin", "dev", "proc", "tmp", "mnt/onboard"}) fs::create_directories(root / dir);
  fs::copy_file("/bin/busybox", root / "bin/busybox");
  // A link for each applet: the shell finds them on its PATH as a Kobo's does.
  const DeviceShell::Run applets = run_in(nullptr, {"/bin/busybox", "--list"});
  for (std::string_view rest = applets.output; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string name(rest.substr(0, end));
    if (!name.empty() && name != "busybox" && name.find('/') == std::string::npos) {
      fs::create_symlink("busybox", root / "bin" / name);
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  write_file(root / "bin/nohup", "#!/bin/sh\ntrap '' HUP\nexec \"$@\"\n");
  fs::permissions(root / "bin/nohup", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  if (::mknod((root / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return std::nullopt;
  return shell;
}

}  // namespace shelvix::testing
