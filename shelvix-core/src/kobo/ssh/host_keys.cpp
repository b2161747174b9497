#include "kobo/ssh/host_keys.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/data_dir.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/unique_fd.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

std::mutex host_key_lock;

// Beside the file, not the file itself: the file is replaced by a rename, so a lock on it would
// be a lock on a file no longer in place.
constexpr const char* kHostKeysLockName = "kobo_host_keys.lock";

// Other processes of the program (a second window) read, change and rewrite the file too. Held
// for as long as one check takes; a holder that never lets go (a stopped process) costs a
// connection five seconds and then no more than a pin that may be lost.
class ProcessesLock {
 public:
  explicit ProcessesLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644)) {
    using namespace std::chrono_literals;
    if (!fd_) return;
    for (int tries = 0; ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0; ++tries) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || tries == 1000) {
        fd_.reset();
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Closing the descriptor lets go of the lock.

 private:
  UniqueFd fd_;
};

// A line is about a hundred bytes: room for thousands of devices.
constexpr std::uint64_t kMaxHostKeysBytes = 4 << 20;

struct Entry {
  std::string_view algorithm, base64;
};

// The first entry for `address`; empty lines, "#" lines and lines of fewer than three fields
// do not count. A leading byte-order mark and the "\r" of a "\r\n" are no part of any line.
std::optional<Entry> find_entry(std::string_view file, std::string_view address) {
  if (file.substr(0, 3) == "\xEF\xBB\xBF") file.remove_prefix(3);
  while (!file.empty()) {
    const std::size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    file = nl == std::string_view::npos ? std::string_view() : file.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    const std::size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    if (line.substr(0, a) != address) continue;
    std::string_view key = line.substr(b + 1);
    key = key.substr(0, key.find(' '));  // a comment may follow, as in OpenSSH's files
    return Entry{line.substr(a + 1, b - a - 1), key};
  }
  return std::nullopt;
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

std::string cannot_read(const fs::path& path, const std::string& reason) {
  return "cannot read the Kobo host key file " + path.string() + " (" + reason + ") — refusing to connect";
}

}  // namespace

std::optional<std::string> verify_device_host_key(std::string_view address, const DeviceHostKey& key) {
  std::lock_guard lock(host_key_lock);
  const fs::path dir = core_data_dir();
  const ProcessesLock processes(dir / kHostKeysLockName);
  const auto path = dir / kHostKeysFileName;
  // A link is followed: dotfile managers keep the file elsewhere and link it here.
  auto read = read_regular_file(path, kMaxHostKeysBytes, FileOwner::Outside);
  std::string file;
  if (read) {
    file = std::move(*read);
  } else if (!read.error().missing()) {
    // Reading it as no entries would trust any key and record none: pinning off for good.
    return cannot_read(path, read.error().text());
  } else if (is_link(path)) {
    return cannot_read(path, "a link to a missing file");
  }
  if (auto entry = find_entry(file, address)) {
    if (entry->algorithm == key.algorithm && entry->base64 == key.base64) return std::nullopt;
    return "Kobo host key changed for " + std::string(address) +
           " — refusing to connect (if the device was reset, delete its line in kobo_host_keys.txt)";
  }
  // Rewritten whole through a temporary file, so no reader ever sees half a line; through a
  // link, the link's target is replaced and the link stays. A failed write still accepts.
  if (!file.empty() && file.back() != '\n') file += '\n';
  file += std::string(address) + " " + key.algorithm + " " + key.base64 + "\n";
  std::error_code ec;
  const fs::path target = is_link(path) ? fs::canonical(path, ec) : path;
  if (!ec) write_file_atomically(target, file);
  return std::nullopt;
}

}  // namespace shelvix
