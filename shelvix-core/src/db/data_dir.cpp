#include "db/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/clock.h"

namespace fs = std::filesystem;

namespace shelvix {
namespace {

// The XDG data home: $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<fs::path> user_data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

fs::path ensure_dir(fs::path p) {
  std::error_code ignored;
  fs::create_directories(p, ignored);
  return p;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

fs::path core_data_dir() {
  auto home = user_data_home();
  return ensure_dir(home ? *home / "marvek" / "Shelvix" / "data" : fs::path("."));
}

fs::path covers_dir() { return ensure_dir(core_data_dir() / "covers"); }

fs::path metadata_cache_path(LibraryKind kind) {
  return core_data_dir() / (kind == LibraryKind::Smb ? "smb-metadata.db" : "local-metadata.db");
}

std::optional<std::string> read_whole_file(const fs::path& path, std::string* error, std::size_t limit) {
  auto failed = [&](int err) -> std::optional<std::string> {
    if (error) *error = std::strerror(err);
    return std::nullopt;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return failed(err);
  }
  std::string out;
  if (st.st_size > 0) out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  char buf[1 << 16];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<MetadataCopy> read_metadata_copy(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || bytes->empty()) return std::nullopt;
  MetadataCopy copy{std::move(*bytes), kUnknownAge};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto now = std::chrono::system_clock::now();
    if (modified <= now) {
      copy.age_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
    }
  }
  return copy;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> write_file_atomically(const fs::path& target, std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  ensure_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  fs::path temp = target;
  temp.replace_extension("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(system_subsec_nanos()));
  // Exclusive: two writers of one target in the same nanosecond must not share a temporary file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  // fsync before the rename: after a crash the target is the old file or the whole new one.
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  struct stat st {};
  const bool stamped = written && ::fstat(fd, &st) == 0;
  if (::close(fd) != 0 || !stamped) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  std::error_code failed;
  fs::rename(temp, target, failed);
  if (failed) return std::nullopt;
  return stamp_of(st);
}

}  // namespace shelvix
