#include "kobo/ssh/host_keys.h"

#include <mutex>

#include "base/data_dir.h"
#include "base/file_read.h"
#include "base/file_write.h"

namespace shelvix {
namespace {

std::mutex host_key_lock;

// A line is about a hundred bytes: room for thousands of devices.
constexpr std::uint64_t kMaxHostKeysBytes = 4 << 20;

struct Entry {
  std::string_view algorithm, base64;
};

// The first entry for `address`; empty lines, "#" lines and lines of fewer than three fields
// do not count.
std::optional<Entry> find_entry(std::string_view file, std::string_view address) {
  while (!file.empty()) {
    const std::size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    file = nl == std::string_view::npos ? std::string_view() : file.substr(nl + 1);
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

}  // namespace

std::optional<std::string> verify_device_host_key(std::string_view address, const DeviceHostKey& key) {
  std::lock_guard lock(host_key_lock);
  const auto path = core_data_dir() / kHostKeysFileName;
  auto read = read_regular_file(path, kMaxHostKeysBytes, FileOwner::Core);
  std::optional<std::string> file;
  if (read) {
    file = std::move(*read);
  } else if (read.error().missing()) {
    file.emplace();
  }
  if (file) {
    if (auto entry = find_entry(*file, address)) {
      if (entry->algorithm == key.algorithm && entry->base64 == key.base64) return std::nullopt;
      return "Kobo host key changed for " + std::string(address) +
             " — refusing to connect (if the device was reset, delete its line in kobo_host_keys.txt)";
    }
    // Rewritten whole through a temporary file, so no reader ever sees half a line. A file
    // that exists but cannot be read is left alone rather than replaced by one line.
    if (!file->empty() && file->back() != '\n') *file += '\n';
    *file += std::string(address) + " " + key.algorithm + " " + key.base64 + "\n";
    write_file_atomically(path, *file);
  }
  return std::nullopt;
}

}  // namespace shelvix
